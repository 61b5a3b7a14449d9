// Whole-file helpers and temporary directories for tests, benchmarks and
// fuzz targets. No GoogleTest: callers report failures their own way.
//
// Thread-safety: none beyond the file system's.
#ifndef VORN_TESTS_TESTKIT_FILES_H_
#define VORN_TESTS_TESTKIT_FILES_H_

#include <string>
#include <vector>

namespace vorn_test {

// Replaces the content of `path` (creating it, mode 0644 less the umask)
// with `text`. 0, or the errno of the failure.
int WriteWholeFile(const std::string& path, const std::string& text);
// The content of `path`; "" for a file that cannot be opened (or read),
// with *exists (when given) telling whether it could be opened.
std::string ReadWholeFile(const std::string& path, bool* exists = nullptr);

// Replaces `path` by a rename of `path` + ".new" holding `text`, so that
// each version is a new inode, as the synchronisation service writes it.
// 0, or the errno of the failure.
int ReplaceByRename(const std::string& path, const std::string& text);

// The names in directory `dir` but "." and "..", sorted; empty when it
// cannot be read.
std::vector<std::string> DirEntries(const std::string& dir);

// A new directory (mkdtemp under `parent`, /tmp by default) removed with
// everything in it when the owner goes. path() is "" when it could not be
// made.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes `path` and, for a directory, everything in it, without following
// symbolic links. 0, or the errno of the first failure.
int RemoveTree(const std::string& path);

}  // namespace vorn_test

#endif  // VORN_TESTS_TESTKIT_FILES_H_
