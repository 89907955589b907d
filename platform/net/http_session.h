#pragma once
// HTTP sessions on libcurl. A session starts data and download tasks; the
// transfers run on one shared network thread, and every completion comes
// back on the main run loop. http and https URLs only; https verifies the
// server's certificate and host name.
//
// Request time-outs are kept on the main loop's clock: a task that has
// received nothing for its time-out, or has not finished within its session's
// total time (timeoutIntervalForResource, counted from its start however
// steadily bytes come), fails with kHttpErrorTimedOut, so tests on simulated
// time see a 20 s time-out when they advance 20 s. Hosts under
// ".invalid" never resolve: requests to them fail at once with one log line.
//
// The session's rules (download destination, authentication challenge) run
// on the network thread and must not touch the main loop's objects; the
// completion hooks run on the main loop. A running task keeps its session
// alive. Completions of tasks started before the main loop was reset (a new
// test) are dropped.
// Decisions 89, 184 and 262.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/runloop/run_loop.h"

namespace platform {

// Transport errors: domain and codes.
extern const char* const kHttpErrorDomain;  // "platform.http"
// User information key, true on an error whose cause the session has logged
// already (a URL it refused to send).
extern const char* const kHttpErrorLoggedKey;  // "platform.http.logged"
enum HttpErrorCode : int {
  kHttpErrorUnknown = -1,
  kHttpErrorCancelled = -999,
  kHttpErrorBadURL = -1000,
  kHttpErrorTimedOut = -1001,
  kHttpErrorUnsupportedURL = -1002,
  kHttpErrorCannotFindHost = -1003,
  kHttpErrorCannotConnectToHost = -1004,
  kHttpErrorNetworkConnectionLost = -1005,
  kHttpErrorBadServerResponse = -1011,
  kHttpErrorCannotDecodeContentData = -1016,
  kHttpErrorDataLengthExceedsMaximum = -1103,
  kHttpErrorSecureConnectionFailed = -1200,
  kHttpErrorServerCertificateUntrusted = -1202,
  kHttpErrorCannotCreateFile = -3000,
  kHttpErrorCannotWriteToFile = -3003,
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Seconds without any progress before the task fails; 0 uses the session's.
  double timeoutInterval = 0.0;

  // Replaces every header of that name (any letter case).
  void setValueForHTTPHeaderField(const std::string& value, const std::string& field);
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
};

struct HttpResponse {
  std::string url;  // where the reply came from, after redirects
  int statusCode = 0;
  HeaderList headers;

  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
  // The content type without parameters, lower-case; "" when there is none.
  std::string mimeType() const;
  // The content type's "charset" parameter, lower-case; "" when there is none.
  std::string textEncodingName() const;
};

struct SessionConfiguration {
  std::string identifier;  // background sessions only
  bool background = false;
  double timeoutIntervalForRequest = 60.0;  // without any progress; a request's own value wins
  double timeoutIntervalForResource = 60.0;  // from the start to the last byte; 0: no limit
  size_t maximumBodyBytes = 32u << 20;       // larger data-task replies fail

  static SessionConfiguration defaultSessionConfiguration() { return {}; }
  static SessionConfiguration backgroundSessionConfiguration(std::string identifier) {
    SessionConfiguration c;
    c.identifier = std::move(identifier);
    c.background = true;
    return c;
  }
};

struct URLCredential {
  std::string user;
  std::string password;
};

struct AuthenticationChallenge {
  std::string origin;  // "scheme://host:port" of the server asking
  std::string scheme;  // "Basic", "Digest" …
  std::string realm;
  int previousFailureCount = 0;  // answers with a credential that failed
};

enum class AuthChallengeDisposition { UseCredential, PerformDefaultHandling, CancelAuthenticationChallenge };

class HttpSession;
class HttpEngine;

class HttpTask : public std::enable_shared_from_this<HttpTask> {
 public:
  enum class State { Running, Completed };
  enum class Kind { Data, Download };

  uint64_t taskIdentifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  const HttpRequest& originalRequest() const { return request_; }
  // The reply's head once the task completed with one. Main loop only.
  const std::optional<HttpResponse>& response() const { return response_; }
  State state() const { return completed_ ? State::Completed : State::Running; }
  // Stops the transfer; the completion runs with kHttpErrorCancelled on a
  // later turn of the main loop. Main loop only.
  void cancel();

  // The body is the completion's own: it may keep it without a copy.
  using DataCompletion = std::function<void(const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>&,
                                            std::string body, const std::optional<Error>&)>;
  using DownloadCompletion =
      std::function<void(const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>&,
                         const std::optional<std::string>& filePath, const std::optional<Error>&)>;
  // Where a finished download goes; nothing drops the file. Network thread.
  // The body is written as it comes to a new file in the caches, and a
  // write that fails ends the task with kHttpErrorCannotWriteToFile ("cannot
  // write the download file: <cause>"). A finished one is placed only once
  // every byte is flushed: renamed to the destination (made with its
  // missing folders) on the caches' file system, copied to another; a flush
  // or move that fails places nothing and ends the task with
  // kHttpErrorCannotCreateFile ("cannot move the download to its
  // destination: <cause>").
  using DownloadDestination =
      std::function<std::optional<std::string>(const HttpTask&, const HttpResponse&)>;

  ~HttpTask();

 private:
  friend class HttpSession;
  friend class HttpEngine;
  struct Outcome {
    std::optional<HttpResponse> response;
    std::string body;
    std::optional<std::string> filePath;
    std::optional<Error> error;
  };
  HttpTask(std::shared_ptr<HttpSession> session, uint64_t identifier, Kind kind, HttpRequest request);
  void start();
  void complete(Outcome outcome);  // main loop
  void checkTimeout();             // main loop

  uint64_t identifier_;
  Kind kind_;
  HttpRequest request_;
  double timeout_ = 60.0;
  double deadline_ = 0.0;  // on the main loop's uptime(); 0: none
  uint64_t loopGeneration_ = 0;
  std::shared_ptr<HttpSession> session_;  // until completion
  DataCompletion dataCompletion_;
  DownloadCompletion downloadCompletion_;
  DownloadDestination destination_;
  std::optional<HttpResponse> response_;
  bool completed_ = false;
  std::shared_ptr<DelayedCall> timeoutCall_;
  // Shared with the network thread.
  std::atomic<bool> abandoned_{false};
  std::atomic<double> lastActivity_{0.0};
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  static std::shared_ptr<HttpSession> create(SessionConfiguration configuration);
  ~HttpSession();

  const SessionConfiguration& configuration() const { return configuration_; }

  // Both start the task at once.
  std::shared_ptr<HttpTask> dataTask(HttpRequest request, HttpTask::DataCompletion completion);
  // The body goes to a temporary file, then to the destination that the
  // task's own rule (else the session's) names for the reply; the completion
  // gets that path, or nothing when the file was dropped.
  std::shared_ptr<HttpTask> downloadTask(HttpRequest request, HttpTask::DownloadDestination destination,
                                         HttpTask::DownloadCompletion completion);

  // Session rules and hooks.
  void setDownloadTaskDidFinishDownloading(HttpTask::DownloadDestination rule);
  void setTaskDidComplete(std::function<void(const std::shared_ptr<HttpTask>&, const std::optional<Error>&)> hook);
  using ChallengeRule =
      std::function<AuthChallengeDisposition(const HttpTask&, const AuthenticationChallenge&, URLCredential&)>;
  // Asked when a server answers 401 with a challenge. Without a rule, or on
  // default handling, the 401 reply is the task's reply.
  void setTaskDidReceiveAuthenticationChallenge(ChallengeRule rule);
  void setDidFinishEventsForBackgroundURLSession(std::function<void()> hook);
  // What the platform calls once every event of a background session has
  // been delivered; runs the hook on the calling thread.
  void didFinishEventsForBackgroundURLSession();

  // Cancels every running task of this session.
  void cancelAllTasks();

 private:
  friend class HttpTask;
  friend class HttpEngine;
  explicit HttpSession(SessionConfiguration configuration) : configuration_(std::move(configuration)) {}
  std::shared_ptr<HttpTask> makeTask(HttpTask::Kind kind, HttpRequest request);

  SessionConfiguration configuration_;
  mutable std::mutex mutex_;
  HttpTask::DownloadDestination downloadRule_;
  std::function<void(const std::shared_ptr<HttpTask>&, const std::optional<Error>&)> didComplete_;
  ChallengeRule challengeRule_;
  std::function<void()> backgroundEventsFinished_;
  std::vector<std::weak_ptr<HttpTask>> tasks_;
  uint64_t nextIdentifier_ = 1;
};

// A request sent and answered on the calling thread, outside the main loop
// (so it also works on the main thread): it gives up after timeoutSeconds of
// real time for the whole exchange (0: no limit). The same URL rules as for
// sessions apply.
struct SynchronousReply {
  std::optional<HttpResponse> response;
  std::string body;
  std::optional<Error> error;
};
SynchronousReply sendSynchronousRequest(const HttpRequest& request, double timeoutSeconds,
                                        size_t maximumBodyBytes = 32u << 20);

// An error of the transport domain with a description and the redacted URL.
Error httpError(int code, const std::string& description, const std::string& url = "");

}  // namespace platform
