// The string formatter.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/vlibc.h"
#include "platform/vlibc/debug_internal.h"

extern "C" {

// Formats into a fresh heap string that the caller owns and gives back through VLIBCStrPut, with
// both ends keeping the live-string count.
char* VLIBCStrGet(const char* format, ...) {
  if (vlibc::FaultFires(VLIBC_FAULT_STR_GET)) return nullptr;
  if (format == nullptr) return nullptr;
  va_list ap;
  va_start(ap, format);
  char* s = nullptr;
  int n = vasprintf(&s, format, ap);
  va_end(ap);
  // After a failure the content of s is undefined, so it is not freed.
  if (n < 0) return nullptr;
  vlibc::LiveAdd(VLIBC_RES_STRING, 1);
  return s;
}

void VLIBCStrPut(char* string) {
  if (string == nullptr) return;
  free(string);
  vlibc::LiveAdd(VLIBC_RES_STRING, -1);
}

}  // extern "C"
