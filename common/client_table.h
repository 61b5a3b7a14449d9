// VORN_TEV::ClientTable: the clients that one registry scan meets, in one
// flat table: each client's ID, display name and share names, kept as views
// of the scan's data (or of copies in the table's arena) rather than as a
// string per entry.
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
#include <string_view>
#include <unordered_map>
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
  uint32_t Find(std::string_view id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? kNone : it->second;
  }
  // The index of the client `id`, added when absent. The ID is copied unless
  // `stable` says that its text outlives the table.
  uint32_t Add(std::string_view id, bool stable);
  // Sets (or replaces) the client's display name, copied unless `stable`.
  void SetName(uint32_t client, std::string_view name, bool stable);
  // Adds a share of the client; `share` must outlive the table. While the
  // client has no share, an empty name adds none.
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
  std::vector<Client> clients_;
  std::unordered_map<std::string_view, uint32_t> index_;
  std::vector<std::pair<uint32_t, std::string_view>> added_;  // registry order
  std::vector<std::string_view> grouped_;
  StringArena arena_;
};

}  // namespace VORN_TEV

#endif  // VORN_COMMON_CLIENT_TABLE_H_
