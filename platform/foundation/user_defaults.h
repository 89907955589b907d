#pragma once
// User defaults: small keyed settings that survive the process. Each suite
// is one JSON file in the home directory's Library/Preferences folder; the
// standard suite is named after the bundle identifier. Every change is
// written through at once (atomically), so a value set before the process
// ends is there on the next run. A suite is read once and shared for the
// rest of the process (thread-safe): what it holds lives as long as the run,
// also a value its file could not take, so a vendor id stays one and a
// setting set in the run reads back in it.
//
// A file that is there and cannot be read whole (cut short, overwritten,
// not JSON, a directory, no read access) is kept aside under a name of its
// own, with an error line that names it, and the entries that can be read
// whole (salvageJsonObjectMembers) take its place in the same step
// (settleFileNotReadWhole). A file that could not be read for a passing
// cause (descriptors or memory ran out), or that is another user's and may
// not be read, is left as it is and said at error (the suite's defaults are
// used for this run). Either way, while such a file is at its name, the process writes nothing
// over it: every write of the suite fails with an error line. A change that
// is not written is kept for the run and said so, with what becomes of it:
// while such a file is there, or in a home lost for the run (homeLostCause),
// nothing more is written ("...; the change is kept for this run only");
// after a write that failed otherwise (a full disk) the next write of the
// suite that succeeds writes it with the rest ("...; the change is kept in
// this run and goes into the file with the next write of the suite that
// succeeds").
// Decisions 118, 167 and 181.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

class UserDefaults {
 public:
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // A named suite ("group.com.example.app"). An empty name gives the
  // standard suite; characters other than letters, digits, '.', '-' and '_'
  // become '_' in the file name.
  static std::shared_ptr<UserDefaults> suite(const std::string& suiteName);

  const std::string& suiteName() const { return name_; }
  const std::string& path() const { return path_; }

  Value objectForKey(const std::string& key) const;
  // An absent value removes the key.
  void setObject(const Value& value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  bool boolForKey(const std::string& key) const;
  void setBool(bool value, const std::string& key);
  int64_t integerForKey(const std::string& key) const;
  void setInteger(int64_t value, const std::string& key);
  double doubleForKey(const std::string& key) const;
  // Text values only; numbers are not turned into text.
  std::optional<std::string> stringForKey(const std::string& key) const;

  // Whether the suite's file holds every value the suite holds: a change
  // an earlier write could not take is written now; true at once when
  // every change was written. False when it cannot be written (an error
  // line says why).
  // Decision 181.
  bool synchronize();

  // Whether the suite's file was there, when the suite was opened, and could
  // not be read whole (damaged, or not read for a passing cause): what it
  // held may be missing here.
  // Decisions 118, 120 and 138.
  bool foundFileNotReadWhole() const { return foundFileNotReadWhole_; }

  UserDefaults(std::string name, std::string path);

  // Tests: a new process (or a new home, setHomeDirectory), which reads
  // every suite anew.
  static void forgetAllForTesting();

 private:
  bool writeLocked();

  std::string name_;
  std::string path_;
  mutable std::mutex mutex_;
  Value values_ = Value::object();
  bool foundFileNotReadWhole_ = false;
  // A change the file has not taken yet.
  bool unwritten_ = false;
  // Why this process writes nothing at the path (a damaged file that could
  // not be kept aside is there, or a file that could not be read); empty
  // when it writes.
  std::string notWrittenBecause_;
};

}  // namespace platform
