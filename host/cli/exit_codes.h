// The exit statuses of webapi-host, named once.
//
// Thread-safety: constants.
#ifndef VORN_HOST_EXIT_CODES_H_
#define VORN_HOST_EXIT_CODES_H_

namespace webapi_host {

constexpr int kExitOk = 0;        // done; serve: stopped cleanly
constexpr int kExitApiError = 1;  // call: the method answered an error code
constexpr int kExitFailure = 2;   // a usage or host error; serve: could not start

}  // namespace webapi_host

#endif  // VORN_HOST_EXIT_CODES_H_
