#include "common/client_table.h"

#include "common/client_record.h"

namespace VORN_TEV {

uint32_t ClientTable::Add(std::string_view id, bool stable) {
  const uint32_t found = Find(id);
  if (found != kNone) return found;
  const uint32_t client = static_cast<uint32_t>(clients_.size());
  clients_.emplace_back();
  clients_.back().id = stable ? id : arena_.Copy(id);
  index_.emplace(clients_.back().id, client);
  return client;
}

void ClientTable::SetName(uint32_t client, std::string_view name, bool stable) {
  clients_[client].name = stable ? name : arena_.Copy(name);
  clients_[client].named = true;
}

void ClientTable::AddShare(uint32_t client, std::string_view share) {
  if (!KeepsShare(share, clients_[client].shares)) return;
  ++clients_[client].shares;
  added_.emplace_back(client, share);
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
  for (const auto& entry : added_) grouped_[next[entry.first]++] = entry.second;
  std::vector<std::pair<uint32_t, std::string_view>>().swap(added_);
}

}  // namespace VORN_TEV
