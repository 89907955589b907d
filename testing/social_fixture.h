#pragma once
// The social-sharing service's stand-in in tests: an AnswerFixture that
// answers "/oauth/user?platform=<number>" per platform with a signed-in user
// (uid, token and the platform's raw profile), a failure or a cancellation,
// answers the share requests "/share" and "/share/web" per platform with a
// success, a failure or a cancellation, and records every request
// (platform/app/social_service.h has the wire form).
#include <string>
#include <vector>

#include "testing/answer_fixture.h"

namespace testing_support {

class SocialFixture {
 public:
  static inline const char* const kUserPath = "/oauth/user";
  static inline const char* const kSharePath = "/share";
  static inline const char* const kWebSharePath = "/share/web";

  std::string baseUrl() const { return server_.baseUrl(); }

  // profileJson: the platform's raw profile, a JSON object.
  void setUser(int platform, const std::string& uid, const std::string& token, const std::string& profileJson);
  void setFailure(int platform, int code, const std::string& message) {
    setFailure(kUserPath, platform, code, message);
  }
  void setCancelled(int platform) { setCancelled(kUserPath, platform); }
  void setAnswer(int platform, FixtureAnswer answer) { setAnswer(kUserPath, platform, std::move(answer)); }

  // The same for the share requests of a path (kSharePath, kWebSharePath).
  void setShared(const std::string& path, int platform);
  void setFailure(const std::string& path, int platform, int code, const std::string& message);
  void setCancelled(const std::string& path, int platform);
  void setAnswer(const std::string& path, int platform, FixtureAnswer answer);

  std::vector<RecordedRequest> userRequests() const { return server_.requestsFor(kUserPath); }
  // The requests of a path; their form parameters hold what was shared.
  std::vector<RecordedRequest> requestsFor(const std::string& path) const { return server_.requestsFor(path); }
  AnswerFixture& server() { return server_; }

 private:
  AnswerFixture server_;
};

}  // namespace testing_support
