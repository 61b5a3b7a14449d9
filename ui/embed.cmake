# Writes OUTPUT, a C++ source that defines webapi_ui::FindAsset over the
# files of ASSET_DIR (index.html is served at "/", every file at "/ui/NAME").
# Bytes are written as hex arrays, so any file content embeds unchanged.
file(GLOB names RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT names)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY "${ASSET_DIR}/${name}")
    continue()
  endif()
  get_filename_component(ext "${name}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    message(FATAL_ERROR "ui asset ${name}: no content type for '${ext}'")
  endif()
  file(READ "${ASSET_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kData${i}[] = {${bytes}0};\n")
  set(data "{reinterpret_cast<const char*>(kData${i}), ${size}}")
  string(APPEND entries "    {\"/ui/${name}\", \"${type}\", ${data}},\n")
  if(name STREQUAL "index.html")
    string(APPEND entries "    {\"/\", \"${type}\", ${data}},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from ui/www by ui/embed.cmake: do not edit.
#include \"ui/ui_assets.h\"

namespace webapi_ui {
namespace {
${arrays}
const Asset kAssets[] = {
${entries}};
}  // namespace

const Asset* FindAsset(std::string_view path) {
  for (const Asset& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace webapi_ui
")
# Only a changed table touches the output, so an unchanged page rebuilds nothing.
# (cmake-lint 0.6.13 predates file(COPY_FILE).)
# cmake-lint: disable=E1126
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
