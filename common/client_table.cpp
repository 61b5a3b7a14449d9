/*
 * Gives each client ID a dense index and gathers the shares of each client. Add probes the slots,
 * growing them when needed, and returns the index that SetName and AddShare take. Group comes
 * last, since it turns the share counts into positions and empties added_.
 */
#include "common/client_table.h"

#include "common/client_record.h"

namespace VORN_TEV {

uint32_t ClientTable::Find(std::string_view id, size_t hash) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // Linear probing ends because at least half of the slots stay empty. With 64 slots, hash 127
  // starts at 63 and wraps to 0.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.client == kNone) return kNone;
    if (slot.hash == hash && std::string_view(slot.id, slot.id_size) == id) return slot.client;
  }
}

void ClientTable::Grow() {
  std::vector<Slot> slots(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t mask = slots.size() - 1;
  for (const Slot& old : slots_) {
    if (old.client == kNone) continue;
    size_t i = old.hash & mask;
    while (slots[i].client != kNone) i = (i + 1) & mask;
    slots[i] = old;
  }
  slots_.swap(slots);
}

uint32_t ClientTable::Add(std::string_view id, bool stable) {
  const size_t hash = std::hash<std::string_view>()(id);
  const uint32_t found = Find(id, hash);
  if (found != kNone) return found;
  // Done before a slot is picked, since growing moves the entries: with 64 slots, the 33rd client
  // doubles them to 128.
  if (2 * (clients_.size() + 1) > slots_.size()) Grow();
  const uint32_t client = static_cast<uint32_t>(clients_.size());
  clients_.emplace_back();
  clients_.back().id = stable ? id : arena_.Copy(id);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].client != kNone) i = (i + 1) & mask;
  slots_[i] = Slot{hash, clients_.back().id.data(),
                   static_cast<uint32_t>(clients_.back().id.size()), client};
  return client;
}

void ClientTable::SetName(uint32_t client, std::string_view name, bool stable) {
  clients_[client].name = stable ? name : arena_.Copy(name);
  clients_[client].named = true;
}

void ClientTable::AddShare(uint32_t client, std::string_view share) {
  if (!KeepsShare(share, clients_[client].shares)) return;
  // Goes up once per added_ entry; Group relies on the counts summing to added_.size().
  ++clients_[client].shares;
  added_.emplace_back(client, arena_.Copy(share));
}

void ClientTable::Group() {
  uint32_t first = 0;
  for (Client& c : clients_) {
    c.first = first;
    first += c.shares;
  }
  grouped_.resize(added_.size());
  std::vector<uint32_t> next(clients_.size());
  for (size_t i = 0; i < clients_.size(); ++i) next[i] = clients_[i].first;
  // next holds each client's write position: counts 2, 0, 1 give starts 0, 2, 2.
  for (const auto& entry : added_) grouped_[next[entry.first]++] = entry.second;
  std::vector<std::pair<uint32_t, std::string_view>>().swap(added_);
}

}  // namespace VORN_TEV
