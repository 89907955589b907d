#pragma once
// Folders held open. A folder is opened once and held as a descriptor; what
// is in it is reached from that descriptor with the *at() calls, never by
// its path's text again, so a folder moved aside, replaced or re-pointed
// through a link after it was taken changes nothing its holder does. The
// path is kept for messages only.
//
// Folders a program makes are its own, and anything can be left at their
// names (a link to a folder elsewhere, a file, a FIFO): they are opened one
// name at a time with O_DIRECTORY|O_NOFOLLOW, and a name that is not a
// directory of its own fails the open.
//
// Errors: a function that fails returns -1 or false with errno set to the
// cause and, where it takes one, a sentence naming what failed in failure
// ("\"<path>\" cannot be made: No space left on device"). Nothing logs.
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <utility>

namespace base {

// Keeps the thread's error number across cleanup calls that may change it
// (close, unlink): set at its making, put back at its end.
class ErrorKept {
 public:
  ErrorKept() : saved_(errno) {}
  ~ErrorKept() { errno = saved_; }
  ErrorKept(const ErrorKept&) = delete;
  ErrorKept& operator=(const ErrorKept&) = delete;

 private:
  int saved_;
};

// A descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A folder taken once: its descriptor and the path it was taken by.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(Descriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Opens path as named (a link on it is the user's choice and is
  // followed); with make, a missing folder is made (mode) with every
  // missing folder above it, one name at a time from the folder held above
  // it: each folder made is given that folder's owner (makeFolderAt) and
  // opened without following a link, and no name on the way is looked up
  // by the path's text after a folder is made. An empty folder (fd() -1)
  // with errno set and failure "\"<path>\": <text>" when it cannot be
  // opened or made.
  static HeldFolder open(const std::string& path, bool make, mode_t mode, std::string& failure);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool held() const { return fd_.get() >= 0; }

 private:
  Descriptor fd_;
  std::string path_;
};

// Opens the folder below (names joined by '/'; empty names and "." are
// skipped, ".." is refused with EPERM) inside the folder open as parent, one
// name at a time with O_DIRECTORY|O_NOFOLLOW, and makes a missing one (mode)
// when make; shown names parent in the causes. The descriptor, or -1 with
// errno set and the cause in failure: "\"<shown>/<names>\" is not a
// directory of its own" (ELOOP, ENOTDIR), "\"...\" cannot be made: <text>"
// (said after mkdirat failed, with its error), "\"...\": <text>".
// Decisions 130, 161 and 182.
int openFolderAt(int parent, const std::string& shown, const std::string& below, bool make, mode_t mode,
                 std::string& failure);
// Whether an error number of openFolderAt says that a name on the way is
// not a directory of its own.
bool notOwnFolder(int error);
// Removes everything inside the folder open as folder without following a
// link (a link is removed itself; folders below are opened with O_NOFOLLOW).
// Takes the descriptor over. false with errno set.
bool removeContents(int folder);
// Removes the folder below inside parent with everything in it, reaching
// the folder above it as openFolderAt does and holding it: the folder is
// opened, emptied and removed by its name there. true when it is gone or
// was never there; else false with errno set and the cause in failure.
bool removeFolderAt(int parent, const std::string& shown, const std::string& below, std::string& failure);

// One holder per folder: an exclusive lock (flock LOCK_EX|LOCK_NB) on a
// descriptor of its own of the folder open as folder. The lock belongs to
// that open descriptor, so no name removed and no other file opened or
// closed in the process lets it go; it goes with the descriptor returned.
// -1 with errno set when it cannot be taken: EWOULDBLOCK when another holds
// it, and nothing else means that (a descriptor limit is EMFILE).
// Decisions 142, 159 and 161.
int lockFolder(int folder);

}  // namespace base
