#pragma once
// The one process-wide record of the signed-in user: the user id and
// profile the sports service returned, the social-platform identity used to
// sign in, and three flags. It is read from a keyed archive in the
// application group's container ("Library/UserSingleton" in the container of
// "group.<bundle identifier>") on first use; saving it writes the archive and
// signs the user in to the comments service, clearing it signs out there and
// deletes the archive.
//
// The archive holds ten keys: "archiveURL", the five texts, and the four
// scalars as "%d" texts ("thirdLogin", "shareType", "sinaWeiboShared",
// "loginState"), read back through their boolean and integer values (a
// missing key is NO or 0). The social platform's access token is kept in
// memory only: its key is written with an empty text, and a token found in
// an older archive is read but never written again.
//
// An archive that is there and cannot be read (damaged, not an archive of
// this record, a directory, no read access) reads as no record: the user is
// signed out, and the archive is kept aside under a name of its own
// (platform::settleFileNotReadWhole) with an error line that names it. One
// that could not be read for a passing cause (descriptors or memory ran out)
// (or that is another user's and may not be read) is left as it is, with an
// error line, and the user is signed out for this run only. While such an
// archive is at its name (or a damaged one could not be kept aside) the
// process neither writes over it nor removes it.
//
// Setters change memory only; nothing is written until saveSelf(). Main
// thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/keyed_archive.h"

class VXUserSingleton {
 public:
  static inline const char* const kClassName = "VXUserSingleton";
  static inline const char* const kArchiveRelativePath = "Library/UserSingleton";

  // The shared record, made on the first call from the archive (or empty),
  // its archiveURL always the freshly computed one.
  static std::shared_ptr<VXUserSingleton> userSingleton();
  // The record in the archive file, or nothing (a damaged archive is kept
  // aside).
  static std::shared_ptr<VXUserSingleton> unarchiveObject();
  // The record in archive bytes, or nothing when they are not an archive
  // whose root object is this class.
  static std::shared_ptr<VXUserSingleton> unarchiveObjectWithData(std::string_view data);
  // "file://<group container>/Library/UserSingleton" (the path
  // percent-encoded, platform::fileURLWithPath), or "" when the container
  // cannot be made.
  static std::string computedArchiveURL();

  VXUserSingleton() = default;

  // Writes the archive to archiveURL atomically, then signs on to the
  // comments service while loginState is YES. False, with an error line that
  // says why, when it is not written: the record then stays in memory for
  // this run only, and nobody is signed on (a sign-in saves a copy of the
  // record and takes it only once it is kept).
  // Decisions 121 and 220.
  bool saveSelf();
  // Deletes the archive file (no file is fine), then empties every property
  // but archiveURL and signs out of the comments service. False, with an
  // error line that says why (the home's words for a home lost while the
  // process runs), when the archive cannot be removed, or when the home was
  // removed and a home now at its path (made again, or a copy put back)
  // holds an archive: the next start would sign the user in again, so the
  // record is left as it was, signed in.
  // Decisions 183, 198 and 220.
  bool cleanSelf();
  std::shared_ptr<VXUserSingleton> copy() const;
  std::string archivedData() const;

  void encodeWithCoder(platform::KeyedCoder& coder) const;
  static std::shared_ptr<VXUserSingleton> initWithCoder(const platform::KeyedCoder& coder);

  const std::string& archiveURL() const { return archiveURL_; }
  void setArchiveURL(std::string url) { archiveURL_ = std::move(url); }
  const std::string& nickName() const { return nickName_; }
  void setNickName(std::string name) { nickName_ = std::move(name); }
  const std::string& avatar() const { return avatar_; }
  void setAvatar(std::string avatar) { avatar_ = std::move(avatar); }
  const std::string& userId() const { return userId_; }
  void setUserId(std::string id) { userId_ = std::move(id); }
  const std::string& thirdUid() const { return thirdUid_; }
  void setThirdUid(std::string uid) { thirdUid_ = std::move(uid); }
  const std::string& thirdToken() const { return thirdToken_; }
  void setThirdToken(std::string token) { thirdToken_ = std::move(token); }
  bool thirdLogin() const { return thirdLogin_; }
  void setThirdLogin(bool on) { thirdLogin_ = on; }
  // 1 Sina Weibo, 6 QQ, 22 WeChat; 0 otherwise.
  int32_t shareType() const { return shareType_; }
  void setShareType(int32_t type) { shareType_ = type; }
  bool sinaWeiboShared() const { return sinaWeiboShared_; }
  void setSinaWeiboShared(bool on) { sinaWeiboShared_ = on; }
  bool loginState() const { return loginState_; }
  void setLoginState(bool on) { loginState_ = on; }

  // Forgets the shared record, so the next userSingleton() reads the
  // archive again (tests).
  static void resetForTesting();

 private:
  std::string archiveURL_;
  std::string nickName_;
  std::string avatar_;
  std::string userId_;
  std::string thirdUid_;
  std::string thirdToken_;
  bool thirdLogin_ = false;
  int32_t shareType_ = 0;
  bool sinaWeiboShared_ = false;
  bool loginState_ = false;
};
