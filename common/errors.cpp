/*
 * Turns error numbers into web-API answers: IsFail reports a non-zero code through the response,
 * and GenErr builds a JSON description from a table of message keys.
 */
#include "common/errors.h"

namespace VORN_TEV {

namespace {

struct ErrText {
  int code;
  const char* sec;
  const char* key;
};

// Service error numbers with their message texts. A number in no row takes
// kFallback.
constexpr ErrText kErrTexts[] = {
    {2, "tev", "tev_warn_incompatible_protocol"},
    {42, "common", "commfail"},
    {43, "tev", "err_netbkp_not_enable"},
    {44, "error", "error_auth"},
    {50, "netbackup", "err_ip_denied"},
    {207, "tev", "err_reset_serviceconf"},
    {210, "tev", "err_tev_not_enable"},
    {211, "tev", "err_not_admgrp"},
    {214, "tev", "err_share_already_paired"},
    {215, "tev", "err_exceed_max_client_num"},
    {255, "netbackup", "netbkp_e_ssh_disconnected"},
};
constexpr ErrText kFallback = {0, "tev", "err_connection_testing_fail"};

}  // namespace

int IsFail(VORN::APIResponse& response, int code) {
  if (code == kOk) return 0;
  response.SetError(code, Json::Value());
  return 1;
}

Json::Value GenErr(int code, int line) {
  // Stays on the fallback unless a row matches, so 0 also gets the fallback's text, while 42 gives
  // "common" and "commfail".
  const ErrText* text = &kFallback;
  for (const ErrText& row : kErrTexts) {
    if (row.code == code) {
      text = &row;
      break;
    }
  }
  Json::Value err(Json::objectValue);
  // The caller's number is stored as given and plays no part in the lookup.
  err["line"] = line;
  err["sec"] = text->sec;
  err["key"] = text->key;
  return err;
}

}  // namespace VORN_TEV
