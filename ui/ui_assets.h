// The administrator's page: its files, compiled into the program that
// serves them, so an installed host needs no files of its own and fetches
// nothing at run time.
//
// FindAsset maps a request path to a file: "/" is the page itself
// (index.html), "/ui/NAME" is the file NAME of ui/www. Anything else, and
// paths with a query, are not assets (nullptr). The assets hold no data and
// no secret; the page reads everything through the authenticated API.
//
// Thread-safety: the table is constant; FindAsset may run on any thread.
#ifndef VORN_UI_UI_ASSETS_H_
#define VORN_UI_UI_ASSETS_H_

#include <string_view>

namespace webapi_ui {

struct Asset {
  std::string_view path;          // "/" or "/ui/NAME"
  std::string_view content_type;  // e.g. "text/html; charset=utf-8"
  std::string_view body;
};

// The asset served at `path`, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace webapi_ui

#endif  // VORN_UI_UI_ASSETS_H_
