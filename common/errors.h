// Web-API error codes of this module, VORN_TEV::IsFail and VORN_TEV::GenErr.
//
// A code is a signed 32-bit integer, 0 for no error. Codes travel unchanged
// from the function that met the failure to the handler's SetError.
//
// Thread-safety: stateless; safe from any thread.
#ifndef VORN_COMMON_ERRORS_H_
#define VORN_COMMON_ERRORS_H_

#include <json/json.h>

#include "common/tev_export.h"
#include "platform/webapi.h"

namespace VORN_TEV {

enum ErrorCode : int {
  kOk = 0,
  kErrNoRequestObject = 101,  // handler called without request or response
  kErrParamMissing = 114,     // parameter is null
  kErrParamType = 401,        // parameter has a JSON type the reader refuses
  kErrParamRange = 402,       // paging values out of range
  kErrOutOfMemory = 403,      // a hash or list could not be allocated
  kErrServerStatus = 700,     // the service's server status call failed
  kErrSemOpen = 704,          // the registry semaphore could not be opened
  kErrEnumSection = 705,      // the registry's sections could not be listed
  kErrWriteSection = 708,     // a registry section could not be written
  kErrReadSection = 709,      // a registry section could not be read
  kErrResetShare = 710,       // a share's pairing could not be reset
  kErrPairedInfo = 711,       // paired-client info lacks clientID/serverName
  kErrHashSet = 712,          // storing a value in a hash failed
};

// 0 when code is 0. Otherwise answers `response` with SetError(code, null)
// and returns 1: the caller must stop and call nothing more on it.
TEV_EXPORT int IsFail(VORN::APIResponse& response, int code);

// The error description ("line", "sec", "key") of a service error number.
TEV_EXPORT Json::Value GenErr(int code, int line);

}  // namespace VORN_TEV

#endif  // VORN_COMMON_ERRORS_H_
