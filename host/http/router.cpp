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

Route RouteRequest(std::string_view method, std::string_view target) {
  Route route;
  const std::string_view path = TargetPath(target);
  if (path == kApiPath) {
    // HEAD is refused too: a GET can name any method, delete included.
    if (method == "GET" || method == "POST") {
      route.kind = Route::kApi;
    } else {
      route.kind = Route::kMethodNotAllowed;
      route.allow = "GET, POST";
    }
    return route;
  }
  if (path == kHealthPath || path == kMetricsPath || path == kAccessPath || path == kAuditPath) {
    if (method != "GET") {
      route.kind = Route::kMethodNotAllowed;
      route.allow = "GET";
    } else {
      route.kind = path == kHealthPath    ? Route::kHealth
                   : path == kMetricsPath ? Route::kMetrics
                   : path == kAccessPath  ? Route::kAccess
                                          : Route::kAudit;
    }
    return route;
  }
  if (path == "/" || path.substr(0, 4) == "/ui/") {
    if (method != "GET") {
      route.kind = Route::kMethodNotAllowed;
      route.allow = "GET";
      return route;
    }
    route.asset = path == kPageSettingsPath ? &SettingsAsset() : webapi_ui::FindAsset(path);
    route.kind = route.asset != nullptr ? Route::kAsset : Route::kNotFound;
    return route;
  }
  return route;  // kNotFound
}

const char* RouteLabel(std::string_view target) {
  const std::string_view path = TargetPath(target);
  if (path == kApiPath) return "webapi";
  if (path == kHealthPath) return "healthz";
  if (path == kMetricsPath) return "metrics";
  if (path == kAccessPath) return "access";
  if (path == kAuditPath) return "audit";
  if (path == "/" || path.substr(0, 4) == "/ui/") return "page";
  return "none";
}

}  // namespace webapi_host
