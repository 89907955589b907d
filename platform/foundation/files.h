#pragma once
// The application's home directory with its Documents, Library/Caches and
// Library/Preferences folders, whole-file reads and atomic writes, and the
// keeping aside of a file that cannot be read.
//
// The home directory is the PLATFORM_HOME environment variable when set, else
// a folder of the application's own under the user's home folder (HOME, else
// the one the password database gives the process's user; none without
// either): <user's home>/.local/share/<bundle identifier>, "application" for
// an identifier that is not a plain folder name. The folders on the way
// below the user's home folder are taken as the user's own (holdHomeDirectory
// says why not). The bundle's settings are read without the home, so either
// may be asked for first. Tests point it at a temporary directory with
// ScopedHomeDirectory. The folders are created when first asked for.
// Every folder below the home is reached from the home one name at a time,
// never through a link (FileFolder), and every file through its folder.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Empty when there is none (no PLATFORM_HOME, no HOME, and nothing in the
// password database for the process's user): every folder of it then fails
// to open, and holdHomeDirectory says why.
// Decisions 193 and 218.
std::string homeDirectory();
// Replaces the home directory; an empty path returns to the default.
void setHomeDirectory(const std::string& path);
// Why the home this process holds is lost for the run ("the home directory
// <home> was removed while the application runs", "... was moved away
// while the application runs"), the line said once when it is first found;
// empty while it is the folder at its path (or none is held yet). A write
// in a lost home fails with these words as its cause.
// Decisions 166 and 179.
std::string homeLostCause();
// Whether the home lost for the run was removed (its folder has no name
// left, so nothing in it is found again), not moved away.
// Decisions 198 and 220.
bool homeRemoved();
std::string documentsDirectory();
std::string cachesDirectory();
std::string preferencesDirectory();
// The container that the applications of one group share
// ("group.<bundle identifier>"): <home>/AppGroups/<identifier>, made when
// first asked for and open to its owner only (mode 0700). Nothing for an
// identifier that is not a plain folder name (letters, digits, '.', '-',
// '_') or when the folder cannot be made or opened. A folder whose mode
// cannot be set (another user's: EPERM) is still used for what this process
// may read and write in it, said once per process in an error line
// ("platform: the folder <path> is owned by uid <owner>, mode <mode>: its
// mode cannot be set to 0700 (<cause>); it is used as it is").
// Decision 155.
std::optional<std::string> containerDirectoryForApplicationGroup(const std::string& identifier);

bool fileExists(const std::string& path);
// Makes the folder at path and those above it that are missing (one of the
// home as FileFolder reaches it): whether it is there as a directory;
// errno says why not.
bool createDirectories(const std::string& path);

// The folder of a file, held open to reach the file by its name in it (the
// *at calls), so nothing on the way can change between the calls. A folder
// of the home is reached from the home, held open for the process (taken
// once, never opened by its path again: a home that is no longer the folder
// at its path, removed or moved away while the process runs, is lost for
// the run (homeLostCause), said once at error, "platform: the home
// directory <home> was removed while the application runs: nothing more is
// written in this run, and a home made again at its path is not used; ..."
// or "... was moved away while the application runs: nothing more is
// written in this run, where it went or at its path; ...", and every folder
// of it fails to open with ENOENT from then on), one name at a time without
// following a link: what is at a folder's name and is not a directory of
// its own (a link, a file, a FIFO) is renamed aside
// ("<name>-damaged-<stamp>", the link itself and never what it reaches) and
// a new folder is made at its name, said in one error line ("platform: the
// folder <path> is not a directory of its own (<what>): kept as <new path>;
// a new folder is made at its name"). A folder elsewhere, and the home
// itself, are opened as named. With make, missing folders are made. fd() is
// -1 when the folder cannot be opened, with the error number in error().
// Decisions 152 and 182.
class FileFolder {
 public:
  explicit FileFolder(const std::string& path, bool make = false);
  // The folder opened as named, never reached through the home: for a file
  // of the program's own outside it, read before the home is known.
  struct AsNamed {};
  FileFolder(const std::string& path, AsNamed);
  ~FileFolder();
  FileFolder(const FileFolder&) = delete;
  FileFolder& operator=(const FileFolder&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  // The file's name in the folder, and the folder's path as given.
  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string name_;
  std::string folder_;
};

// Writes the whole file by the one writer of whole files (base::WholeFile):
// a new file in the same folder, written and flushed to the disk, given the
// owner and mode of the file it replaces, then renamed over it, and the
// folder flushed: readers see the old or the new content, never a part,
// also after a crash, and a file of the user's that a run as root rewrites
// stays the user's. A file made anew is readable by its owner only and, in a
// folder of another user's that a run as root writes in, that user's. An
// owner or group that cannot be kept (a process that is not root replacing
// another user's file) is said once per file in an error line ("platform:
// the file <path>: its owner uid <n> cannot be kept (<cause>): the file is
// now uid <n>, gid <n>"). False on any failure (the old file then stays as
// it was), with its cause in *failure when given.
// Decisions 139, 164 and 165.
bool writeFileAtomically(const std::string& path, std::string_view data, std::string* failure = nullptr);
// The same with what the file open as from holds, from its start; the
// missing folders on path's way are made.
bool copyFileAtomically(int from, const std::string& path, std::string* failure = nullptr);

// Writes all of data to fd, going on after an interrupted or short write
// (base::writeAll, the one such loop): 0, or the error number.
int writeAll(int fd, std::string_view data);

// What a read found at a path: the whole file, nothing there, something
// there that is not a file that can be read (damage), or a failure that
// passes and tells nothing about the file, with the cause.
// Decisions 138 and 155.
struct FileRead {
  enum class Outcome {
    kRead,
    kMissing,
    // What is there is no file that can be read whole: a directory, a FIFO,
    // a socket, a loop of links, a file of this process's own user whose
    // mode refuses its owner reading (an open refused with EACCES or EPERM,
    // and the owner's permission bits without read) or one larger than the
    // bound.
    kDamaged,
    // The open or read failed for a cause of the moment (descriptors or
    // memory ran out, an interrupted call, an input/output error, a folder
    // on the way missing, a refusal the file's mode does not explain): the
    // file may be whole. It is left as it is.
    kPassingError,
    // The open was refused (EACCES or EPERM) and the file belongs to
    // another user (its owner is not this process's effective user), such
    // as a file a run under another user made: no damage. It is left as it
    // is, not read and never written over, until its owner gives it back.
    kNotOurs,
  };
  Outcome outcome = Outcome::kMissing;
  std::string data;
  std::string failure;
  // kDamaged, kPassingError and kNotOurs: the error number of the open or
  // read that failed; 0 when what is there is not a regular file or is
  // larger than the bound.
  int errorNumber = 0;

  bool read() const { return outcome == Outcome::kRead; }
  bool missing() const { return outcome == Outcome::kMissing; }
  bool damaged() const { return outcome == Outcome::kDamaged; }
  bool passingError() const { return outcome == Outcome::kPassingError; }
  bool notOurs() const { return outcome == Outcome::kNotOurs; }
  // "cannot be read (<failure>)", for a line about a file that failed;
  // "is owned by uid <owner>, mode <mode in octal>" for another user's.
  std::string unreadable() const;
};
// Only a regular file is read; what is at the path is looked at as it is
// opened (without blocking on a FIFO), so nothing can be swapped in between.
// Decisions 116 and 138.
FileRead readFileReporting(const std::string& path, size_t maxBytes = 64u << 20);
// The same for a file of the program's own outside the home (the bundle's
// settings): its folder is opened as named (FileFolder::AsNamed), so the
// read needs no home, which is itself named by those settings.
// Decision 193.
FileRead readFileAsNamed(const std::string& path, size_t maxBytes = 64u << 20);
// What a read would find at the path, without reading it, for files another
// library opens by path (a database): opened without following a link and
// without blocking, and looked at (fstat): kRead (with no data) for a
// regular file that opens for reading (of any number of links), kMissing,
// kDamaged for anything else ("a link, which is not followed", a directory,
// a FIFO, a socket, no read access by its mode), kNotOurs or
// kPassingError.
// Decisions 140 and 151.
FileRead inspectFile(const std::string& path);
// Opens a file that the caller writes in place (a database and its
// journals, the play logs; open(2)'s flags and mode, O_CREAT allowed):
// reached through its FileFolder and opened there as base::openOwnFileAt
// opens a file of one's own (no link followed, no FIFO waited for, a
// regular file only; a file of several links opened for writing first gets
// a copy of its own, so the other names keep their bytes; the caller's
// flags kept, O_TRUNC only after the checks), else -1 and what was found in
// *found, as inspectFile says (kMissing when nothing is there to open). A
// copy of its own that cannot be made (a full disk) is a passing error:
// nothing is written into the shared file. The descriptor (blocking, closed
// on exec) is the file at the name, of one link when written.
// Decisions 151, 161 and 180.
int openOwnFile(const std::string& path, int flags, unsigned mode, FileRead* found);
// The whole file; nothing when it is missing, unreadable or larger than
// maxBytes.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

// Moves what is at path (a damaged or unreadable file, a directory where a
// file belongs) aside to "<name>-damaged-<UTC yyyymmdd-HHMMSS><extension>"
// in the same folder, numbered "-2", "-3"... when taken, so a new file can be
// made at path while the old bytes stay as they were. The new path, or
// nothing with the cause in *failure (the thing then stays at path).
// Companions named path + a suffix (a database's "-journal") move with it
// to the new path + the same suffix, so they stay together; when one
// cannot move, all go back and nothing is kept aside. They leave together
// (base::moveTogether): each gets a second link at its new name, the
// companions first, then the thing at path; then the old names go, path's
// first. Stopped at any step, wherever the file is its companions are beside
// it, and no companion is left alone at path's names but as a second name of
// one kept aside (what cannot have a second link, a directory, is renamed).
// Decisions 116 and 153.
std::optional<std::string> keepFileAside(const std::string& path, std::string* failure = nullptr,
                                         const std::vector<std::string>& companionSuffixes = {});
// What becomes of a file that is there and was not read whole: `found`
// failed, or it read and its bytes do not hold what they should. Said in one
// error line starting with head (which names the file and what is wrong):
// - damage is kept aside (keepFileAside), "<head>kept as <new path>;
//   <kept>". When `whole` is given (what could be read of it, in the file's
//   form), it takes the damaged file's place in one step: it is written to a
//   new file and flushed, the damaged file gets a second link at the name
//   aside (never over anything), and the new file is renamed over the name,
//   so the name holds the damaged file or the whole part at every moment, on
//   a full disk and at a crash at any step. When that cannot be done:
//   "<head>not kept aside (<cause>), so nothing is written over it; <held>";
// - a passing error leaves the file as it is: "<head>left as it is, so
//   nothing is written over it in this run";
// - another user's file is left as it is: "<head>not read in this run and
//   nothing is written over it; give it back with chown <uid> <path>" (the
//   uid this process runs as), said once per process for its path.
// Empty when the name is free for the caller's writes; else why nothing may
// be written at it in this process, for the caller's lines ("... is not
// written: <why>").
// Decisions 138, 139 and 155.
std::string settleFileNotReadWhole(const std::string& path, const FileRead& found, const std::string& head,
                                   const std::string& kept, const std::string& held,
                                   const std::string* whole = nullptr);

// Holding the home directory for one process: two processes on one home
// would write over each other's files and store rows. The hold is a lock on
// the home itself (base::lockFolder on the home held), which no name removed
// and no file opened or closed lets go; "<home>/application.lock" is opened
// (made when missing, mode 0600) as a file of its own: a look that the home
// can be written, and a name that tells a person what holds it; and once no
// other process holds the home, the copies of files of its own that a kill
// left in the home are removed (base::removeLeftovers: those whose writer's
// lock no process holds). The descriptors stay open until the process
// ends, which frees the lock. The home is made when missing. Call it before
// anything in the home is read or written; a second call for the same home
// in one process finds it held.
// The guard is kept by what the home's file system allows: one that takes
// no lock on a folder (fileSystemTakesNoLock: a network disk whose lock
// service is not running) is held by a lock on the lock file (an open file
// description's, F_OFD_SETLK), and where that is refused too, by the holder
// link "<home>/application.holder" (base/holder_link.h: made by one
// exclusive create, naming this host and process; a second process on this
// host is kept out by the host's guard as well). A link left by a kill is
// taken over by the next start on this host (its process ended, or its pid
// is another process's since, or it names an earlier boot); one of another
// host is never taken for left: the refusal names that host and process and
// how to clear it. The process that made the link removes it when it ends
// (exit). A process that holds a lock still looks at the link: one that a
// copy without a lock holds keeps it out too, and one left by a kill is
// removed. Where the link cannot be made either (a full disk, a file system
// without links), the home is held with only the host's guard, said in the
// notice. Without the lock on the folder nothing is swept (the sweep could
// not take a leftover's lock there either). A home on a read-only file system is held
// without its lock file (it cannot be made), said in the notice. What the
// home holds is read and shown either way (the object store as it is, every
// save refused in words).
struct HomeHold {
  enum class Outcome {
    kHeld,
    // Another process holds the lock, or the holder link names another
    // process that runs or another host's (failure names it and, for
    // another host's, how to clear the link).
    kHeldByAnother,
    // There is no home (no HOME and nothing in the password database), the
    // home cannot be made, is not a directory or cannot be locked (its cause
    // said: descriptors run out, for one), or its lock file cannot be opened
    // or is not a regular file, or what is at the name of its holder link
    // is not one (left as it is) or cannot be read. Or, for the default home, a folder on the way
    // below the user's home folder (".local", "share", the application's) is
    // not the user's own (a folder of another user's, one every user may
    // write in, root's that a group other than the user's private group may
    // write in, a link another user owns, or one of the user's or root's that
    // reaches any such folder, nothing, or what is not a folder). Nothing is
    // made in it; the failure says whose it is and what the user can do that
    // changes nothing of another user's or of a shared disk. Missing ones
    // are made with mode 0700. The user's home folder itself is never made.
    kFailed,
  };
  Outcome outcome = Outcome::kFailed;
  // For the two refusals, a line naming the home and the cause.
  std::string failure;
  // Held: what the run must be told of the hold, for an error line; empty
  // when the home is held as it should be. "the home directory <home> is on
  // a read-only file system (...): ...", "... is on a file system that
  // takes no lock (...), ... and its holder link <path> cannot be made
  // there (...): a second copy of the application started on this home
  // from another host is not kept out, ...".
  std::string notice;

  bool held() const { return outcome == Outcome::kHeld; }
};
HomeHold holdHomeDirectory();
inline constexpr const char* kHomeLockFileName = "application.lock";
inline constexpr const char* kHomeHolderLinkName = "application.holder";
// What the user can do about a home on a disk that takes no writes, or
// that takes no lock: the end of the words that say so.
inline constexpr const char* kHomeOnAWritableDisk =
    "mount that disk for writing, or move the home to a disk that takes writes (or set PLATFORM_HOME to a folder "
    "on one), and start the application again";
inline constexpr const char* kHomeOnADiskWithLocks =
    "mount that disk with its locks working, or move the home to a local disk (or set PLATFORM_HOME to a folder "
    "on one), and start the application again";
// What the user can do about a home another copy of the application holds
// on this host: the end of the words of the refusal (decision 374).
inline constexpr const char* kQuitTheOtherCopy = "quit that copy of the application and start again";
// Whether a lock's error number says that the file system takes no lock at
// all (ENOLCK: a network disk whose lock service is not running; EOPNOTSUPP,
// ENOSYS: one without locks), not that another process holds one: the one
// rule for the home's hold and the object store.
// Decision 272.
bool fileSystemTakesNoLock(int error);

// Tests: makes readFileReporting, inspectFile and openOwnFile (kRead: as
// their open; kOpenToWrite: as their open, only when it asks for writing,
// as a file this process may read and not write refuses it),
// writeFileAtomically and the write of a whole part in
// settleFileNotReadWhole (kWrite: as their writes, as a full disk would; also
// the opening of the home's lock file in holdHomeDirectory, the making of
// its holder link (as a file system without links) and the folder
// made in place of what was kept aside from a folder's name) or keepFileAside
// and the second link of settleFileNotReadWhole (kKeepAside: as their rename
// or link; keepFileAside calls it before each of its links and removals
// too; the making of a copy of its own in openOwnFile is a kWrite) fail with the error number the function returns for a path; 0
// lets the operation go on, and an empty function ends it. It stands in for
// what a test run as root cannot make (a file without read access, a folder
// where nothing can be renamed) or should not (a full disk, descriptors run
// out); being called at each step, it also lets a test look at the disk
// between the steps. kSetMode: the setting of a folder's mode in
// containerDirectoryForApplicationGroup (as on a folder of another user).
// kLock: a lock taken on the file at the path: the home's hold (the home's
// own path, then its lock file's) and the object store's locks on its files
// (the store file's path and its log index's), as a file system that takes
// no lock refuses it (ENOLCK).
enum class FileOperation { kRead, kWrite, kKeepAside, kOpenToWrite, kSetMode, kLock };
void setFileFaultForTesting(std::function<int(const std::string& path, FileOperation operation)> fault);
// The error number that fault gives for an operation on a path, 0 when
// none: for files another library reads and writes itself (the object
// store's database and journals).
int fileFaultForTesting(const std::string& path, FileOperation operation);
// The same for a file known by what path() gives, asked only while a fault
// is set (a path that costs a look to find: a descriptor's).
int fileFaultForTesting(const std::function<std::string()>& path, FileOperation operation);

class ScopedHomeDirectory {
 public:
  explicit ScopedHomeDirectory(const std::string& path) { setHomeDirectory(path); }
  ~ScopedHomeDirectory() { setHomeDirectory(""); }
  ScopedHomeDirectory(const ScopedHomeDirectory&) = delete;
  ScopedHomeDirectory& operator=(const ScopedHomeDirectory&) = delete;
};

}  // namespace platform
