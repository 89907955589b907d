#pragma once
// What is the engine's own on the disk, for one run: its data directory, held
// as a descriptor the start takes once and locks, and the folders settings
// name (a download or cache directory, the log's folder), each opened once as
// named. The start makes it and hands it to each part (the log, the storage
// pool, the download manager), and they reach every folder and file from
// these descriptors, never by a path's text again: a data directory moved
// aside, replaced by a new one or re-pointed through a link after the start
// changes nothing the engine does, which works on in the directory it took.
// Made on one thread before the parts start; read-only afterwards.
// Decision 141.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/folder.h"
#include "engine/core/common/file.h"

namespace core::common {

class EngineFolders {
 public:
  // The lock file beside the lock itself (a look that the directory can be
  // written, and a name that tells a person what holds it).
  // Decisions 132 and 142.
  static constexpr const char* kLockFileName = "engine.lock";

  // Opens the data directory as named (its path is the user's: a link on it
  // is followed; made 0700 with its missing folders when missing): null with
  // failure "data directory <d> cannot be used: <what> (<n>:<text>)". An
  // empty dataDirectory: an engine without one (the folders settings name
  // are held all the same). Without make a missing one is not made.
  static std::shared_ptr<EngineFolders> open(const std::string& dataDirectory, std::string& failure,
                                             bool make = true);

  EngineFolders(const EngineFolders&) = delete;
  EngineFolders& operator=(const EngineFolders&) = delete;

  // One engine per data directory: an exclusive lock on the directory
  // itself (flock on a descriptor of its own of the directory held), which
  // belongs to that open descriptor, so no name removed or file opened and
  // closed in the process lets it go; it goes with unlock() or this object
  // (a thread left by the stop may still hold the directory's descriptor,
  // never the lock's). Nothing in the directory is made
  // or written before it is held. Then the copies of files of its own that a
  // kill left in the data directory and the folders below it are removed
  // (base::removeLeftovers), and "engine.lock" is opened (made when
  // missing) as a file of the engine's own and held. false with failure
  // "data directory <d> is in use by another engine (<n>:<text>)" (only when
  // another holds the lock), "... cannot be locked (<n>:<text>)" (any other
  // cause, descriptors run out for one) or "... cannot be used: its lock
  // file cannot be written (<n>:<cause>)".
  // Decisions 142 and 159.
  bool lock(std::string& failure);
  // Lets the lock go (the stop, after its last line in the directory).
  void unlock();
  // What became of the data directory's path and of its lock file's name
  // since the start, one line each, for the stop to say: the path no longer
  // names the directory held (moved aside, replaced, re-pointed through a
  // link), "engine.lock" removed or replaced. Empty when nothing did.
  std::vector<std::string> changes() const;

  // Holds a folder a setting names, opened once as named (made 0700 with its
  // missing folders when make and missing): false with failure when it
  // cannot be opened (the folder is then opened by its text at each use, as
  // named() says). Once lock() held the data directory, copies a kill left
  // in it are removed, as lock() removes them. No lock of the engine's covers
  // such a folder (two engines may share a download directory): the sweep
  // takes only copies whose writer's lock no process holds
  // (base::removeLeftover), never one another engine is still making.
  bool holdNamed(const std::string& path, bool make, std::string& failure);

  // Places the log file: its folder (the user's path, links followed) is
  // opened once and held, and the log is the engine's own when that folder
  // is the data directory or lies below it (by device and inode, its parents
  // walked up), or when file is written below the data directory's path.
  void placeLog(const std::string& file);

  const std::string& dataPath() const { return dataPath_; }
  int data() const { return data_ ? data_->fd() : -1; }
  // A folder the engine makes in the data directory ("ozm-buckets"; names
  // joined by '/'), reached from the data directory held.
  FolderPath own(const std::string& names) const;
  // The folder a setting names: held when holdNamed held it, else opened by
  // its text at each use. path is compared as written, '\' as '/' and
  // without trailing '/'.
  FolderPath named(const std::string& path) const;
  // The log's folder (-1 when placeLog was not told of one) and whether the
  // log is one of the engine's own files.
  int logFolder() const { return logFolder_ ? logFolder_->fd() : -1; }
  bool logOwn() const { return logOwn_; }

 private:
  EngineFolders() = default;

  std::string dataPath_;
  std::shared_ptr<const ::base::HeldFolder> data_;
  ::base::Descriptor lock_;
  ::base::Descriptor lockFile_;
  std::map<std::string, std::shared_ptr<const ::base::HeldFolder>> named_;
  std::shared_ptr<const ::base::HeldFolder> logFolder_;
  bool logOwn_ = false;
};

}  // namespace core::common
