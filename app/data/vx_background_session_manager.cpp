/*
 * Runs the background download session: a finished file is given a place in the downloads folder,
 * and the end of its task logs whether it got there. The destination rule notes each accepted
 * download in a table keyed by task identifier and the completion callback takes the note out
 * again, so the two share that table across threads under one mutex. The same setup installs the
 * callback that runs the saved completion handler and the one that answers authentication
 * challenges. Callbacks are installed after a shared pointer owns the manager, because one of them
 * needs a weak reference to it.
 */
#include "app/data/vx_background_session_manager.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/data/sports_http_client.h"
#include "app/data/sports_service_settings.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/url.h"

namespace {
// Counted in bytes of the decoded name: 255 bytes pass, 256 are refused.
constexpr size_t kMaxFileName = 255;

// Where a task's download is to go, from the destination rule (on the
// transfer's thread) to the task's end (on the main loop), which says what
// became of it.
struct Placing {
  std::string name;
  // Whether a file of that name existed when the destination was chosen; once the new file is in
  // place the question could no longer be answered.
  bool replacing = false;
};
std::mutex placingMutex;
// Allocated once and not freed, so a callback that runs while the process exits still finds a live
// map. Hold placingMutex around each access.
std::map<uint64_t, Placing>& placings() {
  static auto* placing = new std::map<uint64_t, Placing>();
  return *placing;
}
}  // namespace

// The host is read here once, so settings installed after the first sharedManager() call do not
// move this instance.
VXBackgroundSessionManager::VXBackgroundSessionManager()
    : platform::HttpSessionManager(SportsServiceSettings::current().resourceHost,
                                   platform::SessionConfiguration::backgroundSessionConfiguration(kSessionIdentifier)) {
  setRequestSerializer(std::make_shared<platform::JsonRequestSerializer>());
  setResponseSerializer(std::make_shared<SportsResponseSerializer>());
}

// Kept out of the constructor because configureBackgroundSessionFinished() calls
// shared_from_this(), which throws until a shared_ptr owns the object.
void VXBackgroundSessionManager::initialize() {
  configureDownloadFinished();
  configureBackgroundSessionFinished();
  configureAuthentication();
}

std::shared_ptr<VXBackgroundSessionManager> VXBackgroundSessionManager::sharedManager() {
  static std::once_flag once;
  static std::shared_ptr<VXBackgroundSessionManager>* instance = nullptr;
  // Concurrent first callers wait here until initialize() has returned, so none of them gets a
  // manager without its callbacks.
  std::call_once(once, [] {
    // The constructor is private and out of reach for make_shared, hence the plain new.
    instance = new std::shared_ptr<VXBackgroundSessionManager>(new VXBackgroundSessionManager());
    (*instance)->initialize();
  });
  return *instance;
}

std::function<void()> VXBackgroundSessionManager::savedCompletionHandler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return savedCompletionHandler_;
}

void VXBackgroundSessionManager::setSavedCompletionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  savedCompletionHandler_ = std::move(handler);
}

std::string VXBackgroundSessionManager::downloadsDirectory() { return platform::documentsDirectory() + "/Downloads"; }

std::optional<std::string> VXBackgroundSessionManager::safeFileName(const std::string& requestURL) {
  auto parts = platform::parseURL(requestURL);
  if (!parts) return std::nullopt;
  std::string path = parts->path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();  // as the last path component reads it
  // Split first, decode second: an encoded slash (%2F) in the last component then ends up inside
  // the name and is refused below, instead of moving the point where the name begins. In a path
  // without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
  const std::string name = platform::percentDecode(path.substr(path.rfind('/') + 1));
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileName) return std::nullopt;
  // Unsigned, because as signed values the bytes of UTF-8 text from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return name;
}

std::optional<std::string> VXBackgroundSessionManager::downloadDestination(const platform::HttpResponse& response,
                                                                           const std::string& requestURL) {
  if (response.statusCode != 200) return std::nullopt;
  auto name = safeFileName(requestURL);
  if (!name) {
    platform::logLine("VXBackgroundSessionManager: dropping the download of " + platform::redactedURL(requestURL) +
                      ": its name is not a safe file name");
    return std::nullopt;
  }
  const std::string folder = downloadsDirectory();
  platform::createDirectories(folder);
  return folder + "/" + *name;
}

void VXBackgroundSessionManager::configureDownloadFinished() {
  session()->setDownloadTaskDidFinishDownloading([](const platform::HttpTask& task, const platform::HttpResponse& response) {
    // The name comes from the task's original request, not from the response.
    auto destination = downloadDestination(response, task.originalRequest().url);
    if (destination) {
      // Noted before the destination is returned, so the note is there when the task's completion
      // looks for it.
      std::lock_guard<std::mutex> lock(placingMutex);
      placings()[task.taskIdentifier()] =
          Placing{destination->substr(destination->rfind('/') + 1), platform::fileExists(*destination)};
    }
    return destination;
  });
  // Said once the download is placed or not, with the cause.
  session()->setTaskDidComplete([](const std::shared_ptr<platform::HttpTask>& task,
                                   const std::optional<platform::Error>& error) {
    // Moved out under the lock and logged after it, so logging does not hold up a transfer.
    // Erasing the entry keeps the table from growing with each download.
    std::optional<Placing> placing;
    {
      std::lock_guard<std::mutex> lock(placingMutex);
      if (auto it = placings().find(task->taskIdentifier()); it != placings().end()) {
        placing = std::move(it->second);
        placings().erase(it);
      }
    }
    // A dropped file, or a task that ended before it had one, left no note and is passed over.
    if (!placing) return;
    if (error) {
      platform::logError("VXBackgroundSessionManager: the download " + placing->name + " is not saved: " +
                         error->localizedDescription() +
                         (placing->replacing ? "; the earlier download of that name stays as it was" : ""));
    } else {
      platform::logLine("VXBackgroundSessionManager: the download " + placing->name + " is saved in " +
                        downloadsDirectory() + (placing->replacing ? ", replacing the earlier download of that name"
                                                                   : ""));
    }
  });
}

void VXBackgroundSessionManager::configureBackgroundSessionFinished() {
  // The session keeps this callback, so a strong pointer would let the manager keep itself alive.
  std::weak_ptr<VXBackgroundSessionManager> weak = shared_from_this();
  session()->setDidFinishEventsForBackgroundURLSession([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Works on a copy, so mutex_ is not held while the handler runs; clearing it afterwards keeps
    // a later event from running it a second time.
    auto handler = self->savedCompletionHandler();
    if (!handler) return;
    handler();
    self->setSavedCompletionHandler(nullptr);
  });
}

void VXBackgroundSessionManager::configureAuthentication() {
  const SportsServiceSettings settings = SportsServiceSettings::current();
  const platform::URLCredential credential{settings.downloadCredentialUser, settings.downloadCredentialPassword};
  const auto host = platform::parseURL(settings.credentialHost());
  // A credential host that does not parse leaves the origin empty, and then no challenge is given
  // the credential.
  const std::string origin = host ? host->origin() : std::string();
  session()->setTaskDidReceiveAuthenticationChallenge(
      [credential, origin](const platform::HttpTask&, const platform::AuthenticationChallenge& challenge,
                           platform::URLCredential& answer) {
        // After one refusal the count is 1 and default handling takes over, rather than the same
        // credential being offered again.
        if (challenge.previousFailureCount == 0 && !origin.empty() && challenge.origin == origin) {
          answer = credential;
          return platform::AuthChallengeDisposition::UseCredential;
        }
        return platform::AuthChallengeDisposition::PerformDefaultHandling;
      });
}
