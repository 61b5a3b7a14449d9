// vlibc::ReadSection: the section-file reader of the core utility library,
// for other platform stand-ins that read files of the same format.
//
// Unlike VLIBCFileGetSection it is neither counted nor subject to fault
// injection, and it hands back plain C++ values. It shares the parsed-file
// cache of the library, so a read of an unchanged file does not re-parse it.
//
// Thread-safety: safe to call from many threads at once.
#ifndef VORN_PLATFORM_VLIBC_SECTION_FILE_H_
#define VORN_PLATFORM_VLIBC_SECTION_FILE_H_

#include <string>
#include <utility>
#include <vector>

namespace vlibc {

// Reads the pairs of section `section` of the file at `path`, in file order.
//
// Returns 0 when the file was read: *found tells whether it holds the
// section, and *out holds its pairs (empty when not found).
// Returns a negative number, with *out empty and *found false, when the file
// cannot be read or is malformed; -ENOENT exactly when it does not exist.
__attribute__((visibility("default"))) int ReadSection(
    const char* path, const char* section, std::vector<std::pair<std::string, std::string>>* out,
    bool* found);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_SECTION_FILE_H_
