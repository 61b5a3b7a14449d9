// VORN_TEV::ClientTable: the clients that one registry scan meets, in one
// flat table: each client's ID, display name and share names, kept as views
// of data that outlives the table or of copies in the table's arena, rather
// than as a string per entry, and found by ID through a tagged index
// (support/tagged_index.h) of small slots, so that the index of a
// large registry stays in cache while the registry's text streams past.
//
// Shares are added in registry order with AddShare; Group() then lays out
// the shares of the clients that the caller names, client by client in the
// caller's order and keeping registry order within a client, copying their
// names into one block, so that building the records of those clients reads
// memory in order. Shares(client) is then the client's list as the joined
// share text would give it (see KeepsShare).
//
// Internal to the module. Thread-safety: a table belongs to one call and
// one thread.
#ifndef VORN_REGISTRY_CLIENT_TABLE_H_
#define VORN_REGISTRY_CLIENT_TABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "registry/string_arena.h"
#include "support/tagged_index.h"

namespace VORN_TEV {

class ClientTable {
 public:
  static constexpr uint32_t kNone = vorn_support::TaggedIndex::kNone;

  // A client's views, as at() gives them.
  struct Client {
    std::string_view id;
    std::string_view name;
    bool named = false;   // a name was set, even an empty one
    uint32_t shares = 0;  // shares kept
  };

  // The index of the client `id`, or kNone.
  uint32_t Find(std::string_view id) const { return Find(id, std::hash<std::string_view>()(id)); }
  // The index of the client `id`, added when absent. The ID is copied unless
  // `stable` says that its text outlives the table; copies lie side by side,
  // so that lookups read IDs from one block.
  uint32_t Add(std::string_view id, bool stable);
  // Sets (or replaces) the client's display name, copied unless `stable`.
  void SetName(uint32_t client, std::string_view name, bool stable);
  // Adds a share of the client. The name is viewed, not copied: its text
  // must stay valid until Group(). While the client has no share, an empty
  // name adds none.
  void AddShare(uint32_t client, std::string_view share);
  // Lays out the shares of the `count` clients at `order` (each named at
  // most once), in that order. Call once, after the last AddShare; then
  // SharesOf serves exactly those clients.
  void Group(const uint32_t* order, size_t count);

  size_t size() const { return entries_.size(); }
  Client at(uint32_t client) const {
    const Entry& e = entries_[client];
    const Details& d = details_[client];
    return Client{std::string_view(e.id, e.id_size), d.name, d.named, e.shares};
  }
  // After Group(): the client's shares, at(client).shares of them.
  const std::string_view* SharesOf(uint32_t client) const {
    return grouped_.data() + details_[client].first;
  }

 private:
  // What a lookup and AddShare read of a client, kept apart from the rest
  // so that the entries of a large table stay in cache.
  struct Entry {
    const char* id;
    uint32_t id_size;
    uint32_t shares;
  };
  struct Details {
    std::string_view name;
    bool named = false;
    uint32_t first = 0;  // after Group(): position of the first share
  };
  // A share as added, in registry order.
  struct Added {
    uint32_t client;
    uint32_t size;
    const char* name;
  };

  uint32_t Find(std::string_view id, size_t hash) const;
  // Doubles the index (room for at least 32 clients) and places every
  // client again.
  void Grow();

  std::vector<Entry> entries_;
  std::vector<Details> details_;
  std::vector<size_t> hashes_;       // of each client's ID, for Grow()
  vorn_support::TaggedIndex index_;  // of entries_ by ID
  std::vector<Added> added_;
  std::vector<std::string_view> grouped_;
  std::unique_ptr<char[]> grouped_names_;
  StringArena arena_;
};

}  // namespace VORN_TEV

#endif  // VORN_REGISTRY_CLIENT_TABLE_H_
