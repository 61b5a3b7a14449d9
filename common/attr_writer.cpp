/*
 * Stores members in JSON records: init fills the set of requested names, which WriteAddition
 * consults on each call, while Write ignores it.
 */
#include "common/attr_writer.h"

#include <utility>

namespace VORN_TEV {

namespace {
constexpr const char kAdditional[] = "additional";
}  // namespace

AttrWriter::AttrWriter() = default;

AttrWriter::AttrWriter(const Json::Value& additional) { init(additional); }

AttrWriter::~AttrWriter() = default;

void AttrWriter::init(const Json::Value& additional) {
  // Cleared before the type check, so that a non-array also drops the names of an earlier init.
  names_.clear();
  if (!additional.isArray()) return;
  for (const Json::Value& item : additional) {
    // Items that are not strings are skipped and duplicates fold together: ["a", 5, "a"] leaves
    // just "a".
    if (item.isString()) names_.insert(item.asString());
  }
}

bool AttrWriter::HasAddition(const std::string& name) const {
  return names_.find(name) != names_.end();
}

void AttrWriter::Write(Json::Value& record, const std::string& name,
                       const Json::Value& value) const {
  record[name] = value;
}

void AttrWriter::Write(Json::Value& record, const std::string& name, Json::Value&& value) const {
  record[name] = std::move(value);
}

void AttrWriter::WriteAddition(Json::Value& record, const std::string& name,
                               const Json::Value& value) const {
  // Tested before operator[] runs, because record[kAdditional] would create that member even with
  // nothing to put in it.
  if (!HasAddition(name)) return;
  record[kAdditional][name] = value;
}

void AttrWriter::WriteAddition(Json::Value& record, const std::string& name,
                               Json::Value&& value) const {
  if (!HasAddition(name)) return;
  record[kAdditional][name] = std::move(value);
}

}  // namespace VORN_TEV
