#pragma once
// Files of a program's own folders. Anything can be found at such a name,
// left by another program, a restored backup or a user: a link to a file
// elsewhere, a FIFO or a device whose open waits or acts, a second name of
// a file elsewhere that a write would change. So what is there is looked at
// as it is opened, never before: the open follows no link and does not wait
// (O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|O_CLOEXEC are added; O_NONBLOCK is cleared
// again on the descriptor returned), and what it opened is kept only when
// fstat says it is a regular file.
//
// A regular file of several names opened for writing (a backup made with
// hard links leaves every file so) first gets a copy of its own, so the
// other names keep their bytes: the file is read through a new read-only
// descriptor of its own, written to a new name in the same folder that only
// this library makes (kCopyPrefix, O_EXCL), given the file's mode and owner
// (fchmod, fchown: not the umask), flushed with its folder, and renamed over
// the name only while the name still holds the file it copied (device and
// inode compared just before the rename; a few tries). The caller's flags
// are kept on the descriptor returned (O_WRONLY, O_APPEND); O_TRUNC empties
// only the file at the name once it passed every check. When the copy
// cannot be made (a full disk) nothing is written into the shared file: the
// open fails and says so. A copy under way asks the caller's stopped
// between chunks: on a stop the name is left as it was, the copy removed,
// and the open fails at once (ECANCELED).
//
// A copy that a kill cut short stays under its own name: removeLeftovers,
// called at each start on the folders its files lie in, removes such names
// and only them (never "<name>.own", "<name>.tmp" or any other user's name).
//
// Errors: -1 or false with errno set and the cause in failure: "a link"
// (ELOOP), "a directory" (EISDIR), "not a regular file" (EINVAL), "a file of
// <n> links: its own copy cannot be made: <text>", "a file of <n> links:
// its own copy was stopped" (ECANCELED), or the system's text. Nothing logs.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace base {

// How the copies this library makes are named: kCopyPrefix, the file's name
// (shortened), '.', six random letters.
inline constexpr const char* kCopyPrefix = ".~own-copy.";

// Opens name in the folder open as folder (AT_FDCWD for a path; the
// folders on a name's way are opened as named) with open(2)'s flags and
// mode, as said above. stopped, when given, is asked between the chunks of
// a copy (true: the copy ends, ECANCELED). The descriptor, or -1.
int openOwnFileAt(int folder, const std::string& name, int flags, std::string& failure, mode_t mode = 0644,
                  const std::function<bool()>& stopped = nullptr);
// Whether a failure of openOwnFileAt is one of a copy of its own that could
// not be made or was stopped (what is at the name is a regular file, and
// was left as it was), rather than of what is at the name.
bool copyFailed(const std::string& failure);
// Makes a file anew, as a temporary file is made: what is at the name goes
// first (a link, a FIFO or a second name itself, never what it reaches; a
// directory there fails with EISDIR, "a directory"), then the file is made
// with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing put at the name meanwhile is
// taken. Returns and fails as openOwnFileAt.
int makeOwnFileAt(int folder, const std::string& name, int flags, std::string& failure, mode_t mode = 0644);
// Copies a file of one's own to another: from is opened for reading as
// openOwnFileAt opens one; to is made as makeOwnFileAt makes one with
// overwrite, and without it only where nothing is at its name (else
// EEXIST). A copy that fails half way is removed.
bool copyOwnFileAt(int fromFolder, const std::string& from, int toFolder, const std::string& to, bool overwrite,
                   std::string& failure);

// Removes the copies a kill left in the folder open as folder and in the
// folders below it, depth levels down (0: the folder alone), reached
// without following a link: regular files whose name starts with
// kCopyPrefix. The number removed.
int removeLeftovers(int folder, int depth);

// Moves things to other names in the folder open as folder together: each
// (from, to) gets a second link at to (linkat, which never replaces), in the
// order given (companions first, the file last), so that until the last
// link every one is still at its old name; then the old names are removed,
// the last given first. Stopped at any step, every to has what it should or
// every from still has it. What cannot have a second link (a directory; a
// file system without hard links: EPERM, EOPNOTSUPP, EMLINK) is renamed at
// its step, never over anything. A step that fails undoes what was done.
// 0, or the error number (EEXIST when a to is taken); which gets the index
// of the move that failed.
int moveTogether(int folder, const std::vector<std::pair<std::string, std::string>>& moves, size_t* which = nullptr);
// Renames from to to in the folder unless something is at to already: 0,
// or the error number (EEXIST when taken).
int renameWithoutReplacing(int folder, const std::string& from, const std::string& to);

// Tests: the steps a copy of one's own and a move together take, in order.
enum class Step {
  kMakeCopy,    // the copy's name made (O_EXCL)
  kCopyChunk,   // each chunk of bytes written to the copy
  kSyncCopy,    // the copy and its folder flushed
  kRenameCopy,  // the copy renamed over the name (after the look at it)
  kLink,        // a second link made for a move together
  kRemoveName,  // an old name removed by a move together
};
// Called before each step with the name the step is about (the file's, or
// the from of a move): a non-zero error number fails the step as the
// system would (ENOSPC: a full disk); a throw stands for a process killed
// there (nothing is cleaned up); it may also change the folder meanwhile.
// An empty function removes it. Process-wide; tests only.
void setFaultForTesting(std::function<int(Step step, const std::string& name)> fault);

}  // namespace base
