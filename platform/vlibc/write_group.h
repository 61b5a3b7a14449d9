// Write groups: the writes that one holder of the registry semaphore makes
// to one file become one durable whole-file replacement.
//
// A thread that holds a semaphore lock (VLIBCSemLock) opens a group on a
// path with VLIBCFileGroupBegin. From then on, its writes to that path
// (set, add, modify) are applied to a version of the file that the group
// holds in memory: the first write reads the file itself once (as every
// write does, ReadForWrite) and takes its parsed form, checked once; each
// write then finds its section through that parse's index and edits only
// that section's lines, kept as a text of their own. Nothing reaches the
// file until VLIBCFileGroupCommit, which writes the held version as one
// atomic replacement (atomic_file.h): a crash at any moment leaves either
// every write of the group or none. VLIBCSemUnlock (and VLIBCSemClose of a
// held lock) commits a group still open on the calling thread before it
// releases the semaphore, so a group never outlives its lock.
//
// The group committed last in the process stays. When the next group
// (of any thread) is on the same path and the file's stat (device, inode,
// size, modification and status-change times) is still the one of the file
// that commit put in place, the new group goes on from the committed
// group's held version: a run of groups (one per id of a delete) reads,
// checks and parses the file once, not once per group, and each commit
// writes the run's version so far. The run ends at the first section-file
// call outside a group, of any thread (or at a group that cannot go on):
// the version last written is then cached parsed, derived from the groups'
// parse, so that that reader and the next do not parse it again. The
// derivation is thus not part of the group's hold, nor of the call that
// made the run.
//
// The new text is the one that the same writes, made one by one, would have
// left: the planners are the same, each applied to its section's lines, and
// a section added after a last line without "\n" gives that line one.
//
// The holder sees its own pending writes: its section reads and
// enumerations of the path read the held version while the group has
// changed it. No other thread does: theirs read the file, and the parsed-file
// cache never holds an uncommitted version (the group's texts are its own).
//
// Why the group belongs to the calling thread and is opened explicitly: the
// writes keep their signatures (path-based, no handle to thread through),
// the holder of the semaphore is one thread by the module's rules, and a
// caller that opens no group gets each write durable on return as before.
// The commit has a result of its own that the caller reads, which an unlock
// (whose result callers do not read) could not give.
//
// The file's identity (device, inode, size and modification time) when the
// group read it (or when the group it goes on from wrote it) is checked
// right before the replacement: a writer that changed or replaced the file
// meanwhile without the semaphore fails the commit with -ESTALE, and its
// change stays; one that did so between two groups of a run ends the run,
// and the next group reads the file with that change. (A rewrite in place
// of the same size within one tick of the file system's clock, or a change
// between that check and the rename, still goes unseen: only the semaphore
// closes those.)
//
// Thread-safety: an open group belongs to its thread; groups of different
// threads (of different files) are independent. The run is handed between
// threads under a mutex. Commits are serialised with the single writes of
// this process.
#ifndef VORN_PLATFORM_VLIBC_WRITE_GROUP_H_
#define VORN_PLATFORM_VLIBC_WRITE_GROUP_H_

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/vlibc.h"
#include "platform/vlibc/section_edit.h"
#include "platform/vlibc/section_scan.h"

namespace vlibc {

class WriteGroup;

// Plans the edits of one write on its section; see Rewrite in
// section_file.cpp. `text` holds the section's lines when `section.found`.
using WritePlan =
    std::function<int(std::string_view text, const ScannedSection& section, std::vector<Edit>*)>;

// The calling thread's open group when it was opened for exactly `path`.
// Called outside a group, it ends the run of groups.
WriteGroup* GroupFor(const char* path);
// Applies one write to the group's held version. Results as for the write.
int GroupApply(WriteGroup* group, std::string_view section, const WritePlan& plan);
// True when the group holds changes not yet in the file.
bool GroupChanged(const WriteGroup* group);
// Section reads and enumerations of a changed group's held version.
int GroupGetSection(WriteGroup* group, std::string_view section, VLIBC_SZHASH* hash);
int GroupEnumSections(WriteGroup* group, VLIBC_SZLIST** list);

// Commits the calling thread's open group, if any (0 when none).
int CommitThreadGroup();
// Ends the run of groups (see above): caches the version that the last
// successful commit wrote, parsed from the group's own parse (not from the
// new bytes), when the file is still that version.
void CacheCommittedGroup();

// The semaphore's record of the locks that the calling thread holds.
void NoteThreadLocks(int delta);

// Test hook: while disabled, VLIBCFileGroupBegin opens no group (-ENOTSUP),
// so that every write is a replacement of its own, as before groups were;
// benchmarks compare the two.
void SetWriteGroupsForTest(bool enabled);

// The mutex that serialises this process's replacements of section files.
std::mutex& FileWriteMutex();
// Logs that a replacement is in place although its directory's flush failed.
void LogReplacedButNotFlushed(const char* path, int rc);

}  // namespace vlibc

#endif  // VORN_PLATFORM_VLIBC_WRITE_GROUP_H_
