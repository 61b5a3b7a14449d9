// The section-file operations: reads through the parsed-file cache, writes
// as a few line edits of the current text followed by an atomic replacement.
// A write reads that text from the file itself, not from the cache. What
// each operation does and returns is the contract of platform/vlibc.h.
//
// Writers in one process are serialised by a mutex; writers in different
// processes serialise through the system semaphore (VLIBCSemLock).

#include "platform/vlibc/section_file.h"

#include <errno.h>
#include <string.h>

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
#include "platform/vlibc/section_format.h"
#include "platform/vlibc/szhash.h"
#include "platform/vlibc/szlist.h"

namespace vlibc {
namespace {

constexpr const char kValueLineTemplate[] = "\t%s=\"%s\"\n";
constexpr int kInjectedFault = -EIO;

std::mutex g_write_mu;

// The current version of the file for a read: from the cache when its key
// matches the file.
int Load(const char* path, std::shared_ptr<const ParsedFile>* file) {
  if (path == nullptr) return -EINVAL;
  int rc = LoadFile(path, file);
  if (rc != 0) return rc;
  return (*file)->status;
}

// The current version of the file for a write: read from the file itself,
// never taken from the cache, so that an edit is never planned on an older
// version that the cache key failed to tell from the current one.
int LoadForWrite(const char* path, std::shared_ptr<const ParsedFile>* file) {
  if (path == nullptr) return -EINVAL;
  int rc = ReadCurrent(path, file);
  if (rc != 0) return rc;
  return (*file)->status;
}

// One change of the text: bytes [begin, end) become `text`.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

std::string ApplyEdits(const std::string& old_text, std::vector<Edit>* edits) {
  std::stable_sort(edits->begin(), edits->end(),
                   [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  size_t size = old_text.size();
  for (const Edit& e : *edits) size += e.text.size();
  out.reserve(size);
  size_t pos = 0;
  for (const Edit& e : *edits) {
    out.append(old_text, pos, e.begin - pos);
    // A line added after a last line that has no "\n" must not join it.
    if (e.begin == e.end && e.begin == old_text.size() && !out.empty() && out.back() != '\n' &&
        !e.text.empty()) {
      out += '\n';
    }
    out += e.text;
    pos = std::max(pos, e.end);
  }
  out.append(old_text, pos, std::string::npos);
  return out;
}

// Edits that set `key` to `value` in `section`, where `pair` is the key's
// pair in the section or nullptr: the key's line is rewritten, or a new line
// goes after the section's last value line.
void PlanSetPair(const ParsedSection& section, const ParsedPair* pair, std::string_view key,
                 std::string_view value, std::vector<Edit>* edits) {
  if (pair != nullptr) {
    if (pair->value != value) {
      edits->push_back(Edit{pair->line_begin, pair->line_end, ValueLine(key, value)});
    }
  } else {
    edits->push_back(Edit{section.insert_at, section.insert_at, ValueLine(key, value)});
  }
}

void PlanSet(const ParsedFile& file, const ParsedSection& section, std::string_view key,
             std::string_view value, std::vector<Edit>* edits) {
  PlanSetPair(section, file.FindPair(section, key), key, value, edits);
}

bool ValidHash(VLIBC_SZHASH* hash) {
  for (size_t i = 0; i < hash->size(); ++i) {
    if (!ValidKey(hash->at(i).first) || !ValidValue(hash->at(i).second)) return false;
  }
  return true;
}

// Plans setting every pair of `hash` in `section`. A large section gets a
// key index first, so that the plan costs keys + pairs, not their product.
void PlanSetAll(const ParsedFile& file, const ParsedSection& section, VLIBC_SZHASH* hash,
                std::vector<Edit>* edits) {
  constexpr size_t kLinearMax = 8;
  if (section.pair_count <= kLinearMax || hash->size() <= 1) {
    for (size_t i = 0; i < hash->size(); ++i) {
      PlanSet(file, section, hash->at(i).first, hash->at(i).second, edits);
    }
    return;
  }
  std::unordered_map<std::string_view, const ParsedPair*> by_key;
  by_key.reserve(section.pair_count);
  for (size_t i = section.first_pair; i < section.first_pair + section.pair_count; ++i) {
    by_key.emplace(file.pairs[i].key, &file.pairs[i]);
  }
  for (size_t i = 0; i < hash->size(); ++i) {
    auto it = by_key.find(hash->at(i).first);
    PlanSetPair(section, it == by_key.end() ? nullptr : it->second, hash->at(i).first,
                hash->at(i).second, edits);
  }
}

// Runs `plan` on the current version of the file, as read from the file
// itself, and writes the result. `plan` returns 1 to write its edits, 0 or
// negative to write nothing and return that.
template <typename Plan>
int Rewrite(const char* path, Plan plan) {
  try {
    std::lock_guard<std::mutex> lock(g_write_mu);
    std::shared_ptr<const ParsedFile> file;
    int rc = LoadForWrite(path, &file);
    if (rc != 0) return rc;
    std::vector<Edit> edits;
    rc = plan(*file, &edits);
    if (rc <= 0 || edits.empty()) return rc;
    std::string text = ApplyEdits(file->text, &edits);
    if (text == file->text) return rc;
    int wrc = ReplaceFile(path, file->st, text);
    return wrc != 0 ? wrc : rc;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace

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
    out->reserve(s->pair_count);
    for (size_t i = s->first_pair; i < s->first_pair + s->pair_count; ++i) {
      out->emplace_back(std::string(file->pairs[i].key), std::string(file->pairs[i].value));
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

extern "C" {

int VLIBCFileEnumSection(const char* path, VLIBC_SZLIST** list) {
  // Every enumeration, failed ones too, ends the pins of earlier ones on
  // this thread and this list.
  vlibc::EndThreadPin();
  if (list != nullptr && *list != nullptr) vlibc::EndListPin(*list);
  if (vlibc::FaultFires(VLIBC_FAULT_ENUM_SECTION)) return vlibc::kInjectedFault;
  if (list == nullptr || *list == nullptr) return -EINVAL;
  vlibc::ListClear(*list);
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
  for (size_t i = s->first_pair; i < s->first_pair + s->pair_count; ++i) {
    const vlibc::ParsedPair& pair = file->pairs[i];
    rc = empty ? vlibc::HashAppendNew(*hash, pair.key, pair.value)
               : vlibc::HashPut(*hash, pair.key, pair.value);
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
  return vlibc::Rewrite(path, [&](const ParsedFile& file, std::vector<Edit>* edits) {
    const ParsedSection* s = file.Find(section);
    if (s == nullptr) return 0;
    vlibc::PlanSet(file, *s, key, value, edits);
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
  return vlibc::Rewrite(path, [&](const ParsedFile& file, std::vector<Edit>* edits) {
    const ParsedSection* s = file.Find(section);
    if (s != nullptr) {
      vlibc::PlanSetAll(file, *s, hash, edits);
      return 1;
    }
    std::string text = vlibc::HeaderLine(section);
    for (size_t i = 0; i < hash->size(); ++i) {
      text += vlibc::ValueLine(hash->at(i).first, hash->at(i).second);
    }
    edits->push_back(Edit{file.text.size(), file.text.size(), std::move(text)});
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
  return vlibc::Rewrite(path, [&](const ParsedFile& file, std::vector<Edit>* edits) {
    const ParsedSection* s = file.Find(section);
    if (s == nullptr) return 0;
    if (replaceAll) {
      // Keys that the hash does not hold lose their lines.
      for (size_t i = s->first_pair; i < s->first_pair + s->pair_count; ++i) {
        const vlibc::ParsedPair& pair = file.pairs[i];
        if (hash->Find(pair.key) == nullptr) {
          edits->push_back(Edit{pair.line_begin, pair.line_end, std::string()});
        }
      }
    }
    vlibc::PlanSetAll(file, *s, hash, edits);
    return 1;
  });
}

}  // extern "C"
