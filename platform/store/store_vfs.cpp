#include "platform/store/store_vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "platform/foundation/files.h"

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

int storeWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (const char* path = storeFile(file)->path) {
    if (const int fault = fileFaultForTesting(path, FileOperation::kWrite); fault != 0) {
      return fault == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    }
  }
  sqlite3_file* real = realFile(file);
  return real->pMethods->xWrite(real, data, amount, offset);
}

int storeClose(sqlite3_file* file) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xClose(real);
}
int storeRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xRead(real, data, amount, offset);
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
int storeLock(sqlite3_file* file, int level) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xLock(real, level);
}
int storeUnlock(sqlite3_file* file, int level) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xUnlock(real, level);
}
int storeCheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xCheckReservedLock(real, out);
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
  return real->pMethods->xShmMap(real, page, size, extend, out);
}
int storeShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = realFile(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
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

int storeOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  StoreFile* own = storeFile(file);
  own->base.pMethods = nullptr;
  own->path = name;
  sqlite3_file* real = own->real();
  real->pMethods = nullptr;
  const int rc = realVfs(vfs)->xOpen(realVfs(vfs), name, real, flags, outFlags);
  // SQLite closes a file whose open failed only when it has methods.
  if (real->pMethods) own->base.pMethods = storeMethods(real->pMethods->iVersion);
  return rc;
}

int storeDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return realVfs(vfs)->xDelete(realVfs(vfs), name, syncDir);
}
int storeAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, out);
}
int storeFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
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

const char* storeVfsName() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real || real->iVersion < 2) return nullptr;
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
