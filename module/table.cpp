/*
 * Maps three method names to their handlers through one constant table.
 */
#include "module/pair_api.h"

namespace {
constexpr const char kApiName[] = "VORN.TEV.Server.Pair";
}  // namespace

// The all-null last row marks the end, since GetAPITable returns no length.
const VORN::APIMethod gTable[4] = {
    {kApiName, 1, "list", ListPairV1},
    {kApiName, 1, "get", GetPairV1},
    {kApiName, 1, "delete", DeletePairV1},
    {nullptr, 0, nullptr, nullptr},
};

const VORN::APIMethod* GetAPITable() { return gTable; }
