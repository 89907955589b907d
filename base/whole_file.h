#pragma once
// The one writer of whole files. A file the system replaces whole (settings,
// archives, a state file, a cached entry, a copy) is written to a new name
// beside its own, flushed, given its owner and mode, and renamed over the
// name, and the folder flushed: a reader finds the old file or the new one,
// never a part, also after a crash.
//
// The new name is kCopyPrefix, the file's name (shortened), '.' and six
// random letters, made with O_EXCL, and only this library makes such names.
// While a new file is written its maker holds a lock on it (flock on its
// descriptor), which goes with the process: a sweep (removeLeftovers) takes
// a name only when it can take that lock, so it removes what a kill cut
// short and never what a running process, this one or another sharing the
// folder, is still writing.
//
// Owner and mode. The new file gets those of the regular file it replaces
// (fchown, fchmod: a file of the user's stays the user's when root writes
// it); where the owner or group cannot be given (EPERM, a process that is
// not root replacing another user's file it may write) the file is written
// all the same and notice() says what could not be kept, for the caller to
// say once. A file made at a free name gets the mode asked (through the
// umask) and, when this process may give files away (root) and the folder
// is another user's, the folder's owner and group: what a run as root makes
// in a user's folders is the user's. So does a file of root's own that it
// replaces there (what an older run as root left), its mode kept, and
// notice() says so.
//
// Errors: 0 or the error number, with the system's text in failure().
// Nothing logs.
// Decisions 164 and 165.
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/folder.h"

namespace base {

// How the new files of this library are named: kCopyPrefix, the file's name
// (shortened), '.', six random letters.
// Decisions 161 and 164.
inline constexpr const char* kCopyPrefix = ".~own-copy.";

// Writes all size bytes of data to fd from its offset, going on after an
// interrupted or short write: 0, or the error number (EIO for a write that
// took nothing). written, when given, gets how many bytes went in (a full
// disk may take part of them before it refuses).
int writeAll(int fd, const void* data, size_t size, size_t* written = nullptr);

class WholeFile {
 public:
  enum class Replace {
    kAny,      // whatever is at the name goes (a link or a FIFO itself; a directory stays and fails)
    kNothing,  // only where nothing is at the name: EEXIST when something is
  };

  // Begins the file for name in the folder open as folder (AT_FDCWD, or a
  // name with folders on its way: its last folder is opened as named).
  // mode: the mode of a file made at a free name, through the umask; the new
  // file is its owner's alone until commit.
  WholeFile(int folder, const std::string& name, mode_t mode = 0600);
  // A file not committed is removed; one left by a throw is left as a kill
  // would leave it (for the sweep).
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // 0 once begun (and until a step failed), else the error number.
  int error() const { return error_; }
  const std::string& failure() const { return failure_; }
  // The new file's descriptor (read and write), -1 when it was not made.
  int fd() const { return fd_.get(); }
  // Appends bytes: 0 or the error number.
  int write(std::string_view bytes);
  // Appends what in holds from its start, in chunks, asking stopped before
  // each (true: ECANCELED): 0 or the error number.
  int copyFrom(int in, const std::function<bool()>& stopped = nullptr);
  // Flushes the file, gives it its owner and mode, calls beforeRename when
  // given (a non-zero error number stops it there), renames it over the name
  // and flushes the folder: 0 or the error number. Either way the new name
  // is gone afterwards.
  int commit(Replace replace = Replace::kAny, const std::function<int()>& beforeRename = nullptr);
  // Commits over name in the folder open as folder, another folder of the
  // file system the new file is on (a rename moves it there), as commit
  // does, the owner and mode those of what it replaces there. EXDEV when the
  // folder is on another file system: nothing is done, and the new file
  // stays (fd()) for the caller to copy, removed with the writer.
  int commitAt(int folder, const std::string& name, Replace replace = Replace::kAny,
               const std::function<int()>& beforeRename = nullptr);
  // Commits in place of was, the file at the name when the copy began (a
  // copy of its own): given was's owner and mode, and swapped with what is at
  // the name (renameat2 RENAME_EXCHANGE); what came out is removed when it
  // is was, else swapped back. EAGAIN when the name no longer held was (what
  // took it stays there and the new file is removed). What is left under the
  // new name when the swap cannot be undone (a program renamed its file over
  // the name between the swap and the swap back, or the swap back failed)
  // is not this writer's, and nothing holds its lock: it is renamed to
  // "<stem>-kept-<UTC yyyymmdd-HHMMSS>[-<n>]<extension>" beside the name,
  // where no sweep takes it, and said in notice().
  int commitInPlaceOf(const struct stat& was);
  // What of the replaced file's owner and group could not be kept ("its
  // owner uid 1000 cannot be kept (Operation not permitted): the file is
  // now uid 1001, gid 1000"), that a file of root's own was given to the
  // folder's owner, and another file kept beside it by commitInPlaceOf
  // ("another file that took its name while it was given a copy of its own
  // is kept beside it as \"<name>\""); empty when everything was kept.
  // Callers say it once for the file (firstTime).
  const std::string& notice() const { return notice_; }

 private:
  int fail(int error);
  int finish(int folder, uid_t uid, gid_t gid, mode_t mode, bool keepOwner);
  void drop();
  void keepAside();

  Descriptor folder_;
  std::string name_;
  std::string newName_;
  Descriptor fd_;
  mode_t newMode_ = 0600;
  int error_ = 0;
  std::string failure_;
  std::string notice_;
  int unwinding_ = 0;
};

// Writes data as the whole file at name (WholeFile, Replace::kAny): 0 or
// the error number with its text in failure; notice as WholeFile's.
int writeWholeFileAt(int folder, const std::string& name, std::string_view data, mode_t mode, std::string& failure,
                     std::string* notice = nullptr);

// Renames from to to in the folder unless something is at to already: 0,
// or the error number (EEXIST when taken).
// Decision 177.
int renameWithoutReplacing(int folder, const std::string& from, const std::string& to);

// Whether key is met for the first time in this process (a notice said
// once per file).
bool firstTime(const std::string& key);

// Whether this process may give what it makes to another owner (root).
bool mayGiveAway();
// Gives fd, a file or folder just made in the folder open as folder, the
// folder's owner and group when this process may give them away and the
// folder is another user's; nothing otherwise (errors are passed over: the
// thing is then the process's own, as any other's).
// Decision 182.
void giveFolderOwner(int fd, int folder);
// When this process may give files away (root), fd (a file or folder) is
// its own and the folder open as from is another user's: gives fd from's
// owner and group, and says so in notice ("it was uid 0's, as a run as root
// leaves it: it is given to uid <n>, gid <n>"), for the caller to say once.
// What an older run as root left in a user's folders is the user's again
// once a run as root reaches it. Whether it was given.
// Decision 180.
bool giveBackRootsOwn(int fd, int from, std::string& notice);
// Makes the folder name in parent (mkdirat, mode through the umask) and
// gives it parent's owner as giveFolderOwner does: 0, or the error number
// (EEXIST when something is at the name).
// Decision 182.
int makeFolderAt(int parent, const std::string& name, mode_t mode);

// Removes the new files a kill left in the folder open as folder and in the
// folders below it, depth levels down (0: the folder alone), reached without
// following a link: regular files whose name starts with kCopyPrefix and
// whose lock no process holds. The number removed.
// Decisions 161 and 164.
int removeLeftovers(int folder, int depth);
// Whether name is one of this library's new names.
bool isNewName(const std::string& name);
// Removes name in folder when it is such a leftover (a regular file of a
// new name whose lock no process holds): whether it was removed.
bool removeLeftover(int folder, const std::string& name);

// The name a thing called name is kept aside under when it is found
// damaged: "<stem>-damaged-<UTC yyyymmdd-HHMMSS of when>[-<number>]
// <extension>", number 1 without a suffix.
// Decisions 116 and 164.
std::string damagedName(const std::string& name, std::time_t when, int number);

// Tests: the steps the writer, a copy of one's own, a move together and a holder link take,
// in order.
enum class Step {
  kMakeCopy,      // the new name made (O_EXCL)
  kCopyChunk,     // each chunk of bytes copied into it
  kSyncCopy,      // the new file and its folder flushed
  kRenameCopy,    // the new file renamed over the name (a copy of its own: before the look at the name)
  kExchangeCopy,  // a copy of its own: after the look at the name, just before the swap
  kLink,          // a second link made for a move together
  kRemoveName,    // an old name removed by a move together
  kExchangeBack,  // a copy of its own: a swap that brought out another file, just before the swap back
  kFolderMade,    // a folder made by makeFolderAt, before it is opened and given its owner (the error is not used)
  kMakeHolder,    // a holder link about to be made (holder_link.h)
  kRemoveGone,    // a gone holder link, found still there, just before its removal (the error is not used)
  kAppend,        // bytes appended to a file kept open for appends (a journal), before they are synced
};
// Called before each step with the name the step is about (the file's, or
// the from of a move): a non-zero error number fails the step as the
// system would (ENOSPC: a full disk); a throw stands for a process killed
// there (nothing is cleaned up); it may also change the folder meanwhile.
// An empty function removes it. Process-wide; tests only.
void setFaultForTesting(std::function<int(Step step, const std::string& name)> fault);
// What the test fault says for a step: 0 when none (the library's own use).
int stepFault(Step step, const std::string& name);

}  // namespace base
