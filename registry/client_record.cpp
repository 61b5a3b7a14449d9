#include "registry/client_record.h"

#include <utility>

#include "common/split_pieces.h"

namespace VORN_TEV {

namespace {

// Member names as static strings: JsonCpp then keeps a pointer to the text
// instead of a copy per record (and per copy of the record).
const Json::StaticString kId("id");
const Json::StaticString kName("name");
const Json::StaticString kAdditional("additional");
const Json::StaticString kSyncShares("sync_shares");

Json::Value Text(std::string_view text) {
  if (text.empty()) return Json::Value("");
  return Json::Value(text.data(), text.data() + text.size());
}

}  // namespace

Json::Value ClientRecord(std::string_view id, std::string_view name, const std::string_view* shares,
                         size_t count, bool with_shares) {
  Json::Value record;
  record[kId] = Text(id);
  record[kName] = Text(name);
  if (!with_shares) return record;
  // Each name gives its pieces between commas; together they are the
  // pieces of the names joined with ",".
  Json::Value pieces(Json::arrayValue);
  for (size_t i = 0; i < count; ++i) {
    AppendPieces(pieces, shares[i].data(), shares[i].data() + shares[i].size(), ',');
  }
  record[kAdditional][kSyncShares] = std::move(pieces);
  return record;
}

}  // namespace VORN_TEV
