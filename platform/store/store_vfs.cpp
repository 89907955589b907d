#include "platform/store/store_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/foundation/files.h"
#include "platform/store/persistent_store_coordinator.h"

namespace platform::store_detail {
namespace {

// A file of the store: its name and SQLite's own file, which follows in the
// same allocation.
struct StoreFile {
  sqlite3_file base;
  const char* path;  // valid until xClose, as SQLite promises; null for temporary files
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

StoreFile* storeFile(sqlite3_file* file) { return reinterpret_cast<StoreFile*>(file); }
sqlite3_file* realFile(sqlite3_file* file) { return storeFile(file)->real(); }
sqlite3_vfs* realVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The error number of the last write to a store's file or journal that
// failed on this thread (takeFailedWrite).
thread_local int writeFailedSince = 0;

int storeWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (const char* path = storeFile(file)->path) {
    if (const int fault = fileFaultForTesting(path, FileOperation::kWrite); fault != 0) {
      writeFailedSince = fault;
      return fault == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    }
  }
  sqlite3_file* real = realFile(file);
  errno = 0;
  const int rc = real->pMethods->xWrite(real, data, amount, offset);
  if (rc != SQLITE_OK && errno != 0) writeFailedSince = errno;
  return rc;
}

int storeClose(sqlite3_file* file) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xClose(real);
}
// The tests' fault for reads (setStoreReadFaultForTesting); asked only
// while one is set.
struct ReadFault {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::function<int(const std::string&, int64_t)> fault;
};
ReadFault& readFault() {
  static auto* fault = new ReadFault();
  return *fault;
}

int readFaultFor(const char* path, sqlite3_int64 offset) {
  ReadFault& read = readFault();
  if (!path || !read.set.load()) return 0;
  std::function<int(const std::string&, int64_t)> fault;
  {
    std::lock_guard<std::mutex> lock(read.mutex);
    fault = read.fault;
  }
  return fault ? fault(path, offset) : 0;
}

int storeRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  int rc = SQLITE_OK;
  if (const int fault = readFaultFor(storeFile(file)->path, offset); fault != 0) {
    // As SQLite's own layer answers the system's read failing so.
    rc = fault == EIO || fault == ENXIO || fault == ERANGE ? SQLITE_IOERR_CORRUPTFS : SQLITE_IOERR_READ;
  } else {
    sqlite3_file* real = realFile(file);
    rc = real->pMethods->xRead(real, data, amount, offset);
  }
  // A read the system failed (EIO: a disk's bad read) is an I/O error, a
  // passing cause (isDamage), never damage: SQLite's own layer answers it
  // as SQLITE_IOERR_CORRUPTFS, which SQLite then says as a malformed file.
  return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
}
int storeTruncate(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xTruncate(real, size);
}
int storeSync(sqlite3_file* file, int flags) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xSync(real, flags);
}
int storeFileSize(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xFileSize(real, size);
}
// The error number of the last lock of a store's file that its file system
// refused on this thread (fileSystemTakesNoLock), as the system call met
// it: SQLite takes it for another program's lock and would wait.
thread_local int lockRefusedNow = 0;
thread_local int lockRefusedSince = 0;

// A lock step of SQLite on a store's file: one that failed because its file
// system takes no lock fails as an I/O error of the lock, never as a file
// another program holds (which SQLite waits for), and is kept for
// takeRefusedLock.
template <typename Step>
int lockStep(Step step) {
  lockRefusedNow = 0;
  const int rc = step();
  const int refused = std::exchange(lockRefusedNow, 0);
  if (rc == SQLITE_OK || refused == 0) return rc;
  lockRefusedSince = refused;
  return SQLITE_IOERR_LOCK;
}

int storeLock(sqlite3_file* file, int level) {
  sqlite3_file* real = realFile(file);
  return lockStep([&] { return real->pMethods->xLock(real, level); });
}
int storeUnlock(sqlite3_file* file, int level) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xUnlock(real, level);
}
int storeCheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* real = realFile(file);
  return lockStep([&] { return real->pMethods->xCheckReservedLock(real, out); });
}
int storeFileControl(sqlite3_file* file, int op, void* argument) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xFileControl(real, op, argument);
}
int storeSectorSize(sqlite3_file* file) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xSectorSize(real);
}
int storeDeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xDeviceCharacteristics(real);
}
int storeShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = realFile(file);
  return lockStep([&] { return real->pMethods->xShmMap(real, page, size, extend, out); });
}
int storeShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = realFile(file);
  return lockStep([&] { return real->pMethods->xShmLock(real, offset, n, flags); });
}
void storeShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = realFile(file);
  real->pMethods->xShmBarrier(real);
}
int storeShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xShmUnmap(real, deleteFlag);
}
int storeFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xFetch(real, offset, amount, out);
}
int storeUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xUnfetch(real, offset, p);
}

// The methods of a store file, of the version SQLite's own file gave.
const sqlite3_io_methods* storeMethods(int version) {
  static const sqlite3_io_methods methods[3] = {
      {1, storeClose, storeRead, storeWrite, storeTruncate, storeSync, storeFileSize, storeLock, storeUnlock,
       storeCheckReservedLock, storeFileControl, storeSectorSize, storeDeviceCharacteristics, nullptr, nullptr,
       nullptr, nullptr, nullptr, nullptr},
      {2, storeClose, storeRead, storeWrite, storeTruncate, storeSync, storeFileSize, storeLock, storeUnlock,
       storeCheckReservedLock, storeFileControl, storeSectorSize, storeDeviceCharacteristics, storeShmMap,
       storeShmLock, storeShmBarrier, storeShmUnmap, nullptr, nullptr},
      {3, storeClose, storeRead, storeWrite, storeTruncate, storeSync, storeFileSize, storeLock, storeUnlock,
       storeCheckReservedLock, storeFileControl, storeSectorSize, storeDeviceCharacteristics, storeShmMap,
       storeShmLock, storeShmBarrier, storeShmUnmap, storeFetch, storeUnfetch},
  };
  return &methods[version < 1 ? 0 : (version > 3 ? 2 : version - 1)];
}

// SQLite's own open(2), and the name of the store file being opened on
// this thread by storeOpen: SQLite's own file system layer opens it through
// storeSystemOpen, which opens it by the store's rule, so the descriptor
// SQLite keeps is the one looked at.
using SystemOpen = int (*)(const char*, int, int);
SystemOpen realSystemOpen = nullptr;
thread_local const char* openingStoreFile = nullptr;
// Why the last open of a store file for writing on this thread was refused.
thread_local std::string refusedWriteOpen;
// The error number of the last open of a journal, log or index for writing
// that failed on this thread.
thread_local int refusedCompanionOpen = 0;

// The store files opened through this layer: their write-ahead log's index
// ("-shm"), which SQLite opens by its own path when it maps it, is opened
// by the store's rule too.
std::mutex ruledMutex;
std::set<std::string>& ruledStores() {
  static auto* stores = new std::set<std::string>();
  return *stores;
}

bool isIndexOfRuledStore(const char* path) {
  const std::string name(path);
  const std::string suffix = "-shm";
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(ruledMutex);
  return ruledStores().count(name.substr(0, name.size() - suffix.size())) > 0;
}

bool isJournal(const char* path) {
  const std::string name(path);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return true;
  }
  return false;
}

// SQLite's own fcntl(2), through which it takes and looks at its locks.
using SystemFcntl = int (*)(int, int, ...);
SystemFcntl realSystemFcntl = nullptr;
// SQLite's own close(2).
using SystemClose = int (*)(int);
SystemClose realSystemClose = nullptr;

// The descriptors storeSystemOpen opened by the store's rule, until SQLite
// closes them: SQLite's system calls are replaced for every connection of
// the process, and only these descriptors' locks are the store's.
std::mutex descriptorsMutex;
std::set<int>& storeDescriptors() {
  static auto* descriptors = new std::set<int>();
  return *descriptors;
}

bool isStoreDescriptor(int fd) {
  std::lock_guard<std::mutex> lock(descriptorsMutex);
  return storeDescriptors().count(fd) > 0;
}

int storeSystemClose(int fd) {
  {
    std::lock_guard<std::mutex> lock(descriptorsMutex);
    storeDescriptors().erase(fd);
  }
  return realSystemClose(fd);
}

bool isLockCommand(int command) {
  return command == F_GETLK || command == F_SETLK || command == F_SETLKW || command == F_OFD_GETLK ||
         command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

// The file a descriptor has open, as the system names it: for the test
// faults alone.
std::string pathOfDescriptor(int fd) {
  char text[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), text, sizeof text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// SQLite's fcntl for every connection of the process: a lock of a store's
// file (isStoreDescriptor) that the file system refuses to take at all is
// noted for the lock step that asked for it (lockStep), and the test faults
// of kLock apply to the file's path; any other descriptor's call goes
// through as it is.
int storeSystemFcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  int rc = 0;
  const bool storeLock = isLockCommand(command) && isStoreDescriptor(fd);
  if (isLockCommand(command) && !storeLock) {
    rc = realSystemFcntl(fd, command, va_arg(arguments, struct flock*));
  } else if (storeLock) {
    auto* lock = va_arg(arguments, struct flock*);
    const int fault = fileFaultForTesting([fd] { return pathOfDescriptor(fd); }, FileOperation::kLock);
    rc = fault != 0 ? (errno = fault, -1) : realSystemFcntl(fd, command, lock);
  } else if (command == F_GETFD || command == F_GETFL) {
    rc = realSystemFcntl(fd, command);
  } else {
    rc = realSystemFcntl(fd, command, va_arg(arguments, int));
  }
  va_end(arguments);
  if (rc < 0 && storeLock && fileSystemTakesNoLock(errno)) lockRefusedNow = errno;
  return rc;
}

int storeSystemOpen(const char* path, int flags, int mode) {
  const bool ruled = openingStoreFile ? std::strcmp(path, openingStoreFile) == 0 : isIndexOfRuledStore(path);
  if (!ruled) return realSystemOpen(path, flags, mode);
  const int wanted = flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC);
  FileRead found;
  int fd = openOwnFile(path, wanted, static_cast<unsigned>(mode), &found);
  if (fd < 0 && found.damaged() && isJournal(path)) {
    // What is at a journal's name and is no file SQLite left there goes
    // aside alone; the journal is then made anew.
    if (keepStoreCompanionAside(path, found, "a new one is made").empty()) {
      fd = openOwnFile(path, wanted, static_cast<unsigned>(mode), &found);
    }
  }
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(descriptorsMutex);
    storeDescriptors().insert(fd);
    return fd;
  }
  if ((wanted & O_ACCMODE) != O_RDONLY && !found.missing() && openingStoreFile && !isJournal(path)) {
    refusedWriteOpen = found.failure;
  }
  if ((wanted & O_ACCMODE) != O_RDONLY && isJournal(path)) {
    refusedCompanionOpen = found.errorNumber != 0 ? found.errorNumber : ENXIO;
  }
  if (found.missing()) {
    errno = ENOENT;
  } else if (found.failure == "a directory, not a file") {
    errno = EISDIR;
  } else {
    errno = found.errorNumber != 0 ? found.errorNumber : ENXIO;
  }
  return -1;
}

int storeOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  StoreFile* own = storeFile(file);
  own->base.pMethods = nullptr;
  own->path = name;
  sqlite3_file* real = own->real();
  real->pMethods = nullptr;
  const bool ruled = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL));
  if (ruled) openingStoreFile = name;
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
    std::lock_guard<std::mutex> lock(ruledMutex);
    ruledStores().insert(name);
  }
  const int rc = realVfs(vfs)->xOpen(realVfs(vfs), name, real, flags, outFlags);
  openingStoreFile = nullptr;
  // SQLite closes a file whose open failed only when it has methods.
  if (real->pMethods) own->base.pMethods = storeMethods(real->pMethods->iVersion);
  return rc;
}

// A store file is removed, and looked for, in the folder its FileFolder
// reaches, never through a link on the way.
int storeDelete(sqlite3_vfs*, const char* name, int syncDir) {
  const FileFolder folder(name);
  if (folder.fd() < 0) return folder.error() == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  if (::unlinkat(folder.fd(), folder.name().c_str(), 0) != 0) {
    return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  }
  if (syncDir && ::fsync(folder.fd()) != 0 && errno != EINVAL) return SQLITE_IOERR_DIR_FSYNC;
  return SQLITE_OK;
}
int storeAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  *out = 0;
  const FileFolder folder(name);
  struct stat status {};
  if (folder.fd() < 0 || ::fstatat(folder.fd(), folder.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return SQLITE_OK;
  }
  if (flags == SQLITE_ACCESS_EXISTS) {
    // As SQLite's own layer answers: an empty file is no journal.
    *out = !S_ISREG(status.st_mode) || status.st_size > 0;
  } else {
    const int wanted = flags == SQLITE_ACCESS_READWRITE ? (R_OK | W_OK) : R_OK;
    *out = ::faccessat(folder.fd(), folder.name().c_str(), wanted, 0) == 0;
  }
  return SQLITE_OK;
}
// A whole path is the store's name as given, links and all: its folder is
// reached by FileFolder, and the journals' names follow from it.
int storeFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  if (name && name[0] == '/') {
    const size_t length = std::strlen(name);
    if (length + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
  }
  return realVfs(vfs)->xFullPathname(realVfs(vfs), name, size, out);
}
void* storeDlOpen(sqlite3_vfs* vfs, const char* name) { return realVfs(vfs)->xDlOpen(realVfs(vfs), name); }
void storeDlError(sqlite3_vfs* vfs, int size, char* out) { realVfs(vfs)->xDlError(realVfs(vfs), size, out); }
void (*storeDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return realVfs(vfs)->xDlSym(realVfs(vfs), handle, symbol);
}
void storeDlClose(sqlite3_vfs* vfs, void* handle) { realVfs(vfs)->xDlClose(realVfs(vfs), handle); }
int storeRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return realVfs(vfs)->xRandomness(realVfs(vfs), size, out);
}
int storeSleep(sqlite3_vfs* vfs, int microseconds) { return realVfs(vfs)->xSleep(realVfs(vfs), microseconds); }
int storeCurrentTime(sqlite3_vfs* vfs, double* out) { return realVfs(vfs)->xCurrentTime(realVfs(vfs), out); }
int storeGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return realVfs(vfs)->xGetLastError(realVfs(vfs), size, out);
}
int storeCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return realVfs(vfs)->xCurrentTimeInt64(realVfs(vfs), out);
}

}  // namespace

std::string keepStoreCompanionAside(const std::string& companion, const FileRead& found, const std::string& kept) {
  const std::string head =
      "platform::PersistentStoreCoordinator: the file beside the store " + companion + " " + found.unreadable() + ": ";
  return settleFileNotReadWhole(companion, found, head, kept, "the store is not opened");
}

std::string takeRefusedWriteOpen() { return std::exchange(refusedWriteOpen, std::string()); }

int takeRefusedCompanionOpen() { return std::exchange(refusedCompanionOpen, 0); }

int takeRefusedLock() { return std::exchange(lockRefusedSince, 0); }

int takeFailedWrite() { return std::exchange(writeFailedSince, 0); }

const char* storeVfsName() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real || real->iVersion < 3 || !real->xGetSystemCall || !real->xSetSystemCall) return nullptr;
    realSystemOpen = reinterpret_cast<SystemOpen>(real->xGetSystemCall(real, "open"));
    if (!realSystemOpen ||
        real->xSetSystemCall(real, "open", reinterpret_cast<sqlite3_syscall_ptr>(storeSystemOpen)) != SQLITE_OK) {
      return nullptr;
    }
    realSystemClose = reinterpret_cast<SystemClose>(real->xGetSystemCall(real, "close"));
    if (!realSystemClose ||
        real->xSetSystemCall(real, "close", reinterpret_cast<sqlite3_syscall_ptr>(storeSystemClose)) != SQLITE_OK) {
      return nullptr;
    }
    realSystemFcntl = reinterpret_cast<SystemFcntl>(real->xGetSystemCall(real, "fcntl"));
    if (!realSystemFcntl ||
        real->xSetSystemCall(real, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(storeSystemFcntl)) != SQLITE_OK) {
      return nullptr;
    }
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(StoreFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = "platform-store";
    vfs.pAppData = real;
    vfs.xOpen = storeOpen;
    vfs.xDelete = storeDelete;
    vfs.xAccess = storeAccess;
    vfs.xFullPathname = storeFullPathname;
    vfs.xDlOpen = storeDlOpen;
    vfs.xDlError = storeDlError;
    vfs.xDlSym = storeDlSym;
    vfs.xDlClose = storeDlClose;
    vfs.xRandomness = storeRandomness;
    vfs.xSleep = storeSleep;
    vfs.xCurrentTime = storeCurrentTime;
    vfs.xGetLastError = storeGetLastError;
    vfs.xCurrentTimeInt64 = storeCurrentTimeInt64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

}  // namespace platform::store_detail

namespace platform {

void setStoreReadFaultForTesting(std::function<int(const std::string& path, int64_t offset)> fault) {
  store_detail::ReadFault& read = store_detail::readFault();
  std::lock_guard<std::mutex> lock(read.mutex);
  read.set.store(fault != nullptr);
  read.fault = std::move(fault);
}

}  // namespace platform
