// The section-file operations: reads through the parsed-file cache, writes
// as a few line edits of the current text followed by an atomic replacement.
// A write reads that text from the file itself, not from the cache, checks
// it and finds its section by one scan, and writes the new file as slices
// of that text and its new lines, so it holds one copy of the file. What
// each operation does and returns is the contract of platform/vlibc.h.
//
// Writers in one process are serialised by a mutex; writers in different
// processes serialise through the system semaphore (VLIBCSemLock).

#include "platform/vlibc/section_file.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc/debug_internal.h"
#include "platform/vlibc/file_cache.h"
#include "platform/vlibc/read_pin.h"
#include "platform/vlibc/section_edit.h"
#include "platform/vlibc/section_format.h"
#include "platform/vlibc/section_scan.h"
#include "platform/vlibc/szhash.h"
#include "platform/vlibc/szlist.h"
#include "platform/vlibc/write_group.h"

namespace vlibc {
namespace {

constexpr const char kValueLineTemplate[] = "\t%s=\"%s\"\n";
constexpr int kInjectedFault = -EIO;

// The current version of the file for a read: from the cache when its key
// matches the file.
int Load(const char* path, std::shared_ptr<const ParsedFile>* file) {
  if (path == nullptr) return -EINVAL;
  int rc = LoadFile(path, file);
  if (rc != 0) return rc;
  return (*file)->status;
}

bool ValidHash(VLIBC_SZHASH* hash) {
  for (size_t i = 0; i < hash->size(); ++i) {
    if (!ValidKey(hash->at(i).first) || !ValidValue(hash->at(i).second)) return false;
  }
  return true;
}

// Runs `plan` on section `name` of the current version of the file, as read
// from the file itself, and writes the result. `plan` gets the text and the
// section (found or not) and returns 1 to write its edits, 0 or negative to
// write nothing and return that. The new file is written as pieces of the
// old text and the edits' lines, so the write holds one copy of the file.
// Inside a write group of the calling thread the write goes to the group's
// held version instead (write_group.h).
template <typename Plan>
int Rewrite(const char* path, std::string_view name, Plan plan) {
  if (path == nullptr) return -EINVAL;
  try {
    if (WriteGroup* group = GroupFor(path)) return GroupApply(group, name, plan);
    std::lock_guard<std::mutex> lock(FileWriteMutex());
    CurrentBytes file;
    int rc = ReadForWrite(path, &file);
    if (rc != 0) return rc;
    ScannedSection section;
    rc = ScanForSection(file.text, name, &section);
    if (rc != 0) return rc;
    std::vector<Edit> edits;
    rc = plan(file.text, section, &edits);
    if (rc <= 0 || edits.empty()) return rc;
    const std::vector<std::string_view> pieces = Pieces(file.text, &edits);
    if (SameText(pieces, file.text)) return rc;
    bool in_place = false;
    int wrc = ReplaceFile(path, file.st, pieces, &in_place);
    if (wrc != 0 && in_place) LogReplacedButNotFlushed(path, wrc);
    return wrc != 0 ? wrc : rc;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace

std::mutex& FileWriteMutex() {
  static std::mutex* mu = new std::mutex();  // never destroyed: writes may run at exit
  return *mu;
}

int ReadSection(const char* path, const char* section,
                std::vector<std::pair<std::string, std::string>>* out, bool* found) {
  if (out != nullptr) out->clear();
  if (found != nullptr) *found = false;
  if (section == nullptr || out == nullptr || found == nullptr) return -EINVAL;
  try {
    std::shared_ptr<const ParsedFile> file;
    int rc = Load(path, &file);
    if (rc != 0) return rc;
    const ParsedSection* s = file->Find(section);
    if (s == nullptr) return 0;
    const size_t count = file->PairCount(*s);
    out->reserve(count);
    for (size_t i = s->first_pair; i < s->first_pair + count; ++i) {
      out->emplace_back(std::string(file->pairs[i].key()), std::string(file->pairs[i].value()));
    }
    *found = true;
    return 0;
  } catch (const std::bad_alloc&) {
    out->clear();
    *found = false;
    return -ENOMEM;
  }
}

}  // namespace vlibc

using vlibc::Edit;
using vlibc::ParsedFile;
using vlibc::ParsedSection;
using vlibc::ScannedSection;

extern "C" {

int VLIBCFileEnumSection(const char* path, VLIBC_SZLIST** list) {
  // Every enumeration, failed ones too, ends the pins of earlier ones on
  // this thread and this list.
  vlibc::EndThreadPin();
  if (list != nullptr && *list != nullptr) vlibc::EndListPin(*list);
  if (vlibc::FaultFires(VLIBC_FAULT_ENUM_SECTION)) return vlibc::kInjectedFault;
  if (list == nullptr || *list == nullptr) return -EINVAL;
  vlibc::ListClear(*list);
  vlibc::WriteGroup* group = vlibc::GroupFor(path);
  if (group != nullptr && vlibc::GroupChanged(group)) {
    // The holder's own pending writes: the group's version, not pinned.
    const int grc = vlibc::GroupEnumSections(group, list);
    if (grc != 0) vlibc::ListClear(*list);
    return grc;
  }
  std::shared_ptr<const ParsedFile> file;
  int rc = vlibc::Load(path, &file);
  if (rc != 0) return rc;
  // One block for every name, not one allocation each.
  const std::vector<ParsedSection>& sections = file->sections;
  rc = vlibc::ListTakeNames(list, sections.size(),
                            [&sections](size_t i) { return sections[i].name; });
  if (rc != 0) {
    vlibc::ListClear(*list);
    return rc;
  }
  vlibc::PinToList(*list, path, std::move(file));
  return 0;
}

int VLIBCFileGetSection(const char* path, const char* section, VLIBC_SZHASH** hash) {
  if (vlibc::FaultFires(VLIBC_FAULT_GET_SECTION)) return vlibc::kInjectedFault;
  if (section == nullptr || hash == nullptr || *hash == nullptr) return -EINVAL;
  vlibc::WriteGroup* group = vlibc::GroupFor(path);
  if (group != nullptr && vlibc::GroupChanged(group)) {
    return vlibc::GroupGetSection(group, section, *hash);
  }
  // A live enumeration of this path on this thread: its version, no stat.
  size_t* cursor = nullptr;
  const ParsedFile* file = vlibc::PinnedVersion(path, &cursor);
  std::shared_ptr<const ParsedFile> loaded;
  int rc = 0;
  const ParsedSection* s = nullptr;
  if (file != nullptr) {
    s = file->FindAt(section, *cursor);
    if (s != nullptr) *cursor = static_cast<size_t>(s - file->sections.data()) + 1;
  } else {
    rc = vlibc::Load(path, &loaded);
    if (rc != 0) return rc;
    file = loaded.get();
    s = file->Find(section);
  }
  if (s == nullptr) return -ENODATA;
  // A section's keys are distinct (a file repeating one is malformed), so
  // into an empty hash they go without a search.
  const bool empty = (*hash)->size() == 0;
  const size_t count = file->PairCount(*s);
  for (size_t i = s->first_pair; i < s->first_pair + count; ++i) {
    const std::string_view key = file->pairs[i].key();
    const std::string_view value = file->pairs[i].value();
    rc = empty ? vlibc::HashAppendNew(*hash, key, value) : vlibc::HashPut(*hash, key, value);
    if (rc != 0) return rc;
  }
  return 0;
}

int VLIBCFileSetSectionValue(const char* path, const char* section, const char* key,
                             const char* value, const char* lineTemplate) {
  vlibc::EndThreadPin();  // a write ends this thread's read pin
  if (vlibc::FaultFires(VLIBC_FAULT_SET_VALUE)) return vlibc::kInjectedFault;
  if (section == nullptr || key == nullptr || value == nullptr || lineTemplate == nullptr ||
      strcmp(lineTemplate, vlibc::kValueLineTemplate) != 0 || !vlibc::ValidSectionName(section) ||
      !vlibc::ValidKey(key) || !vlibc::ValidValue(value)) {
    return -EINVAL;
  }
  return vlibc::Rewrite(path, section,
                        [&](std::string_view, const ScannedSection& s, std::vector<Edit>* edits) {
                          if (!s.found) return 0;
                          vlibc::PlanSetPair(s, vlibc::FindPair(s, key), key, value, edits);
                          return 1;
                        });
}

int VLIBCFileAddSection(const char* path, const char* section, VLIBC_SZHASH* hash, int flags) {
  (void)flags;            // no flags are defined
  vlibc::EndThreadPin();  // a write ends this thread's read pin
  if (vlibc::FaultFires(VLIBC_FAULT_ADD_SECTION)) return vlibc::kInjectedFault;
  if (section == nullptr || hash == nullptr || !vlibc::ValidSectionName(section) ||
      !vlibc::ValidHash(hash)) {
    return -EINVAL;
  }
  return vlibc::Rewrite(
      path, section, [&](std::string_view text, const ScannedSection& s, std::vector<Edit>* edits) {
        if (s.found) {
          vlibc::PlanSetAll(s, hash, edits);
          return 1;
        }
        std::string lines = vlibc::HeaderLine(section);
        for (size_t i = 0; i < hash->size(); ++i) {
          lines += vlibc::ValueLine(hash->at(i).first, hash->at(i).second);
        }
        edits->push_back(Edit{text.size(), text.size(), std::move(lines)});
        return 1;
      });
}

int VLIBCIFileModifySection(const char* path, const char* section, const char* reserved,
                            VLIBC_SZHASH* hash, int replaceAll, int flags) {
  (void)reserved;         // always NULL
  (void)flags;            // no flags are defined
  vlibc::EndThreadPin();  // a write ends this thread's read pin
  if (vlibc::FaultFires(VLIBC_FAULT_MODIFY_SECTION)) return vlibc::kInjectedFault;
  if (section == nullptr || hash == nullptr || !vlibc::ValidSectionName(section) ||
      !vlibc::ValidHash(hash)) {
    return -EINVAL;
  }
  return vlibc::Rewrite(
      path, section, [&](std::string_view, const ScannedSection& s, std::vector<Edit>* edits) {
        if (!s.found) return 0;
        if (replaceAll) {
          // Keys that the hash does not hold lose their lines.
          for (const vlibc::ScannedPair& pair : s.pairs) {
            if (hash->Find(pair.key) == nullptr) {
              edits->push_back(Edit{pair.line_begin, pair.line_end, std::string()});
            }
          }
        }
        vlibc::PlanSetAll(s, hash, edits);
        return 1;
      });
}

}  // extern "C"
