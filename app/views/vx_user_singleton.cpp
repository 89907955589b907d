#include "app/views/vx_user_singleton.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/views/vx_reply_data_manager.h"
#include "platform/foundation/environment.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/url.h"

using platform::KeyedCoder;
using platform::Value;

namespace {

constexpr const char* kFileURLPrefix = "file://";
// An archive of this record is a few hundred bytes; anything far larger is
// not one.
constexpr size_t kUserArchiveMaxBytes = 1u << 20;

std::shared_ptr<VXUserSingleton>& sharedUserRecord() {
  static auto* record = new std::shared_ptr<VXUserSingleton>();
  return *record;
}

// The path of the archive's file URL; empty for a URL that is no file URL.
std::string userArchivePathOfURL(const std::string& url) {
  const std::string prefix = kFileURLPrefix;
  return url.compare(0, prefix.size(), prefix) == 0 ? platform::pathOfFileURL(url) : std::string();
}

std::string userArchiveText(const KeyedCoder& coder, const char* key) {
  return coder.decodeObjectForKey(key).stringValue().value_or("");
}

std::string userArchiveFlagText(int64_t value) { return std::to_string(value); }

// Why this process neither writes over the archive nor removes it: one
// that could not be read is still at its name (damaged and not kept aside,
// or not read for a passing cause). Empty when it may.
std::string& archiveNotWrittenBecause() {
  static auto* because = new std::string();
  return *because;
}

}  // namespace

std::string VXUserSingleton::computedArchiveURL() {
  const auto container = platform::containerDirectoryForApplicationGroup(
      "group." + platform::Bundle::mainBundle().bundleIdentifier());
  if (!container) return "";
  return platform::fileURLWithPath(*container + "/" + kArchiveRelativePath);
}

std::shared_ptr<VXUserSingleton> VXUserSingleton::userSingleton() {
  auto& record = sharedUserRecord();
  if (!record) {
    record = unarchiveObject();
    if (!record) record = std::make_shared<VXUserSingleton>();
    record->archiveURL_ = computedArchiveURL();
  }
  return record;
}

void VXUserSingleton::resetForTesting() {
  sharedUserRecord().reset();
  archiveNotWrittenBecause().clear();
}

std::shared_ptr<VXUserSingleton> VXUserSingleton::unarchiveObject() {
  const std::string path = userArchivePathOfURL(computedArchiveURL());
  if (path.empty()) return nullptr;
  const platform::FileRead found = platform::readFileReporting(path, kUserArchiveMaxBytes);
  if (found.missing()) return nullptr;
  if (found.read()) {
    if (auto record = unarchiveObjectWithData(found.data)) return record;
  }
  // A record that cannot be read signs the user out; a damaged one's bytes
  // are kept for a look.
  const std::string damage = found.read() ? std::string("is not an archive of the user record") : found.unreadable();
  const std::string head = "VXUserSingleton: the signed-in user's archive (" + path + ") " + damage + ": ";
  archiveNotWrittenBecause() = platform::settleFileNotReadWhole(path, found, head, "signed out", "signed out");
  return nullptr;
}

std::shared_ptr<VXUserSingleton> VXUserSingleton::unarchiveObjectWithData(std::string_view data) {
  auto objects = platform::KeyedUnarchiver::unarchiveObjectsWithData(data);
  if (!objects || objects->empty() || objects->front().className() != kClassName) return nullptr;
  return initWithCoder(objects->front());
}

std::shared_ptr<VXUserSingleton> VXUserSingleton::initWithCoder(const KeyedCoder& coder) {
  auto record = std::make_shared<VXUserSingleton>();
  record->archiveURL_ = userArchiveText(coder, "archiveURL");
  record->nickName_ = userArchiveText(coder, "nickName");
  record->avatar_ = userArchiveText(coder, "avatar");
  record->userId_ = userArchiveText(coder, "userId");
  record->thirdUid_ = userArchiveText(coder, "thirdUid");
  record->thirdToken_ = userArchiveText(coder, "thirdToken");
  record->thirdLogin_ = coder.decodeObjectForKey("thirdLogin").boolValue();
  record->shareType_ = coder.decodeObjectForKey("shareType").intValue();
  record->sinaWeiboShared_ = coder.decodeObjectForKey("sinaWeiboShared").boolValue();
  record->loginState_ = coder.decodeObjectForKey("loginState").boolValue();
  return record;
}

void VXUserSingleton::encodeWithCoder(KeyedCoder& coder) const {
  coder.encodeObject(Value(archiveURL_), "archiveURL");
  coder.encodeObject(Value(nickName_), "nickName");
  coder.encodeObject(Value(avatar_), "avatar");
  coder.encodeObject(Value(userId_), "userId");
  coder.encodeObject(Value(thirdUid_), "thirdUid");
  // The access token never goes to the shared container.
  coder.encodeObject(Value(""), "thirdToken");
  coder.encodeObject(Value(userArchiveFlagText(thirdLogin_)), "thirdLogin");
  coder.encodeObject(Value(userArchiveFlagText(shareType_)), "shareType");
  coder.encodeObject(Value(userArchiveFlagText(sinaWeiboShared_)), "sinaWeiboShared");
  coder.encodeObject(Value(userArchiveFlagText(loginState_)), "loginState");
}

std::string VXUserSingleton::archivedData() const {
  KeyedCoder coder(kClassName);
  encodeWithCoder(coder);
  return platform::KeyedArchiver::archivedDataWithRootObjects({coder});
}

std::shared_ptr<VXUserSingleton> VXUserSingleton::copy() const { return std::make_shared<VXUserSingleton>(*this); }

bool VXUserSingleton::saveSelf() {
  const std::string path = userArchivePathOfURL(archiveURL_);
  if (path.empty()) {
    const std::string lost = platform::homeLostCause();
    platform::logError("VXUserSingleton: the signed-in user is not saved: " +
                       (lost.empty() ? "no archive path (" + archiveURL_ + ")" : lost));
    return false;
  }
  if (!archiveNotWrittenBecause().empty()) {
    platform::logError("VXUserSingleton: the signed-in user is not saved (" + path + "): " +
                       archiveNotWrittenBecause());
    return false;
  }
  std::string failure;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!platform::createDirectories(folder)) {
    const int error = errno;
    failure = platform::homeLostCause();
    if (failure.empty()) failure = "cannot make the folder " + folder + ": " + std::strerror(error);
  } else if (platform::writeFileAtomically(path, archivedData(), &failure)) {
    // Signed on once the sign-in is kept: a sign-in the next start would
    // not find is not one. A signed-out record (one that only remembers a
    // share) has nobody to sign on.
    if (loginState_) VXReplyDataManager::instance().loginSSOWithUserID(userId_, nickName_, avatar_, "", nullptr);
    return true;
  }
  platform::logError("VXUserSingleton: the signed-in user is not saved (" + path + "): " + failure);
  return false;
}

namespace {

// Why the archive at path, in the home this process holds, is not gone once
// the sign-out removed what it could: empty when the next start finds no
// archive there. Removed in its folder as the home holds it: a home lost
// while this process runs is not reached through its path (another run's,
// or nothing). One moved away still holds the archive, and signs the user
// in again once it is moved back; one removed took its archive with it,
// but a home made again or a copy put back at its path (a backup's restore,
// a sync client) holds one that the next start reads, looked at (never
// removed: that home is not this run's).
std::string archiveNotRemoved(const std::string& path) {
  if (path.empty()) return platform::homeLostCause();
  if (platform::homeRemoved()) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) return "";
    return platform::homeLostCause() + ", and the home now at its path holds a signed-in user's archive, which the "
                                       "next start reads";
  }
  const platform::FileFolder folder(path);
  const int error =
      folder.fd() < 0 ? folder.error() : (::unlinkat(folder.fd(), folder.name().c_str(), 0) == 0 ? 0 : errno);
  if (error == 0) return "";
  if (std::string lost = platform::homeLostCause(); !lost.empty()) return lost;
  return error == ENOENT ? "" : std::strerror(error);
}

}  // namespace

bool VXUserSingleton::cleanSelf() {
  const std::string path = userArchivePathOfURL(archiveURL_);
  // The archive goes first: a sign-out its removal does not keep would sign
  // the user in again at the next start, so the record stays as it is.
  if (archiveNotWrittenBecause().empty()) {
    if (const std::string failure = archiveNotRemoved(path); !failure.empty()) {
      platform::logError("VXUserSingleton: the sign-out is not kept: the signed-in user's archive" +
                         (path.empty() ? std::string() : " (" + path + ")") + " cannot be removed: " + failure +
                         "; the user stays signed in");
      return false;
    }
  }
  nickName_.clear();
  avatar_.clear();
  userId_.clear();
  thirdUid_.clear();
  thirdToken_.clear();
  thirdLogin_ = false;
  shareType_ = 0;
  sinaWeiboShared_ = false;
  loginState_ = false;
  VXReplyDataManager::instance().logout();
  return true;
}
