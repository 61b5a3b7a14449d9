// VORN_TEV::AttrWriter: the optional attributes that one call asked for in
// its "additional" parameter, and the writer of record members.
//
// Plain members are written at the top level of a record; an optional
// attribute is written inside the record's "additional" object, and only
// when it was requested.
//
// Thread-safety: a writer belongs to one call and one thread.
#ifndef VORN_COMMON_ATTR_WRITER_H_
#define VORN_COMMON_ATTR_WRITER_H_

#include <json/json.h>

#include <set>
#include <string>

#include "common/tev_export.h"

namespace VORN_TEV {

class TEV_EXPORT AttrWriter {
 public:
  AttrWriter();
  explicit AttrWriter(const Json::Value& additional);
  ~AttrWriter();

  // Replaces the requested names with the strings of the JSON array
  // `additional`; anything but an array selects nothing.
  void init(const Json::Value& additional);
  bool HasAddition(const std::string& name) const;
  // Sets record[name] to a copy of value.
  void Write(Json::Value& record, const std::string& name, const Json::Value& value) const;
  // The same, moving value into the record instead of copying it.
  void Write(Json::Value& record, const std::string& name, Json::Value&& value) const;
  // Sets record["additional"][name] when name was requested; otherwise
  // leaves the record exactly as it was.
  void WriteAddition(Json::Value& record, const std::string& name, const Json::Value& value) const;
  // The same, moving value into the record instead of copying it; when
  // name was not requested, value is left as it was too.
  void WriteAddition(Json::Value& record, const std::string& name, Json::Value&& value) const;

 private:
  std::set<std::string> names_;
};

}  // namespace VORN_TEV

#endif  // VORN_COMMON_ATTR_WRITER_H_
