// Write groups: a held version of one file, edited section by section and
// written once.

#include "platform/vlibc/write_group.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/vlibc/atomic_file.h"
#include "platform/vlibc/debug_internal.h"
#include "platform/vlibc/file_cache.h"
#include "platform/vlibc/section_format.h"
#include "platform/vlibc/szhash.h"
#include "platform/vlibc/szlist.h"

namespace vlibc {

// The held version: the base (the file as the group's first write read it,
// parsed) and the texts of the blocks that writes changed. Block 0 is what
// stands before the first section header; block i + 1 runs from the header
// of base section i to the next header (or the end). Sections that writes
// added follow the base, in the order added.
class WriteGroup {
 public:
  explicit WriteGroup(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // True when the held version differs from the base.
  bool changed() const { return !edited_.empty() || !added_.empty(); }
  // True when this group, committed, may go on as the next group of its
  // thread on `path`: the file is still the one it wrote (see Continue).
  bool Continues(const char* path) const;
  // Goes on from the version committed last, as a new group of its own.
  void Continue();

  int Apply(std::string_view name, const WritePlan& plan);
  int GetSection(std::string_view name, VLIBC_SZHASH* hash);
  int Enumerate(VLIBC_SZLIST** list);
  int Commit();
  // After a successful Commit: caches the version written (see Derive).
  void CacheCommitted();

 private:
  // Where a section's lines are: a base block (key into edited_ / base
  // ranges), an added section, or nowhere.
  struct Place {
    bool found = false;
    bool added = false;
    size_t index = 0;  // block key, or index into added_
  };

  int Load();
  std::vector<std::string_view> NewPieces() const;
  std::shared_ptr<const ParsedFile> Derive(const std::vector<std::string_view>& pieces,
                                           const struct stat& st) const;
  Place Locate(std::string_view name) const;
  std::string_view BlockText(size_t key) const;
  size_t BlockBegin(size_t key) const;
  size_t BlockEnd(size_t key) const;
  std::string_view PlaceText(const Place& place) const;
  bool Edited(size_t key) const { return key < is_edited_.size() && is_edited_[key]; }
  void SetBlock(size_t key, std::string text);
  void EndLastLine();

  std::string path_;
  std::shared_ptr<const ParsedFile> base_;
  struct stat st_ {};                     // the file's identity when read
  std::map<size_t, std::string> edited_;  // block key -> its new text
  std::vector<bool> is_edited_;           // by block key: in edited_ (a scan asks per section)
  std::vector<std::pair<std::string, std::string>> added_;  // name, text
  std::unordered_map<std::string, size_t> added_at_;        // name -> index in added_
  bool pending_ = false;                                    // writes not yet in the file
  bool committed_ = false;                                  // written, not yet cached
  struct stat written_ {};                                  // the new file's stat
  size_t cursor_ = 0;  // after the base section read last (a scan in file order)
};

namespace {

std::atomic<bool> g_groups_enabled{true};
thread_local std::unique_ptr<WriteGroup> t_group;
thread_local int t_locks_held = 0;

// The run of groups (write_group.h): the group that this process committed
// last, its version not yet cached. One for the process, so that it holds
// at most one version besides the cache's, and any thread may end it or go
// on from it. Never destroyed: writes may run at exit.
std::mutex* const g_run_mu = new std::mutex();
std::unique_ptr<WriteGroup>* const g_run = new std::unique_ptr<WriteGroup>();
std::atomic<bool> g_run_open{false};  // a hint for a look without the mutex

// Takes the run: all of it, or (with `path`) only when it goes on there.
std::unique_ptr<WriteGroup> TakeRun(const char* path) {
  std::lock_guard<std::mutex> lock(*g_run_mu);
  if (*g_run == nullptr || (path != nullptr && !(*g_run)->Continues(path))) return nullptr;
  g_run_open.store(false, std::memory_order_relaxed);
  return std::move(*g_run);
}

// Makes `group`, just committed, the run; the run it replaces ended with
// that commit (its version is no longer the file's, or is another file's).
void StartRun(std::unique_ptr<WriteGroup> group) {
  std::unique_ptr<WriteGroup> old;
  std::lock_guard<std::mutex> lock(*g_run_mu);
  old = std::move(*g_run);
  *g_run = std::move(group);
  g_run_open.store(true, std::memory_order_relaxed);
}

// Appends the pairs of section `name`, whose lines are `block` (a view into
// `file`'s text), to file->pairs.
void AddPairs(std::string_view block, std::string_view name, ParsedFile* file) {
  ScannedSection section;
  ScanForSection(block, name, &section);
  for (const ScannedPair& pair : section.pairs) {
    if (pair.key.size() < ParsedPair::kLong && pair.value.size() < ParsedPair::kLong) {
      file->pairs.push_back(ParsedPair{pair.key.data(), static_cast<uint32_t>(pair.key.size()),
                                       static_cast<uint32_t>(pair.value.size())});
    } else {
      file->pairs.push_back(ParsedPair{pair.key.data(), ParsedPair::kLong, ParsedPair::kLong});
    }
  }
}

std::string Join(const std::vector<std::string_view>& pieces) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p.data(), p.size());
  return out;
}

}  // namespace

int WriteGroup::Load() {
  if (base_ != nullptr) return 0;
  CurrentBytes file;
  int rc = ReadForWrite(path_.c_str(), &file);
  if (rc != 0) return rc;
  if (file.cached != nullptr) {
    base_ = file.cached;  // already parsed: its index serves
  } else {
    auto parsed = std::make_shared<ParsedFile>();
    parsed->text = std::move(file.buffer);
    parsed->st = file.st;
    parsed->Parse();
    base_ = std::move(parsed);
  }
  st_ = file.st;
  return 0;
}

size_t WriteGroup::BlockBegin(size_t key) const {
  if (key == 0) return 0;
  const std::string_view name = base_->sections[key - 1].name;
  return static_cast<size_t>(name.data() - base_->text.data()) - 1;  // its "["
}

size_t WriteGroup::BlockEnd(size_t key) const {
  return key < base_->sections.size() ? BlockBegin(key + 1) : base_->text.size();
}

std::string_view WriteGroup::BlockText(size_t key) const {
  auto it = edited_.find(key);
  if (it != edited_.end()) return it->second;
  const size_t begin = BlockBegin(key);
  return std::string_view(base_->text).substr(begin, BlockEnd(key) - begin);
}

WriteGroup::Place WriteGroup::Locate(std::string_view name) const {
  Place place;
  if (!added_.empty()) {
    auto added = added_at_.find(std::string(name));
    if (added != added_at_.end()) {
      place.found = place.added = true;
      place.index = added->second;
      return place;
    }
  }
  const ParsedSection* s = base_->FindAt(name, cursor_);
  if (s != nullptr) {
    place.found = true;
    place.index = static_cast<size_t>(s - base_->sections.data()) + 1;
  }
  return place;
}

std::string_view WriteGroup::PlaceText(const Place& place) const {
  if (!place.found) return std::string_view();
  return place.added ? std::string_view(added_[place.index].second) : BlockText(place.index);
}

void WriteGroup::SetBlock(size_t key, std::string text) {
  if (is_edited_.size() <= key) is_edited_.resize(base_->sections.size() + 1);
  edited_[key] = std::move(text);
  is_edited_[key] = true;
}

// A section is about to be added after the last line: when that line has
// no "\n", it gets one, as a single write's Pieces gives it.
void WriteGroup::EndLastLine() {
  if (!added_.empty()) return;  // added sections end in "\n"
  const size_t last = base_->sections.size();
  const std::string_view text = BlockText(last);
  if (!text.empty() && text.back() != '\n') SetBlock(last, std::string(text) + "\n");
}

int WriteGroup::Apply(std::string_view name, const WritePlan& plan) {
  int rc = Load();
  if (rc != 0) return rc;
  if (base_->status != 0) return base_->status;
  const Place place = Locate(name);
  const std::string_view text = PlaceText(place);
  ScannedSection section;
  if (place.found) {
    rc = ScanForSection(text, name, &section);
    if (rc != 0) return rc;
  }
  std::vector<Edit> edits;
  rc = plan(text, section, &edits);
  if (rc <= 0 || edits.empty()) return rc;
  const std::vector<std::string_view> pieces = Pieces(text, &edits);
  if (SameText(pieces, text)) return rc;
  std::string next = Join(pieces);
  pending_ = true;
  if (!place.found) {
    EndLastLine();
    added_at_.emplace(std::string(name), added_.size());
    added_.emplace_back(std::string(name), std::move(next));
  } else if (place.added) {
    added_[place.index].second = std::move(next);
  } else {
    SetBlock(place.index, std::move(next));
  }
  return rc;
}

int WriteGroup::GetSection(std::string_view name, VLIBC_SZHASH* hash) {
  if (base_->status != 0) return base_->status;
  const Place place = Locate(name);
  if (!place.found) return -ENODATA;
  if (!place.added) cursor_ = place.index;  // the base section after it
  if (!place.added && !Edited(place.index)) {
    const ParsedSection& s = base_->sections[place.index - 1];
    const size_t count = base_->PairCount(s);
    // A section's keys are distinct: into an empty hash without a search.
    const bool empty = hash->size() == 0;
    for (size_t i = s.first_pair; i < s.first_pair + count; ++i) {
      const std::string_view key = base_->pairs[i].key();
      const std::string_view value = base_->pairs[i].value();
      int rc = empty ? HashAppendNew(hash, key, value) : HashPut(hash, key, value);
      if (rc != 0) return rc;
    }
    return 0;
  }
  ScannedSection section;
  int rc = ScanForSection(PlaceText(place), name, &section);
  if (rc != 0) return rc;
  for (const ScannedPair& pair : section.pairs) {
    rc = HashPut(hash, pair.key, pair.value);
    if (rc != 0) return rc;
  }
  return 0;
}

int WriteGroup::Enumerate(VLIBC_SZLIST** list) {
  if (base_->status != 0) return base_->status;
  const size_t base_count = base_->sections.size();
  return ListTakeNames(list, base_count + added_.size(), [&](size_t i) {
    return i < base_count ? base_->sections[i].name
                          : std::string_view(added_[i - base_count].first);
  });
}

// The committed version, parsed from what the group knows instead of from
// its bytes: unchanged sections are base's, moved by the bytes that the
// changed blocks before them gained or lost; changed and added blocks are
// scanned alone (they were checked when written); the index is base's.
std::shared_ptr<const ParsedFile> WriteGroup::Derive(const std::vector<std::string_view>& pieces,
                                                     const struct stat& st) const {
  auto next = std::make_shared<ParsedFile>();
  next->text = Join(pieces);
  next->st = st;
  const size_t count = base_->sections.size();
  next->sections.reserve(count + added_.size());
  next->pairs.reserve(base_->pairs.size() + 2 * (edited_.size() + added_.size()));
  const char* old_text = base_->text.data();
  const char* new_text = next->text.data();
  ptrdiff_t delta = 0;  // where a byte of base now is, minus where it was
  auto edited = edited_.begin();
  auto shrink = [&](size_t key, size_t new_size) {
    delta +=
        static_cast<ptrdiff_t>(new_size) - static_cast<ptrdiff_t>(BlockEnd(key) - BlockBegin(key));
  };
  if (edited != edited_.end() && edited->first == 0) {
    shrink(0, edited->second.size());
    ++edited;
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t key = i + 1;
    const ParsedSection& s = base_->sections[i];
    const size_t begin = BlockBegin(key) + delta;
    next->sections.push_back(
        ParsedSection{std::string_view(new_text + begin + 1, s.name.size()), next->pairs.size()});
    if (edited != edited_.end() && edited->first == key) {
      AddPairs(std::string_view(new_text + begin, edited->second.size()), s.name, next.get());
      shrink(key, edited->second.size());
      ++edited;
      continue;
    }
    const size_t pairs = base_->PairCount(s);
    for (size_t j = s.first_pair; j < s.first_pair + pairs; ++j) {
      ParsedPair pair = base_->pairs[j];
      pair.begin = new_text + (pair.begin - old_text) + delta;
      next->pairs.push_back(pair);
    }
  }
  size_t at = base_->text.size() + delta;
  for (const auto& section : added_) {
    next->sections.push_back(ParsedSection{
        std::string_view(new_text + at + 1, section.first.size()), next->pairs.size()});
    AddPairs(std::string_view(new_text + at, section.second.size()), section.first, next.get());
    at += section.second.size();
  }
  if (!next->AdoptIndex(*base_)) return nullptr;
  return next;
}

std::vector<std::string_view> WriteGroup::NewPieces() const {
  const std::string_view text = base_->text;
  std::vector<std::string_view> pieces;
  pieces.reserve(edited_.size() * 2 + added_.size() + 1);
  size_t pos = 0;
  for (const auto& block : edited_) {
    const size_t begin = BlockBegin(block.first);
    if (begin > pos) pieces.push_back(text.substr(pos, begin - pos));
    pieces.push_back(block.second);
    pos = BlockEnd(block.first);
  }
  if (pos < text.size()) pieces.push_back(text.substr(pos));
  for (const auto& section : added_) pieces.push_back(section.second);
  return pieces;
}

int WriteGroup::Commit() {
  if (!pending_) return 0;
  if (FaultFires(VLIBC_FAULT_GROUP_COMMIT)) return -EIO;
  const std::vector<std::string_view> pieces = NewPieces();
  bool in_place = false;
  int rc;
  {
    std::lock_guard<std::mutex> lock(FileWriteMutex());
    rc = ReplaceFile(path_.c_str(), st_, pieces, &in_place, &written_);
  }
  if (rc != 0 && in_place) LogReplacedButNotFlushed(path_.c_str(), rc);
  committed_ = rc == 0;
  if (committed_) pending_ = false;
  return rc;
}

bool WriteGroup::Continues(const char* path) const {
  if (!committed_ || path_ != path || written_.st_ino == 0) return false;
  struct stat now;
  return stat(path, &now) == 0 && SameVersion(now, written_);
}

void WriteGroup::Continue() {
  st_ = written_;
  cursor_ = 0;
}

void WriteGroup::CacheCommitted() {
  // A file that another writer changed since is read as usual instead.
  if (!Continues(path_.c_str())) return;
  committed_ = false;
  // The next reader (the next id's pass, the next page) finds the new
  // version parsed; it confirms the bytes until they have settled.
  try {
    std::shared_ptr<const ParsedFile> next = Derive(NewPieces(), written_);
    if (next != nullptr) CacheWritten(path_.c_str(), std::move(next));
  } catch (const std::bad_alloc&) {
    // Not cached: the next read parses the file.
  }
}

WriteGroup* GroupFor(const char* path) {
  WriteGroup* group = t_group.get();
  if (group == nullptr) {
    // Any section-file call outside a group ends the run of groups that
    // went on from each other: their version is cached now.
    if (g_run_open.load(std::memory_order_relaxed)) CacheCommittedGroup();
    return nullptr;
  }
  return path != nullptr && group->path() == path ? group : nullptr;
}

int GroupApply(WriteGroup* group, std::string_view section, const WritePlan& plan) {
  return group->Apply(section, plan);
}

bool GroupChanged(const WriteGroup* group) { return group->changed(); }

int GroupGetSection(WriteGroup* group, std::string_view section, VLIBC_SZHASH* hash) {
  return group->GetSection(section, hash);
}

int GroupEnumSections(WriteGroup* group, VLIBC_SZLIST** list) { return group->Enumerate(list); }

int CommitThreadGroup() {
  std::unique_ptr<WriteGroup> group = std::move(t_group);
  if (group == nullptr) return 0;
  int rc;
  try {
    rc = group->Commit();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  if (rc == 0) StartRun(std::move(group));
  return rc;
}

void CacheCommittedGroup() {
  std::unique_ptr<WriteGroup> run = TakeRun(nullptr);
  if (run != nullptr) run->CacheCommitted();
}

void SetWriteGroupsForTest(bool enabled) { g_groups_enabled.store(enabled); }

void NoteThreadLocks(int delta) {
  t_locks_held += delta;
  if (t_locks_held < 0) t_locks_held = 0;
}

void LogReplacedButNotFlushed(const char* path, int rc) {
  syslog(LOG_ERR,
         "%s: written, but flushing its directory failed (%s): the new version is in place "
         "and may not survive a crash",
         path, strerror(-rc));
}

}  // namespace vlibc

extern "C" {

int VLIBCFileGroupBegin(const char* path) {
  if (path == nullptr) return -EINVAL;
  if (vlibc::t_group != nullptr) return -EBUSY;
  if (vlibc::t_locks_held == 0 || !vlibc::g_groups_enabled.load()) {
    vlibc::CacheCommittedGroup();
    return vlibc::t_locks_held == 0 ? -EPERM : -ENOTSUP;
  }
  // The file is still the version that the last group wrote: the new group
  // goes on from that group's held version, without reading, checking or
  // parsing the file again.
  if (std::unique_ptr<vlibc::WriteGroup> run = vlibc::TakeRun(path)) {
    run->Continue();
    vlibc::t_group = std::move(run);
    return 0;
  }
  vlibc::CacheCommittedGroup();
  try {
    vlibc::t_group = std::make_unique<vlibc::WriteGroup>(path);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

int VLIBCFileGroupCommit(void) { return vlibc::CommitThreadGroup(); }

void VLIBCFileGroupAbort(void) { vlibc::t_group.reset(); }

}  // extern "C"
