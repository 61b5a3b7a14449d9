// VORN_TEV::ClientTable: the clients that one registry scan meets, in one
// flat table: each client's ID, display name and share names, kept as views
// of data that outlives the table or of copies in the table's arena, rather
// than as a string per entry, and found by ID through an open-addressing
// index of (hash, ID, position) slots.
//
// Shares are added in registry order with AddShare; Group() then lays them
// out client by client, keeping that order, so that Shares(client) is the
// client's list as the joined share text would give it (see KeepsShare).
//
// Internal to the module. Thread-safety: a table belongs to one call and
// one thread.
#ifndef VORN_COMMON_CLIENT_TABLE_H_
#define VORN_COMMON_CLIENT_TABLE_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/string_arena.h"

namespace VORN_TEV {

class ClientTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Client {
    std::string_view id;
    std::string_view name;
    bool named = false;   // a name was set, even an empty one
    uint32_t shares = 0;  // shares kept
    uint32_t first = 0;   // after Group(): position of the first share
  };

  // The index of the client `id`, or kNone.
  uint32_t Find(std::string_view id) const { return Find(id, std::hash<std::string_view>()(id)); }
  // The index of the client `id`, added when absent. The ID is copied unless
  // `stable` says that its text outlives the table.
  uint32_t Add(std::string_view id, bool stable);
  // Sets (or replaces) the client's display name, copied unless `stable`.
  void SetName(uint32_t client, std::string_view name, bool stable);
  // Adds a share of the client (a copy of its name, so that the shares of
  // the page are read from a few blocks in registry order rather than from
  // names spread over the heap). While the client has no share, an empty
  // name adds none.
  void AddShare(uint32_t client, std::string_view share);
  // Lays the shares out client by client. Call once, after the last
  // AddShare.
  void Group();

  size_t size() const { return clients_.size(); }
  const Client& at(uint32_t client) const { return clients_[client]; }
  // After Group(): the client's shares, at(client).shares of them.
  const std::string_view* SharesOf(uint32_t client) const {
    return grouped_.data() + clients_[client].first;
  }

 private:
  // The ID is kept in the slot too, so that a lookup reads the slot and the
  // ID's bytes, not also the client's entry.
  struct Slot {
    size_t hash = 0;
    const char* id = nullptr;
    uint32_t id_size = 0;
    uint32_t client = kNone;  // kNone: empty
  };

  uint32_t Find(std::string_view id, size_t hash) const;
  // Doubles the index (at least 64 slots) and places every client again.
  void Grow();

  std::vector<Client> clients_;
  std::vector<Slot> slots_;  // a power of two of them, at most half used
  std::vector<std::pair<uint32_t, std::string_view>> added_;  // registry order
  std::vector<std::string_view> grouped_;
  StringArena arena_;
};

}  // namespace VORN_TEV

#endif  // VORN_COMMON_CLIENT_TABLE_H_
