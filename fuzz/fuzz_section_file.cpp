// Fuzz target for the section-file operations of the core utility library,
// through its public interface only (platform/vlibc.h).
//
// An input is a file and a short script of operations on it:
//   FILE-BYTES [ "\n====\n" OP ( "\x1e" OP )* ]
// where each OP is an operation letter followed by fields, each field
// introduced by "\x1f" (fields stop at a NUL, as the C interface sees them):
//   S sec key value          set one value with the value-line template
//   T sec key value template set one value with the given template
//   A sec key value ...      add a section from these pairs
//   M sec key value ...      modify a section, replacing all its pairs
//   m sec key value ...      modify a section, keeping pairs not given
//   W bytes                  replace the file (by rename) with these bytes
//   P bytes probe            enumerate, replace the file with these bytes
//                            while the list lives, read, free the list
//   X                        remove the file
// The file lives in a private mkdtemp directory, never under /usr/vorn/etc.
//
// Invariants (a violation aborts):
//   - reads are consistent: an enumeration and the reads of its sections,
//     pinned or not, and a second enumeration, agree; when the enumeration
//     fails every section read fails too, and a section the enumeration does
//     not list cannot be read;
//   - an enumeration pins its version for this thread's section reads until
//     its list is freed, and reads after that see the current version;
//   - a write that fails (negative) or finds no section (0) leaves the file
//     byte for byte as it was; a write to a malformed or missing file fails;
//   - a write that succeeds leaves the file well-formed, holding exactly what
//     the write asked for, every other section and key as before, the
//     sections in the same order (a new one last);
//   - a write is refused exactly when its arguments are ones the format
//     cannot hold (section_format.h), or the template is not the value-line
//     template.
//
// Thread-safety: libFuzzer calls the entry point from one thread.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/vlibc.h"

namespace {

constexpr char kTemplate[] = "\t%s=\"%s\"\n";
constexpr char kScriptMark[] = "\n====\n";
constexpr size_t kMaxOps = 8;

std::string g_dir;   // the private directory
std::string g_path;  // the section file in it
std::string g_tmp;   // where a replacement is written before its rename
std::string g_ref;   // the reference: a replacement's bytes under another path

[[noreturn]] void Broken(const char* what, const std::string& detail = std::string()) {
  fprintf(stderr, "fuzz_section_file: invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
          detail.c_str());
  abort();
}

#define FUZZ_CHECK(cond, ...)                  \
  do {                                         \
    if (!(cond)) Broken(#cond, ##__VA_ARGS__); \
  } while (0)

void RemoveDir() {
  unlink(g_path.c_str());
  unlink(g_tmp.c_str());
  unlink(g_ref.c_str());
  rmdir(g_dir.c_str());
}

// The file's bytes; *exists false when it is absent.
std::string ReadBytes(bool* exists) {
  std::string out;
  int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  *exists = fd >= 0;
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Replaces the file by a rename, as a writer of section files does (a new
// inode each time, so that a version is never mistaken for another).
void ReplaceFile(const std::string& bytes, const std::string& path = g_path) {
  int fd = open(g_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Broken("cannot create the scratch file", strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Broken("cannot write the scratch file", strerror(errno));
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (rename(g_tmp.c_str(), path.c_str()) != 0) Broken("rename", strerror(errno));
}

typedef std::map<std::string, std::string> Pairs;

// What the library reads of the file: the enumeration's result and, when it
// succeeded, the sections in order with their pairs.
struct Snapshot {
  int enum_rc = 0;
  std::vector<std::string> names;
  std::map<std::string, Pairs> sections;
};

Pairs HashPairs(VLIBC_SZHASH* hash) {
  Pairs out;
  int n = VLIBCSzHashCount(hash);
  for (int i = 0; i < n; ++i) {
    const char* k = nullptr;
    const char* v = nullptr;
    FUZZ_CHECK(VLIBCSzHashGetAt(hash, i, &k, &v) >= 0 && k != nullptr && v != nullptr);
    FUZZ_CHECK(out.emplace(k, v).second, "a hash holds a key twice");
  }
  return out;
}

// Reads a section into a fresh hash: its result, and the pairs on success.
int ReadSection(const std::string& name, Pairs* out, const std::string& path = g_path) {
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  FUZZ_CHECK(hash != nullptr);
  int rc = VLIBCFileGetSection(path.c_str(), name.c_str(), &hash);
  FUZZ_CHECK(hash != nullptr);
  if (rc >= 0) {
    *out = HashPairs(hash);
  } else {
    FUZZ_CHECK(VLIBCSzHashCount(hash) == 0, "a failed read filled the hash");
  }
  VLIBCSzHashFree(hash);
  return rc;
}

int Enumerate(VLIBC_SZLIST** list, std::vector<std::string>* names,
              const std::string& path = g_path) {
  int rc = VLIBCFileEnumSection(path.c_str(), list);
  FUZZ_CHECK(*list != nullptr);
  names->clear();
  if (rc >= 0) {
    for (int i = 0; i < (*list)->count; ++i) names->push_back((*list)->items[i]);
  }
  return rc;
}

// `probe` is a section name to try reading when the enumeration does not
// list it.
Snapshot Take(const std::string& probe, const std::string& path = g_path) {
  Snapshot s;
  VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
  FUZZ_CHECK(list != nullptr);
  s.enum_rc = Enumerate(&list, &s.names, path);
  if (s.enum_rc < 0) {
    VLIBCSzListFree(list);
    Pairs ignored;
    FUZZ_CHECK(ReadSection(probe, &ignored, path) < 0,
               "a section read works where enumeration fails");
    FUZZ_CHECK(ReadSection("", &ignored, path) < 0, "a section read works where enumeration fails");
    std::vector<std::string> again;
    VLIBC_SZLIST* list2 = VLIBCSzListAlloc(1024);
    FUZZ_CHECK(Enumerate(&list2, &again, path) < 0, "a second enumeration succeeds");
    VLIBCSzListFree(list2);
    return s;
  }
  // Reads inside the enumeration's lifetime (pinned to its version).
  for (const std::string& name : s.names) {
    Pairs pairs;
    FUZZ_CHECK(ReadSection(name, &pairs, path) >= 0, "a listed section cannot be read: " + name);
    FUZZ_CHECK(s.sections.emplace(name, pairs).second, "a section is listed twice: " + name);
  }
  VLIBCSzListFree(list);
  // The same reads outside it, and a second enumeration.
  for (const std::string& name : s.names) {
    Pairs pairs;
    FUZZ_CHECK(ReadSection(name, &pairs, path) >= 0, "an unpinned read fails: " + name);
    FUZZ_CHECK(pairs == s.sections[name], "pinned and unpinned reads differ: " + name);
  }
  if (s.sections.count(probe) == 0) {
    Pairs ignored;
    FUZZ_CHECK(ReadSection(probe, &ignored, path) < 0, "an unlisted section can be read: " + probe);
  }
  std::vector<std::string> again;
  VLIBC_SZLIST* list2 = VLIBCSzListAlloc(1024);
  FUZZ_CHECK(Enumerate(&list2, &again, path) >= 0 && again == s.names, "two enumerations differ");
  VLIBCSzListFree(list2);
  return s;
}

// What the format can hold (section_format.h).
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }
bool SectionNameOk(const std::string& s) {
  return !HasLineBreak(s) && s.find_first_of("[]") == std::string::npos;
}
bool KeyOk(const std::string& s) {
  if (s.empty() || HasLineBreak(s) || s.find('=') != std::string::npos) return false;
  size_t first = s.find_first_not_of(" \t");
  return first == std::string::npos || (s[first] != '#' && s[first] != ';');
}
bool ValueOk(const std::string& s) { return !HasLineBreak(s); }

struct Op {
  char code = 0;
  std::vector<std::string> fields;
  std::string Field(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
};

std::vector<Op> ParseScript(const char* p, size_t n) {
  std::vector<Op> ops;
  size_t i = 0;
  while (i < n && ops.size() < kMaxOps) {
    size_t end = i;
    while (end < n && p[end] != '\x1e') ++end;
    if (end > i) {
      Op op;
      op.code = p[i];
      size_t f = i + 1;
      while (f < end) {
        if (p[f] != '\x1f') {
          ++f;
          continue;
        }
        size_t fe = f + 1;
        while (fe < end && p[fe] != '\x1f') ++fe;
        std::string field(p + f + 1, fe - f - 1);
        // The C interface sees a field up to its first NUL.
        op.fields.push_back(field.substr(0, field.find('\0')));
        f = fe;
      }
      ops.push_back(op);
    }
    i = end + 1;
  }
  return ops;
}

std::string Describe(const Op& op, int rc) {
  std::string d = std::string("op ") + op.code + " rc " + std::to_string(rc);
  for (const std::string& f : op.fields) d += " [" + f + "]";
  return d;
}

// A hash of the op's pairs (fields from 1 on); *ok says whether the format
// can hold them all. Returns the pairs the hash holds.
VLIBC_SZHASH* BuildHash(const Op& op, bool* ok, Pairs* held) {
  VLIBC_SZHASH* hash = VLIBCSzHashAlloc(1024);
  FUZZ_CHECK(hash != nullptr);
  Pairs stored;  // what the hash must hold: the last value of each key
  for (size_t i = 1; i < op.fields.size(); i += 2) {
    std::string k = op.Field(i), v = op.Field(i + 1);
    if (VLIBCSzHashSetValue(&hash, k.c_str(), v.c_str()) >= 0) stored[k] = v;
    FUZZ_CHECK(hash != nullptr);
  }
  *held = HashPairs(hash);
  FUZZ_CHECK(*held == stored, "the hash does not hold what was stored in it");
  *ok = true;
  for (const auto& kv : *held) *ok = *ok && KeyOk(kv.first) && ValueOk(kv.second);
  return hash;
}

void RunOp(const Op& op) {
  const std::string section = op.Field(0);
  bool existed = false;
  const std::string before_bytes = ReadBytes(&existed);
  const Snapshot before = Take(section);
  const bool well_formed = existed && before.enum_rc >= 0;
  const bool had_section = well_formed && before.sections.count(section) > 0;

  int rc = 0;
  bool args_ok = SectionNameOk(section);
  Snapshot expect = before;
  switch (op.code) {
    case 'W':
      ReplaceFile(op.Field(0));
      Take(op.Field(1));
      return;
    case 'P': {
      // An enumeration pins its version: while its list lives, this thread's
      // section reads see that version even after the file is replaced;
      // once the list is freed they see the new one, as the same bytes
      // under another path read.
      VLIBC_SZLIST* list = VLIBCSzListAlloc(1024);
      FUZZ_CHECK(list != nullptr);
      std::vector<std::string> names;
      const int pinned = Enumerate(&list, &names);
      FUZZ_CHECK((pinned >= 0) == well_formed && (pinned < 0 || names == before.names),
                 "an enumeration disagrees with the one just before it");
      ReplaceFile(op.Field(0));
      if (pinned >= 0) {
        for (const std::string& name : names) {
          Pairs pairs;
          FUZZ_CHECK(ReadSection(name, &pairs) >= 0 && pairs == before.sections.at(name),
                     "a pinned read does not see the pinned version: " + name);
        }
        Pairs ignored;
        FUZZ_CHECK(
            before.sections.count(op.Field(1)) != 0 || ReadSection(op.Field(1), &ignored) < 0,
            "a pinned read sees a section the pinned version lacks: " + op.Field(1));
      }
      VLIBCSzListFree(list);
      ReplaceFile(op.Field(0), g_ref);
      const Snapshot now = Take(op.Field(1));
      const Snapshot ref = Take(op.Field(1), g_ref);
      FUZZ_CHECK((now.enum_rc < 0) == (ref.enum_rc < 0) && now.names == ref.names &&
                     now.sections == ref.sections,
                 "a read after the pin ended does not see the current version");
      return;
    }
    case 'X':
      unlink(g_path.c_str());
      FUZZ_CHECK(Take(section).enum_rc < 0, "a removed file enumerates");
      return;
    case 'S':
    case 'T': {
      const std::string key = op.Field(1), value = op.Field(2);
      const std::string tmpl = op.code == 'S' ? std::string(kTemplate) : op.Field(3);
      args_ok = args_ok && KeyOk(key) && ValueOk(value) && tmpl == kTemplate;
      rc = VLIBCFileSetSectionValue(g_path.c_str(), section.c_str(), key.c_str(), value.c_str(),
                                    tmpl.c_str());
      expect.sections[section][key] = value;
      break;
    }
    case 'A':
    case 'M':
    case 'm': {
      bool pairs_ok = false;
      Pairs held;
      VLIBC_SZHASH* hash = BuildHash(op, &pairs_ok, &held);
      args_ok = args_ok && pairs_ok;
      if (op.code == 'A') {
        rc = VLIBCFileAddSection(g_path.c_str(), section.c_str(), hash, 0);
        if (!had_section) expect.names.push_back(section);
      } else {
        rc = VLIBCIFileModifySection(g_path.c_str(), section.c_str(), nullptr, hash,
                                     op.code == 'M' ? 1 : 0, 0);
      }
      Pairs& target = expect.sections[section];
      if (op.code == 'M') target.clear();
      for (const auto& kv : held) target[kv.first] = kv.second;
      VLIBCSzHashFree(hash);
      break;
    }
    default:
      return;
  }

  bool exists_after = false;
  const std::string after_bytes = ReadBytes(&exists_after);
  const Snapshot after = Take(section);
  const std::string what = Describe(op, rc);
  if (rc <= 0) {
    FUZZ_CHECK(exists_after == existed && after_bytes == before_bytes,
               "a write that did nothing changed the file: " + what);
  }
  if (!well_formed) {
    FUZZ_CHECK(rc < 0, "a write to a malformed or missing file did not fail: " + what);
    return;
  }
  if (!args_ok) {
    FUZZ_CHECK(rc < 0, "a write the format cannot hold was not refused: " + what);
    return;
  }
  const bool zero_allowed = op.code != 'A' && !had_section;
  if (zero_allowed) {
    FUZZ_CHECK(rc == 0, "a write to a missing section did not answer 0: " + what);
    return;
  }
  FUZZ_CHECK(rc > 0, "a valid write failed: " + what);
  FUZZ_CHECK(exists_after && after.enum_rc >= 0, "a write left the file malformed: " + what);
  FUZZ_CHECK(after.names == expect.names, "a write changed the sections or their order: " + what);
  for (const std::string& name : after.names) {
    auto got = after.sections.find(name);
    auto want = expect.sections.find(name);
    FUZZ_CHECK(
        got != after.sections.end() && want != expect.sections.end() && got->second == want->second,
        "a section does not read as expected after " + what + ": " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn-fuzz-section-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Broken("mkdtemp", strerror(errno));
  g_dir = buf.data();
  g_path = g_dir + "/registry.info";
  g_tmp = g_dir + "/registry.info.new";
  g_ref = g_dir + "/reference.info";
  atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const void* mark = memmem(p, size, kScriptMark, sizeof kScriptMark - 1);
  size_t file_len =
      mark == nullptr ? size : static_cast<size_t>(static_cast<const char*>(mark) - p);
  ReplaceFile(std::string(p, file_len));
  std::vector<Op> ops;
  if (mark != nullptr) {
    size_t start = file_len + sizeof kScriptMark - 1;
    ops = ParseScript(p + start, size - start);
  }
  if (ops.empty()) {
    Take("PairedClientInfo");
  }
  for (const Op& op : ops) RunOp(op);
  return 0;
}
