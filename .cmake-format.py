# cmake-lint's settings (cmake-format's too), for the CMake files of the tree.
with section("format"):
    # The C++ sources' column limit (.clang-format).
    line_width = 100

with section("lint"):
    # Upper case for cache and public variables (VORN_...), lower case for
    # the rest, a leading underscore for a file's or a loop's helpers.
    public_var_pattern = "[A-Z][0-9A-Z_]+|_?[a-z][0-9a-z_]*"
    private_var_pattern = "_[0-9a-z_]+"
    local_var_pattern = "_?[a-z][a-z0-9_]*"
    argument_var_pattern = "_?[a-z][a-z0-9_]*"
