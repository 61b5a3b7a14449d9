#include "registry/client_table.h"

#include <cstdint>
#include <cstring>

#include "registry/client_record.h"

namespace VORN_TEV {

uint32_t ClientTable::Find(std::string_view id, size_t hash) const {
  return index_.Find(hash, [&](uint32_t client) {
    const Entry& e = entries_[client];
    return e.id_size == id.size() && std::memcmp(e.id, id.data(), id.size()) == 0;
  });
}

void ClientTable::Grow() {
  index_.Reset(index_.capacity() == 0 ? 32 : index_.capacity() * 2);
  for (uint32_t c = 0; c < entries_.size(); ++c) index_.Place(c, hashes_[c]);
}

uint32_t ClientTable::Add(std::string_view id, bool stable) {
  const size_t hash = std::hash<std::string_view>()(id);
  const uint32_t found = Find(id, hash);
  if (found != kNone) return found;
  const uint32_t client = static_cast<uint32_t>(entries_.size());
  const std::string_view kept = stable ? id : arena_.Copy(id);
  entries_.push_back(Entry{kept.data(), static_cast<uint32_t>(kept.size()), 0});
  details_.emplace_back();
  hashes_.push_back(hash);
  if (entries_.size() > index_.capacity()) {
    Grow();  // places the new client too
  } else {
    index_.Place(client, hash);
  }
  return client;
}

void ClientTable::SetName(uint32_t client, std::string_view name, bool stable) {
  details_[client].name = stable ? name : arena_.Copy(name);
  details_[client].named = true;
}

void ClientTable::AddShare(uint32_t client, std::string_view share) {
  Entry& e = entries_[client];
  if (!KeepsShare(share, e.shares)) return;
  ++e.shares;
  added_.push_back(Added{client, static_cast<uint32_t>(share.size()), share.data()});
}

void ClientTable::Group(const uint32_t* order, size_t count) {
  // Where the next share of each laid-out client goes: its view and its
  // bytes, once `byte` has counted the bytes of the client's names.
  constexpr size_t kLeftOut = SIZE_MAX;
  struct Cursor {
    size_t view = kLeftOut;
    size_t byte = 0;
  };
  std::vector<Cursor> next(entries_.size());
  for (const Added& share : added_) next[share.client].byte += share.size;
  size_t views = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    Cursor& at = next[order[i]];
    details_[order[i]].first = static_cast<uint32_t>(views);
    const size_t client_bytes = at.byte;
    at = Cursor{views, bytes};
    views += entries_[order[i]].shares;
    bytes += client_bytes;
  }
  grouped_.resize(views);
  grouped_names_.reset(new char[bytes > 0 ? bytes : 1]);
  // One pass in registry order: the copies are independent stores, which
  // the processor overlaps, rather than loads while the records are built.
  for (const Added& share : added_) {
    Cursor& at = next[share.client];
    if (at.view == kLeftOut) continue;
    char* const copy = grouped_names_.get() + at.byte;
    if (share.size > 0) std::memcpy(copy, share.name, share.size);
    grouped_[at.view++] = std::string_view(copy, share.size);
    at.byte += share.size;
  }
  std::vector<Added>().swap(added_);
}

}  // namespace VORN_TEV
