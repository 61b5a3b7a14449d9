// The module's entry point, method table and the three handlers of
// VORN.TEV.Server.Pair version 1.
//
// Thread-safety: the table is constant; handlers keep no shared state and
// may run concurrently on any threads.
#ifndef VORN_MODULE_PAIR_API_H_
#define VORN_MODULE_PAIR_API_H_

#include "common/tev_export.h"
#include "platform/webapi.h"

// The method table: list, get, delete, then an all-zero record.
extern TEV_EXPORT const VORN::APIMethod gTable[4];

// The address of gTable's first record; the host finds it by this plain name.
extern "C" TEV_EXPORT const VORN::APIMethod* GetAPITable();

TEV_EXPORT void ListPairV1(VORN::APIRequest* request, VORN::APIResponse* response);
TEV_EXPORT void GetPairV1(VORN::APIRequest* request, VORN::APIResponse* response);
TEV_EXPORT void DeletePairV1(VORN::APIRequest* request, VORN::APIResponse* response);

#endif  // VORN_MODULE_PAIR_API_H_
