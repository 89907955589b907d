#include "platform/foundation/user_defaults.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/json_salvage.h"
#include "platform/foundation/log.h"

namespace platform {
namespace {

constexpr size_t kMaxFileBytes = 16u << 20;

std::string fileNameFor(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out.front() == '.') out.insert(0, "_");
  return out + ".json";
}

// Every suite opened, kept for the run: what a suite holds (a vendor id, a
// value its file could not take) is the process's for as long as it runs.
std::mutex suitesMutex;
std::map<std::string, std::shared_ptr<UserDefaults>>& openSuites() {
  static auto* suites = new std::map<std::string, std::shared_ptr<UserDefaults>>();
  return *suites;
}

std::string standardName() {
  const std::string id = Bundle::mainBundle().bundleIdentifier();
  return id.empty() ? "standard" : id;
}

}  // namespace

UserDefaults::UserDefaults(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {
  const FileRead found = readFileReporting(path_, kMaxFileBytes);
  if (found.missing()) return;
  std::string damage;
  if (found.read()) {
    auto parsed = Value::parseJson(found.data);
    if (parsed && parsed->isObject()) {
      values_ = std::move(*parsed);
      return;
    }
    damage = parsed ? "does not hold an object" : "is not whole JSON";
    values_ = salvageJsonObjectMembers(found.data);
  } else {
    damage = found.unreadable();
  }
  foundFileNotReadWhole_ = true;
  const size_t count = values_.size();
  const std::string entries = std::to_string(count) + (count == 1 ? " whole entry" : " whole entries");
  const std::string head = "platform::UserDefaults: the file of suite " + name_ + " (" + path_ + ") " + damage + ": ";
  // What was kept takes the damaged file's place before anything else
  // changes.
  const std::string whole = values_.toJson();
  std::lock_guard<std::mutex> lock(mutex_);
  notWrittenBecause_ =
      settleFileNotReadWhole(path_, found, head, entries + " kept", entries + " read", count > 0 ? &whole : nullptr);
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() { return suite(""); }

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& suiteName) {
  const std::string name = suiteName.empty() ? standardName() : suiteName;
  const std::string path = preferencesDirectory() + "/" + fileNameFor(name);
  std::lock_guard<std::mutex> lock(suitesMutex);
  auto& slot = openSuites()[path];
  if (!slot) slot = std::make_shared<UserDefaults>(name, path);
  return slot;
}

void UserDefaults::forgetAllForTesting() {
  std::map<std::string, std::shared_ptr<UserDefaults>> suites;
  {
    std::lock_guard<std::mutex> lock(suitesMutex);
    suites.swap(openSuites());
  }
}

Value UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_[key];
}

void UserDefaults::setObject(const Value& value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.set(key, value);
  writeLocked();
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObject(Value(), key); }

bool UserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }
void UserDefaults::setBool(bool value, const std::string& key) { setObject(Value(value), key); }
int64_t UserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).integerValue(); }
void UserDefaults::setInteger(int64_t value, const std::string& key) {
  setObject(Value(static_cast<long long>(value)), key);
}
double UserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }
std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  return objectForKey(key).stringValue();
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  // What was written stays written: a home moved away after the last write
  // holds it there, and nothing is written again to say so.
  return !unwritten_ || writeLocked();
}

bool UserDefaults::writeLocked() {
  unwritten_ = true;
  if (!notWrittenBecause_.empty()) {
    logError("platform::UserDefaults: the file of suite " + name_ + " (" + path_ + ") is not written: " +
             notWrittenBecause_ + "; the change is kept for this run only");
    return false;
  }
  std::string failure;
  if (writeFileAtomically(path_, values_.toJson(), &failure)) {
    unwritten_ = false;
    return true;
  }
  // In a home lost for the run no write succeeds again; after any other
  // failure (a full disk) the next write of the suite that succeeds writes
  // every value the suite holds, this one too.
  if (!homeLostCause().empty()) {
    logError("platform::UserDefaults: the file of suite " + name_ + " (" + path_ + ") is not written: " + failure +
             "; the change is kept for this run only");
  } else {
    logError("platform::UserDefaults: cannot write the file of suite " + name_ + " (" + path_ + "): " + failure +
             "; the change is kept in this run and goes into the file with the next write of the suite that "
             "succeeds");
  }
  return false;
}

}  // namespace platform
