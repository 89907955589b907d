#pragma once
// Files of a program's own folders. Anything can be found at such a name,
// left by another program, a restored backup or a user: a link to a file
// elsewhere, a FIFO or a device whose open waits or acts, a second name of
// a file elsewhere that a write would change. So what is there is looked at
// as it is opened, never before: the open follows no link and does not wait
// (O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|O_CLOEXEC are added; O_NONBLOCK is cleared
// again on the descriptor returned), and what it opened is kept only when
// fstat says it is a regular file. A file it makes (O_CREAT) in another
// user's folder is given that folder's owner when this process may give it
// (root), as the whole-file writer gives its new files (whole_file.h).
//
// A regular file of several names opened for writing (a backup made with
// hard links leaves every file so) first gets a copy of its own, so the
// other names keep their bytes: the file is read through a new read-only
// descriptor of its own and copied by the whole-file writer to a new name
// beside it (base::WholeFile: locked while it is made, given the file's
// mode and owner, flushed), which is swapped with the name only while the
// name holds the file it copied: a look just before, then the exchange
// (renameat2 RENAME_EXCHANGE) shows what it replaced, and what is not the
// file copied goes back to the name (a few tries); another program's file
// that a swap which cannot be undone leaves under the copy's name is kept
// beside the name under a name of its own, never swept, and said in the
// notice (WholeFile::commitInPlaceOf). The caller's flags are
// kept on the descriptor returned (O_WRONLY, O_APPEND); O_TRUNC empties only
// the file at the name once it passed every check. When the copy cannot be
// made (a full disk) nothing is written into the shared file: the open fails
// and says so. A copy under way asks the caller's stopped between chunks: on
// a stop the name is left as it was, the copy removed, and the open fails at
// once (ECANCELED).
//
// A copy that a kill cut short stays under its own name: removeLeftovers,
// called at each start on the folders its files lie in, removes such names
// and only them (never "<name>.own", "<name>.tmp" or any other user's name).
//
// Errors: -1 or false with errno set and the cause in failure: "a link"
// (ELOOP), "a directory" (EISDIR), "not a regular file" (EINVAL), "a file of
// <n> links: its own copy cannot be made: <text>", "a file of <n> links: its
// own copy was stopped" (ECANCELED), or the system's text. What is at the
// name is told by the error number alone: ENOENT nothing, ELOOP, EISDIR and
// EINVAL what is there; a copy that could not be made never gives one of
// those (its own such errors read as EIO). Nothing logs.
// Decisions 143, 161, 164 and 185.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/whole_file.h"

namespace base {

// Opens name in the folder open as folder (AT_FDCWD for a path; the
// folders on a name's way are opened as named) with open(2)'s flags and
// mode, as said above. stopped, when given, is asked between the chunks of
// a copy (true: the copy ends, ECANCELED). notice, when given, gets what of
// the file's owner and group its copy of its own could not keep and what
// of another's it kept beside the name (WholeFile::notice), for the caller
// to say once; empty otherwise. The
// descriptor, or -1.
// Decisions 110, 143 and 161.
int openOwnFileAt(int folder, const std::string& name, int flags, std::string& failure, mode_t mode = 0644,
                  const std::function<bool()>& stopped = nullptr, std::string* notice = nullptr);
// Makes a file anew, as a temporary file is made: what is at the name goes
// first (a link, a FIFO or a second name itself, never what it reaches; a
// directory there fails with EISDIR, "a directory"), then the file is made
// with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing put at the name meanwhile is
// taken. Returns and fails as openOwnFileAt.
int makeOwnFileAt(int folder, const std::string& name, int flags, std::string& failure, mode_t mode = 0644);
// Copies a file of one's own to another: from is opened for reading as
// openOwnFileAt opens one; to is written by the whole-file writer (a new
// name beside it, flushed, renamed), over what is at its name with
// overwrite (a link or a FIFO itself; a directory stays and fails), else
// only where nothing is (EEXIST). Nothing is at to unless the whole copy is.
// Decision 134.
bool copyOwnFileAt(int fromFolder, const std::string& from, int toFolder, const std::string& to, bool overwrite,
                   std::string& failure);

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
// Decision 153.
int moveTogether(int folder, const std::vector<std::pair<std::string, std::string>>& moves, size_t* which = nullptr);

}  // namespace base
