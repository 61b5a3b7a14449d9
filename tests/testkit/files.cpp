// Whole-file helpers and temporary directories.

#include "testkit/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "support/fd_io.h"
#include "support/unique_fd.h"

namespace vorn_test {

using vorn_support::UniqueFd;

int WriteWholeFile(const std::string& path, const std::string& text) {
  // O_TRUNC empties an existing file in place and keeps its inode, unlike ReplaceByRename.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errno;
  if (int err = vorn_support::WriteAll(fd.get(), text.data(), text.size())) return err;
  return fd.Close();
}

std::string ReadWholeFile(const std::string& path, bool* exists) {
  if (exists != nullptr) *exists = false;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  if (exists != nullptr) *exists = true;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t r = vorn_support::RetryOnEintr([&] { return read(fd.get(), buf, sizeof buf); });
    // Drops whatever was read so far, while *exists stays true. A directory ends here: it opens
    // read-only, but reading it fails.
    if (r < 0) return "";
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  return text;
}

int ReplaceByRename(const std::string& path, const std::string& text) {
  // The temporary name is in the same directory, hence normally on the same file system, which
  // rename needs. A reader opening path sees the old content or the new, never a half-written
  // file.
  const std::string tmp = path + ".new";
  if (int err = WriteWholeFile(tmp, text)) return err;
  return rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> entries;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return entries;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(n);
  }
  closedir(d);
  // readdir promises no order, so sorting makes results comparable between runs.
  std::sort(entries.begin(), entries.end());
  return entries;
}

int RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // never follows symbolic links
  // A path that doesn't exist is no error to remove_all, so it gives 0.
  return ec.value();
}

TempDir::TempDir(const std::string& parent) {
  std::string templ = parent + "/vorn-test.XXXXXX";
  // mkdtemp overwrites the six X's in templ itself, so it needs a writable buffer. path_ is set
  // only on success, which keeps the destructor from removing a directory this object didn't make.
  if (mkdtemp(&templ[0]) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

}  // namespace vorn_test
