// Method and path to route.
#include "host/http/router.h"

#include <json/json.h>

#include <filesystem>
#include <system_error>

#include "host/core/json_text.h"

namespace webapi_host {

namespace {

// The settings answer: its text, and the asset that views it.
std::string& SettingsText() {
  static std::string text = "{}";
  return text;
}

webapi_ui::Asset& SettingsAsset() {
  static webapi_ui::Asset asset{kPageSettingsPath, "application/json", SettingsText()};
  return asset;
}

}  // namespace

void SetPageSettings(const std::string& token_file) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(token_file, error);
  Json::Value settings(Json::objectValue);
  settings["token_file"] = error ? token_file : path.lexically_normal().string();
  SettingsText() = WriteJsonLine(settings);
  SettingsAsset().body = SettingsText();
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view TargetQuery(std::string_view target) {
  size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

namespace {

bool IsApi(std::string_view path) { return path == kApiPath; }
bool IsPage(std::string_view path) { return path == "/" || path.substr(0, 4) == "/ui/"; }
bool IsHealth(std::string_view path) { return path == kHealthPath; }
bool IsMetrics(std::string_view path) { return path == kMetricsPath; }
bool IsAccess(std::string_view path) { return path == kAccessPath; }
bool IsAudit(std::string_view path) { return path == kAuditPath; }

bool IsAnyOther(std::string_view) { return true; }

// One family of paths: which paths, what answers them, the methods they
// take (GET always), and the family's label and cache rule.
struct RouteRow {
  bool (*matches)(std::string_view path);
  Route::Kind kind;
  bool takes_post;
  RouteFamily family;
};

// The first row that matches is the path's; the last matches every path
// that none before it did.
const RouteRow kRouteTable[] = {
    // HEAD is refused too: a GET can name any method, delete included.
    {IsApi, Route::kApi, true, {"webapi", true}},
    {IsPage, Route::kAsset, false, {"page", false}},
    {IsHealth, Route::kHealth, false, {"healthz", true}},
    {IsMetrics, Route::kMetrics, false, {"metrics", true}},
    {IsAccess, Route::kAccess, false, {"access", true}},
    {IsAudit, Route::kAudit, false, {"audit", true}},
    {IsAnyOther, Route::kNotFound, false, {"none", false}},
};
constexpr size_t kRows = sizeof kRouteTable / sizeof kRouteTable[0];

const RouteRow& RowOf(std::string_view path) {
  for (const RouteRow& row : kRouteTable) {
    if (row.matches(path)) return row;
  }
  return kRouteTable[kRows - 1];
}

}  // namespace

Route RouteRequest(std::string_view method, std::string_view target) {
  Route route;
  const std::string_view path = TargetPath(target);
  const RouteRow& row = RowOf(path);
  if (row.kind == Route::kNotFound) return route;
  if (method != "GET" && !(row.takes_post && method == "POST")) {
    route.kind = Route::kMethodNotAllowed;
    route.allow = row.takes_post ? "GET, POST" : "GET";
    return route;
  }
  route.kind = row.kind;
  if (route.kind == Route::kAsset) {
    route.asset = path == kPageSettingsPath ? &SettingsAsset() : webapi_ui::FindAsset(path);
    if (route.asset == nullptr) route.kind = Route::kNotFound;
  }
  return route;
}

const RouteFamily& RouteFamilyOf(std::string_view target) {
  return RowOf(TargetPath(target)).family;
}

const RouteFamily& UnknownRouteFamily() { return kRouteTable[kRows - 1].family; }

int RouteFamilyIndex(std::string_view label) {
  for (size_t i = 0; i < kRows; ++i) {
    if (label == kRouteTable[i].family.label) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace webapi_host
