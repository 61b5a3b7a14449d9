// The module that the host loads when no --module is given.
//
// The host loads the module installed beside it: <dir of the executable>/
// <bindir-to-libdir>/<module file name>, the same relative layout that its
// RPATH uses for the libraries, so a host installed under any prefix (cmake
// --install --prefix P) finds its module. The build tree has a link at that
// place to the module of the same build, so no build path is compiled in.
//
// Thread-safety: safe from any thread.
#ifndef VORN_HOST_DEFAULT_MODULE_H_
#define VORN_HOST_DEFAULT_MODULE_H_

#include <string>

namespace webapi_host {

std::string DefaultModulePath();

}  // namespace webapi_host

#endif  // VORN_HOST_DEFAULT_MODULE_H_
