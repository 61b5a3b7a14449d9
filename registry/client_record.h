// Client records as list and get answer them, built from the views that a
// registry scan gathered: {"id", "name"} and, when the caller asked for
// "sync_shares", "additional": {"sync_shares": [...]}.
//
// The share names of a client are kept as they were read; the answer's
// "sync_shares" is what joining them with "," and splitting the text at
// every "," gives (a name holding a comma shows as two entries), without
// building the joined text. SharesOf below applies the rule of the joined
// text to empty names as they arrive.
//
// Internal to the module. Thread-safety: stateless.
#ifndef VORN_REGISTRY_CLIENT_RECORD_H_
#define VORN_REGISTRY_CLIENT_RECORD_H_

#include <json/json.h>

#include <string_view>

namespace VORN_TEV {

// True when a share named `share` joins a client's share text that holds
// `kept` names so far: while the text is empty an empty name leaves it
// empty, so it adds no entry (and no comma).
inline bool KeepsShare(std::string_view share, size_t kept) { return kept > 0 || !share.empty(); }

// The record of one client. `shares` points at `count` share names (views
// into the registry scan's data), in registry order; they are written only
// when `with_shares`.
Json::Value ClientRecord(std::string_view id, std::string_view name, const std::string_view* shares,
                         size_t count, bool with_shares);

}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_CLIENT_RECORD_H_
