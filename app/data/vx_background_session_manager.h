#pragma once
// The background-session download client the application delegate uses for
// background session events and for the watch extension's data request. One
// instance per process, on the resource host, session "com.arenix.backgroundsession".
//
// Finished downloads answered with status 200 land in the downloads folder
// (Documents/Downloads) under the last path component of the request URL,
// made safe first: a name that is empty, "." or "..", or that holds a path
// separator or a control character after decoding, is refused and the file
// dropped; a file of the same name is replaced. Other statuses drop the
// file. What became of a download placed or not is said once the task ends:
// where it was saved and whether it replaced an earlier file, or, at error,
// the cause and that the earlier file stays.
//
// The download credential (a setting) is offered to the first challenge of a
// task, and only when the challenge comes from the configured credential
// host; every other challenge gets default handling.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/http_session_manager.h"

class VXBackgroundSessionManager : public platform::HttpSessionManager,
                                   public std::enable_shared_from_this<VXBackgroundSessionManager> {
 public:
  static constexpr const char* kSessionIdentifier = "com.arenix.backgroundsession";

  static std::shared_ptr<VXBackgroundSessionManager> sharedManager();

  std::function<void()> savedCompletionHandler() const;
  void setSavedCompletionHandler(std::function<void()> handler);

  void configureDownloadFinished();
  void configureBackgroundSessionFinished();
  void configureAuthentication();

  // The folder finished downloads go to.
  static std::string downloadsDirectory();
  // Where a finished download of requestURL answered by response goes, or
  // nothing when the file is dropped.
  static std::optional<std::string> downloadDestination(const platform::HttpResponse& response,
                                                        const std::string& requestURL);
  // The decoded last path component of the URL when it is a safe file name.
  static std::optional<std::string> safeFileName(const std::string& requestURL);

 private:
  VXBackgroundSessionManager();
  void initialize();

  mutable std::mutex mutex_;
  std::function<void()> savedCompletionHandler_;
};
