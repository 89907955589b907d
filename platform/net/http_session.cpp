/*
 * Sends http and https requests with libcurl in two ways: as tasks, which one network thread runs
 * on a multi handle, and as a blocking call on the caller's thread. A task starts on the main
 * loop, which checks its URL and sets its timer, then goes to HttpEngine, whose thread transfers
 * it, answers a 401 through the session's rule and places a download. The outcome returns to the
 * main loop, where the first one to reach HttpTask::complete counts and later ones are ignored.
 * Setting abandoned_ makes the network thread drop the transfer.
 */
#include "platform/net/http_session.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "base/whole_file.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/url.h"

namespace platform {

const char* const kHttpErrorDomain = "platform.http";
const char* const kHttpErrorLoggedKey = "platform.http.logged";

namespace {

std::string lower(std::string s) {
  // The character is taken as unsigned because std::tolower is undefined for negative values,
  // which bytes above 127 would be where char is signed. The length never changes, so positions
  // found in the lowered text also fit the original.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Header names compare without regard to case. When a name occurs more than once, the first value
// in the list is returned and the others are not joined to it.
std::optional<std::string> headerValue(const HeaderList& headers, const std::string& field) {
  const std::string wanted = lower(field);
  for (const auto& [name, value] : headers) {
    if (lower(name) == wanted) return value;
  }
  return std::nullopt;
}

// Matches the name itself and names below it, with or without one closing dot: "invalid",
// "api.invalid" and "api.invalid." match, "notinvalid" does not, because the dot is part of the
// compared suffix.
bool underInvalid(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "invalid" || (h.size() > 8 && h.compare(h.size() - 8, 8, ".invalid") == 0);
}

// Folds libcurl's codes into the smaller set of http error codes; a code without a case becomes
// kHttpErrorUnknown. The text is the detail from the transfer's error buffer when there is one,
// otherwise libcurl's general text for the code.
Error errorForCurl(CURLcode code, const char* detail, const std::string& url) {
  int mapped = kHttpErrorUnknown;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: mapped = kHttpErrorTimedOut; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: mapped = kHttpErrorCannotFindHost; break;
    case CURLE_COULDNT_CONNECT: mapped = kHttpErrorCannotConnectToHost; break;
    case CURLE_UNSUPPORTED_PROTOCOL: mapped = kHttpErrorUnsupportedURL; break;
    case CURLE_URL_MALFORMAT: mapped = kHttpErrorBadURL; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: mapped = kHttpErrorServerCertificateUntrusted; break;
    case CURLE_SSL_CONNECT_ERROR: mapped = kHttpErrorSecureConnectionFailed; break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: mapped = kHttpErrorNetworkConnectionLost; break;
    case CURLE_WRITE_ERROR: mapped = kHttpErrorDataLengthExceedsMaximum; break;
    case CURLE_TOO_MANY_REDIRECTS: mapped = kHttpErrorBadServerResponse; break;
    default: break;
  }
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return httpError(mapped, text, url);
}

// "Basic realm=\"x\"" -> ("Basic", "x")
std::pair<std::string, std::string> parseChallenge(const std::string& header) {
  const std::string value = trim(header);
  const size_t space = value.find(' ');
  std::string scheme = value.substr(0, space);
  std::string realm;
  // The key is looked up in the lowered copy but the realm is cut from the original, so "REALM="
  // is found and the realm keeps its case. A quoted realm runs to the next quote, an unquoted one
  // to a comma or space, and either runs to the end if its closing character is missing.
  const std::string lowered = lower(value);
  const size_t at = lowered.find("realm=");
  if (at != std::string::npos) {
    size_t start = at + 6;
    if (start < value.size() && value[start] == '"') {
      const size_t end = value.find('"', start + 1);
      realm = value.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    } else {
      const size_t end = value.find_first_of(", ", start);
      realm = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  }
  return {scheme, realm};
}

// Options every transfer shares: the URL, http and https only, redirects,
// certificate checks, the method with its body, and the request's headers
// (made once into headers, which the caller frees).
void applyRequestOptions(CURL* e, const std::string& url, const HttpRequest& r, curl_slist*& headers) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its time-outs, which do not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  const std::string method = r.method.empty() ? "GET" : r.method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The size has to be set before COPYPOSTFIELDS: libcurl then copies that many bytes, so a body
    // may contain zero bytes. Set the other way round, the copy would end at the first zero byte.
    // For methods such as PUT, CUSTOMREQUEST changes the method's name while the body is sent as
    // for a POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
  }
  // A restart after a challenge comes here with the list already made and uses it again, so
  // nothing is appended twice. The bare "Expect:" stops libcurl from adding its own "Expect:
  // 100-continue" and waiting for the server's go-ahead before a larger body. libcurl does not
  // copy the list, so it must live as long as the transfer.
  if (!headers) {
    for (const auto& [name, value] : r.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    headers = curl_slist_append(headers, "Expect:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
}

// Why a URL is not sent at all, logged once; nothing when it may be sent.
// The error says it was logged (kHttpErrorLoggedKey).
std::optional<Error> refusalOfURL(const std::string& url, const char* who) {
  // A URL that does not parse is called unsupported when it contains "://" and bad otherwise, so
  // plain text such as "foo" gives kHttpErrorBadURL. Log lines and the error carry the URL through
  // redactedURL.
  auto parts = parseURL(url);
  std::optional<Error> refusal;
  if (!parts) {
    const bool hasScheme = url.find("://") != std::string::npos;
    logLine(std::string(who) + ": refusing " + redactedURL(url) + ": only http and https URLs are sent");
    refusal = httpError(hasScheme ? kHttpErrorUnsupportedURL : kHttpErrorBadURL, "unsupported URL", url);
  } else if (underInvalid(parts->host)) {
    logLine(std::string(who) + ": " + redactedURL(url) +
            ": the host is under .invalid and never resolves; set the service host");
    refusal = httpError(kHttpErrorCannotFindHost, "A server with that host name could not be found.", url);
  }
  if (refusal) refusal->userInfo.set(kHttpErrorLoggedKey, Value(true));
  return refusal;
}

// "60 s", "2.5 s"
std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

}  // namespace

// Builds the errors made here in one form: the user information has the description and, unless
// the URL is empty, the URL in its redacted form.
Error httpError(int code, const std::string& description, const std::string& url) {
  Value info = Value::object();
  info.set("description", Value(description));
  if (!url.empty()) info.set("url", Value(redactedURL(url)));
  return Error(kHttpErrorDomain, code, info);
}

// ------------------------------------------------------------ request/reply

void HttpRequest::setValueForHTTPHeaderField(const std::string& value, const std::string& field) {
  const std::string wanted = lower(field);
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; }),
                headers.end());
  headers.emplace_back(field, value);
}

std::optional<std::string> HttpRequest::valueForHTTPHeaderField(const std::string& field) const {
  return headerValue(headers, field);
}

std::optional<std::string> HttpResponse::valueForHTTPHeaderField(const std::string& field) const {
  return headerValue(headers, field);
}

std::string HttpResponse::mimeType() const {
  auto type = valueForHTTPHeaderField("Content-Type");
  if (!type) return "";
  // "Text/HTML; charset=UTF-8" gives "text/html". Without a semicolon find returns npos and substr
  // takes the whole value.
  return lower(trim(type->substr(0, type->find(';'))));
}

std::string HttpResponse::textEncodingName() const {
  auto type = valueForHTTPHeaderField("Content-Type");
  if (!type) return "";
  const std::string lowered = lower(*type);
  size_t at = lowered.find("charset=");
  if (at == std::string::npos) return "";
  // For "text/html; charset=\"UTF-8\"; a=b" the steps give "\"utf-8\"; a=b", then "\"utf-8\"",
  // then "utf-8". The result is in lower case because it is cut from the lowered copy.
  std::string value = trim(lowered.substr(at + 8));
  value = value.substr(0, value.find(';'));
  value = trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// ----------------------------------------------------------------- HttpEngine

// The one network thread: a libcurl multi handle that runs every transfer.
class HttpEngine {
 public:
  // The first use makes the engine and starts its thread; uses after that share it until the
  // program ends.
  static HttpEngine& shared() {
    static HttpEngine engine;
    return engine;
  }

  // Called on the main loop: everything the network thread needs of the task
  // is copied here, so the main loop may complete the task at any time.
  void add(const std::shared_ptr<HttpTask>& task) {
    auto t = std::make_unique<Transfer>();
    t->task = task;
    t->session = task->session_;
    t->destination = task->destination_;
    t->maxBytes = task->session_ ? task->session_->configuration().maximumBodyBytes : (32u << 20);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    // The thread may be waiting in curl_multi_poll. A wakeup sent while it is not waiting is kept
    // and makes the next poll return at once, so a transfer added between taking the list and
    // polling does not sit out the wait.
    wake();
  }

  void wake() { curl_multi_wakeup(multi_); }

 private:
  // What the network thread knows of one task. Once taken from incoming_ it belongs to that
  // thread. It lives behind a unique_ptr so that its address stays the same while its owner moves,
  // since libcurl holds pointers to it and to its error buffer.
  struct Transfer {
    std::shared_ptr<HttpTask> task;
    std::weak_ptr<HttpSession> session;  // the task keeps it alive until it completes on the main loop
    HttpTask::DownloadDestination destination;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    size_t maxBytes = 0;
    bool overflow = false;
    // A download's body: a new file of the one writer in the caches'
    // "platform-downloads" (locked while it is written, removed with the
    // transfer, a kill's left for the next start's sweep), written as the
    // bytes come, each write looked at.
    std::unique_ptr<base::WholeFile> scratch;
    int writeError = 0;  // the error of the body's write that failed
    HeaderList responseHeaders;
    int authAttempts = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};
  };

  HttpEngine() {
    RunLoop::main();  // the loop outlives the engine
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
  }

  // The thread is joined before the transfers are released, because until then it may be using
  // them and the multi handle. Easy handles have to leave the multi handle before that is cleaned
  // up.
  ~HttpEngine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake();
    thread_.join();
    for (auto& [easy, transfer] : active_) release(*transfer);
    curl_multi_cleanup(multi_);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    // Header bytes count as activity just as body bytes do; checkTimeout measures idle time on the
    // main loop from this stamp.
    t->task->lastActivity_ = RunLoop::main().uptime();
    if (line.rfind("HTTP/", 0) == 0) {
      t->responseHeaders.clear();  // a new reply in a redirect or authentication chain
      return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) t->responseHeaders.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->task->lastActivity_ = RunLoop::main().uptime();
    // Returning fewer bytes than were offered makes libcurl end the transfer with a write error.
    // This function does so for an abandoned task, a failed file write and a body over its bound;
    // writeError and overflow let finish tell the last two apart.
    if (t->task->abandoned_) return 0;
    if (t->scratch) {
      if (t->writeError == 0 && t->scratch->write(std::string_view(data, n)) != 0) t->writeError = t->scratch->error();
      return t->writeError == 0 ? n : 0;
    }
    // The bound is for bodies kept in memory; downloads went to their file above. A body of
    // exactly maxBytes passes: with a bound of 10 and 8 bytes held, 2 more are kept and 3 more end
    // the transfer.
    if (t->body.size() + n > t->maxBytes) {
      t->overflow = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }

  // Used for the first attempt, without a credential, and again by answerChallenge with one. With
  // a known scheme just that method is allowed; for another scheme libcurl picks among those the
  // server offers.
  void configure(Transfer& t, const std::string& url, const URLCredential* credential, const std::string& scheme) {
    CURL* e = t.easy;
    applyRequestOptions(e, url, t.task->request_, t.headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpEngine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpEngine::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    if (credential) {
      long methods = CURLAUTH_ANY;
      if (lower(scheme) == "basic") methods = CURLAUTH_BASIC;
      if (lower(scheme) == "digest") methods = CURLAUTH_DIGEST;
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, methods);
      curl_easy_setopt(e, CURLOPT_USERNAME, credential->user.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, credential->password.c_str());
    }
  }

  // The scratch file is handed to the transfer only once it opened without error, so a transfer
  // with a scratch has a file to write to, and the other functions take scratch as the sign of a
  // download.
  bool openTempFile(Transfer& t) {
    const FileFolder folder(cachesDirectory() + "/platform-downloads/download", true);
    if (folder.fd() < 0) return false;
    auto scratch = std::make_unique<base::WholeFile>(folder.fd(), folder.name(), 0600);
    if (scratch->error() != 0) return false;
    t.scratch = std::move(scratch);
    return true;
  }

  void start(std::unique_ptr<Transfer> t) {
    // The file is opened before the easy handle exists, so a failure here leaves nothing in the
    // multi handle or in active_ to undo; the error is posted and the transfer ends with this
    // call.
    if (t->task->kind_ == HttpTask::Kind::Download && !openTempFile(*t)) {
      post(*t, HttpTask::Outcome{std::nullopt, "", std::nullopt,
                                 httpError(kHttpErrorCannotCreateFile, "cannot create the download file",
                                           t->task->request_.url)});
      return;
    }
    t->easy = curl_easy_init();
    configure(*t, t->task->request_.url, nullptr, "");
    curl_multi_add_handle(multi_, t->easy);
    CURL* key = t->easy;
    active_[key] = std::move(t);
  }

  // The easy handle leaves the multi handle before it is cleaned up, as libcurl requires, and the
  // header list is freed after the handle that refers to it. The pointers are cleared, so a second
  // call does nothing.
  void release(Transfer& t) {
    if (t.easy) {
      curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.headers) curl_slist_free_all(t.headers);
    t.headers = nullptr;
    t.scratch.reset();
  }

  void post(Transfer& t, HttpTask::Outcome outcome) {
    // The closure holds its own reference to the task, because the transfer is usually erased
    // right after this.
    auto task = t.task;
    RunLoop::main().async([task, outcome = std::move(outcome)]() mutable { task->complete(std::move(outcome)); });
  }

  // True when the transfer restarts with a credential.
  bool answerChallenge(Transfer& t, const HttpResponse& response) {
    if (response.statusCode != 401) return false;
    auto header = response.valueForHTTPHeaderField("WWW-Authenticate");
    if (!header) return false;
    // The rule is copied under the session's lock and called after the lock is released, so it may
    // call the session's setters without locking the same mutex twice. It runs on the network
    // thread, so the other transfers wait while it decides.
    HttpSession::ChallengeRule rule;
    if (auto session = t.session.lock()) {
      std::lock_guard<std::mutex> lock(session->mutex_);
      rule = session->challengeRule_;
    }
    if (!rule) return false;
    auto parts = parseURL(response.url);
    if (!parts) return false;
    auto [scheme, realm] = parseChallenge(*header);
    // The rule is told how many credentials this transfer has already sent: 0 at the first 401, 1
    // if the server refuses that one. No limit is set here, so it is for the rule to stop offering
    // a credential that keeps failing.
    AuthenticationChallenge challenge{parts->origin(), scheme, realm, t.authAttempts};
    URLCredential credential;
    const auto disposition = rule(*t.task, challenge, credential);
    if (disposition == AuthChallengeDisposition::CancelAuthenticationChallenge) {
      t.task->abandoned_ = true;
      post(t, HttpTask::Outcome{std::nullopt, "", std::nullopt,
                                httpError(kHttpErrorCancelled, "authentication cancelled", t.task->request_.url)});
      return true;
    }
    // Any other answer leaves the 401 as an ordinary reply, which the task's completion receives
    // with its body.
    if (disposition != AuthChallengeDisposition::UseCredential) return false;
    // Ask again, with the credential, at the address that asked for it only.
    if (t.scratch && (t.writeError != 0 || ::ftruncate(t.scratch->fd(), 0) != 0 ||
                      ::lseek(t.scratch->fd(), 0, SEEK_SET) != 0)) {
      return false;
    }
    ++t.authAttempts;
    // The handle must be out of the multi handle to run again; adding it back starts a new
    // transfer with the same handle, header list and callbacks.
    curl_multi_remove_handle(multi_, t.easy);
    t.body.clear();
    t.responseHeaders.clear();
    configure(t, response.url, &credential, scheme);
    curl_multi_add_handle(multi_, t.easy);
    return true;
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    Transfer& t = *it->second;
    // Whoever abandoned the task sees to its completion, so the transfer is dropped here without
    // posting an outcome.
    if (t.task->abandoned_) {
      release(t);
      active_.erase(it);
      return;
    }
    const std::string& url = t.task->request_.url;
    HttpTask::Outcome outcome;
    // The transfer's own flags are read before libcurl's code, which would say no more than that
    // writing failed. An HTTP status such as 404 is not a failure at this level: it arrives in the
    // response with no error set.
    if (code != CURLE_OK) {
      if (t.writeError != 0) {
        outcome.error = httpError(kHttpErrorCannotWriteToFile,
                                  std::string("cannot write the download file: ") + std::strerror(t.writeError), url);
      } else if (t.overflow) {
        outcome.error = httpError(kHttpErrorDataLengthExceedsMaximum,
                                  "the reply passed its bound of " + std::to_string(t.maxBytes) + " bytes", url);
      } else {
        outcome.error = errorForCurl(code, t.errorBuffer, url);
      }
    } else {
      HttpResponse response;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      char* effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      response.statusCode = static_cast<int>(status);
      response.url = effective ? effective : url;
      response.headers = t.responseHeaders;
      // True means the transfer was either restarted, in which case it stays in active_ under the
      // same handle, or cancelled by the rule, which has already posted the outcome and leaves the
      // transfer to be removed here.
      if (answerChallenge(t, response)) {
        if (t.task->abandoned_) {
          release(t);
          active_.erase(it);
        }
        return;
      }
      std::string failure;
      // When placing fails the completion gets both the response and the error, and no file path.
      if (t.scratch && !placeDownload(t, response, outcome.filePath, failure)) {
        outcome.error =
            httpError(kHttpErrorCannotCreateFile, "cannot move the download to its destination: " + failure, url);
      }
      outcome.response = std::move(response);
      outcome.body = std::move(t.body);
    }
    release(t);  // drops an unplaced download file before the completion can look
    post(t, std::move(outcome));
    active_.erase(it);
  }

  // Moves the finished download where the rules say; false with the cause
  // in failure when it is not placed whole. No destination leaves path
  // empty (the file is dropped). The file is placed only once it is
  // flushed: renamed there on the caches' file system, copied to another.
  bool placeDownload(Transfer& t, const HttpResponse& response, std::optional<std::string>& path,
                     std::string& failure) {
    // The task's own destination comes before the session's rule. Either is called on the network
    // thread with the session's lock released, and whatever the status, so a rule that does not
    // want a 404 page saved has to look at the response and return nothing.
    HttpTask::DownloadDestination rule = t.destination;
    if (!rule) {
      if (auto session = t.session.lock()) {
        std::lock_guard<std::mutex> lock(session->mutex_);
        rule = session->downloadRule_;
      }
    }
    std::optional<std::string> destination = rule ? rule(*t.task, response) : std::nullopt;
    if (!destination || destination->empty()) return true;
    const FileFolder folder(*destination, true);
    if (folder.fd() < 0) {
      failure = std::strerror(folder.error());
      return false;
    }
    const int placed = t.scratch->commitAt(folder.fd(), folder.name());
    // A rename cannot cross file systems and gives EXDEV; the contents are then copied from the
    // still open scratch file. path is set only after one of the two ways has succeeded.
    if (placed == EXDEV) {
      if (!copyFileAtomically(t.scratch->fd(), *destination, &failure)) return false;
    } else if (placed != 0) {
      failure = t.scratch->failure();
      return false;
    }
    path = destination;
    return true;
  }

  // Each round takes the new transfers, drops the abandoned ones, lets libcurl work, deals with
  // finished transfers and then waits for network activity, a wakeup or one second. Since
  // abandoned transfers are dropped before libcurl runs, a task cancelled while still in the
  // incoming list sends nothing.
  void loop() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        incoming.swap(incoming_);
      }
      for (auto& transfer : incoming) start(std::move(transfer));
      for (auto it = active_.begin(); it != active_.end();) {
        if (it->second->task->abandoned_) {
          release(*it->second);
          it = active_.erase(it);
        } else {
          ++it;
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        // The handle and result are passed as values, because finish may remove the handle and the
        // message does not outlive that.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stop_ = false;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;
  std::thread thread_;
};

// -------------------------------------------------------------------- HttpTask

HttpTask::HttpTask(std::shared_ptr<HttpSession> session, uint64_t identifier, Kind kind, HttpRequest request)
    : identifier_(identifier), kind_(kind), request_(std::move(request)), session_(std::move(session)) {}

HttpTask::~HttpTask() = default;

void HttpTask::start() {
  RunLoop& loop = RunLoop::main();
  loopGeneration_ = loop.generation();
  timeout_ = request_.timeoutInterval > 0.0 ? request_.timeoutInterval : session_->configuration().timeoutIntervalForRequest;
  auto self = shared_from_this();
  // Refusals also go through the loop, so that the caller has its task in hand before the
  // completion runs.
  auto failSoon = [&](Error error) {
    loop.async([self, error] { self->complete(Outcome{std::nullopt, "", std::nullopt, error}); });
  };
  if (auto refusal = refusalOfURL(request_.url, "platform::HttpSession")) {
    failSoon(*refusal);
    return;
  }
  // Time-outs are measured on the loop's clock no one sets.
  const double started = loop.uptime();
  lastActivity_ = started;
  const double total = session_->configuration().timeoutIntervalForResource;
  // 0 stands for no overall deadline. The first check comes at the earlier of the two limits: with
  // a time-out of 60 s and a total of 30 s, after 30 s.
  deadline_ = total > 0.0 ? started + total : 0.0;
  // The timer holds the task weakly, so a pending check does not keep a finished task alive.
  std::weak_ptr<HttpTask> weak = self;
  timeoutCall_ = loop.after(deadline_ > 0.0 ? std::min(timeout_, total) : timeout_, [weak] {
    if (auto task = weak.lock()) task->checkTimeout();
  });
  HttpEngine::shared().add(self);
}

// One timer is set again when it fires instead of at every arriving byte. With a time-out of 60 s
// and the last byte at 45 s, the check at 60 s finds 15 s idle and comes back 45 s later. The 1e-9
// absorbs rounding, so a check that fires at its limit is not sent round again for a sliver of
// time.
void HttpTask::checkTimeout() {
  if (completed_) return;
  RunLoop& loop = RunLoop::main();
  const double now = loop.uptime();
  const double idle = now - lastActivity_.load();
  const bool overdue = deadline_ > 0.0 && now + 1e-9 >= deadline_;
  if (idle + 1e-9 < timeout_ && !overdue) {
    double wait = timeout_ - idle;
    if (deadline_ > 0.0) wait = std::min(wait, deadline_ - now);
    std::weak_ptr<HttpTask> weak = shared_from_this();
    timeoutCall_ = loop.after(wait, [weak] {
      if (auto task = weak.lock()) task->checkTimeout();
    });
    return;
  }
  // Abandoned before completing, so that the network thread stops spending work on a reply that no
  // one will receive.
  abandoned_ = true;
  HttpEngine::shared().wake();
  const std::string why = overdue ? "The request did not finish within " +
                                        formatSeconds(session_->configuration().timeoutIntervalForResource) + "."
                                  : std::string("The request timed out.");
  complete(Outcome{std::nullopt, "", std::nullopt, httpError(kHttpErrorTimedOut, why, request_.url)});
}

void HttpTask::cancel() {
  // A second cancel does nothing. The flag is set at once, while the completion comes later from
  // the loop; if an outcome was posted before the cancel, that one arrives first and the
  // cancellation is ignored.
  if (completed_ || abandoned_) return;
  abandoned_ = true;
  HttpEngine::shared().wake();
  auto self = shared_from_this();
  RunLoop::main().async([self] {
    self->complete(Outcome{std::nullopt, "", std::nullopt, httpError(kHttpErrorCancelled, "cancelled", self->request_.url)});
  });
}

// Main loop only, and effective once. completed_ is set before the callbacks run, so a cancel()
// from inside one has no effect. The task's completion is called before the session's hook.
void HttpTask::complete(Outcome outcome) {
  if (completed_) return;
  completed_ = true;
  abandoned_ = true;
  if (timeoutCall_) timeoutCall_->cancel();
  timeoutCall_.reset();
  // The session and the callbacks are moved out of the task so that references they hold, perhaps
  // to the task itself, end with this call. This comes before the generation check, so they are
  // let go even when the outcome is dropped.
  auto session = std::move(session_);
  auto dataCompletion = std::move(dataCompletion_);
  auto downloadCompletion = std::move(downloadCompletion_);
  destination_ = nullptr;
  if (RunLoop::main().generation() != loopGeneration_) return;  // started before the loop was reset
  response_ = outcome.response;
  auto self = shared_from_this();
  if (dataCompletion) dataCompletion(self, outcome.response, std::move(outcome.body), outcome.error);
  if (downloadCompletion) downloadCompletion(self, outcome.response, outcome.filePath, outcome.error);
  if (session) {
    std::function<void(const std::shared_ptr<HttpTask>&, const std::optional<Error>&)> hook;
    {
      std::lock_guard<std::mutex> lock(session->mutex_);
      hook = session->didComplete_;
    }
    if (hook) hook(self, outcome.error);
  }
}

// ----------------------------------------------------------------- HttpSession

std::shared_ptr<HttpSession> HttpSession::create(SessionConfiguration configuration) {
  return std::shared_ptr<HttpSession>(new HttpSession(std::move(configuration)));
}

HttpSession::~HttpSession() = default;

// Tasks hold their session strongly until they complete, while the session lists them weakly, so
// neither keeps the other for good. Entries of tasks that are gone are removed whenever a new one
// is made, which keeps the list from growing.
std::shared_ptr<HttpTask> HttpSession::makeTask(HttpTask::Kind kind, HttpRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<HttpTask> task(new HttpTask(shared_from_this(), nextIdentifier_++, kind, std::move(request)));
  tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [](const auto& w) { return w.expired(); }), tasks_.end());
  tasks_.push_back(task);
  return task;
}

std::shared_ptr<HttpTask> HttpSession::dataTask(HttpRequest request, HttpTask::DataCompletion completion) {
  auto task = makeTask(HttpTask::Kind::Data, std::move(request));
  // The completion is stored before start(), which may already queue a refusal or hand the task to
  // the network thread.
  task->dataCompletion_ = std::move(completion);
  task->start();
  return task;
}

std::shared_ptr<HttpTask> HttpSession::downloadTask(HttpRequest request, HttpTask::DownloadDestination destination,
                                                    HttpTask::DownloadCompletion completion) {
  auto task = makeTask(HttpTask::Kind::Download, std::move(request));
  task->destination_ = std::move(destination);
  task->downloadCompletion_ = std::move(completion);
  task->start();
  return task;
}

// Applies to downloads without a destination of their own. It is read when a download finishes, so
// a change also affects those already running.
void HttpSession::setDownloadTaskDidFinishDownloading(HttpTask::DownloadDestination rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloadRule_ = std::move(rule);
}

void HttpSession::setTaskDidComplete(
    std::function<void(const std::shared_ptr<HttpTask>&, const std::optional<Error>&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  didComplete_ = std::move(hook);
}

void HttpSession::setTaskDidReceiveAuthenticationChallenge(ChallengeRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  challengeRule_ = std::move(rule);
}

void HttpSession::setDidFinishEventsForBackgroundURLSession(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  backgroundEventsFinished_ = std::move(hook);
}

void HttpSession::didFinishEventsForBackgroundURLSession() {
  // Copied under the lock and called without it, so the hook may itself set hooks on this session;
  // std::mutex may not be locked twice by one thread.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = backgroundEventsFinished_;
  }
  if (hook) hook();
}

// Strong references are gathered under the lock and the tasks are cancelled after it is released.
// They keep each task alive while it is cancelled; the completions follow later on the main loop.
void HttpSession::cancelAllTasks() {
  std::vector<std::shared_ptr<HttpTask>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& weak : tasks_) {
      if (auto task = weak.lock()) running.push_back(task);
    }
  }
  for (auto& task : running) task->cancel();
}

// ------------------------------------------------------- synchronous request

namespace {

struct SynchronousTransfer {
  std::string body;
  HeaderList headers;
  size_t maxBytes = 0;
  bool overflow = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

size_t onSynchronousHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<SynchronousTransfer*>(user);
  const size_t n = size * count;
  const std::string line(data, n);
  // A status line begins a new reply, for example after a redirect, so the headers kept are those
  // of the last one.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos) t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return n;
}

size_t onSynchronousBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<SynchronousTransfer*>(user);
  const size_t n = size * count;
  // The same rule as for tasks: a body of exactly maxBytes is accepted, and returning 0 makes
  // libcurl stop.
  if (t->body.size() + n > t->maxBytes) {
    t->overflow = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

// Blocks the calling thread until the reply is in or has failed, without the engine, a session or
// the main loop. A 401 is returned like other replies, as there is no challenge rule here. The
// reply has either an error or a response with its body, not both.
SynchronousReply sendSynchronousRequest(const HttpRequest& request, double timeoutSeconds, size_t maximumBodyBytes) {
  SynchronousReply reply;
  if (auto refusal = refusalOfURL(request.url, "platform::sendSynchronousRequest")) {
    reply.error = refusal;
    return reply;
  }
  // Initialised once for the process; a static local is set up by one thread while others wait for
  // it.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* e = curlReady ? curl_easy_init() : nullptr;
  if (!e) {
    reply.error = httpError(kHttpErrorUnknown, "cannot start the request", request.url);
    return reply;
  }
  SynchronousTransfer t;
  t.maxBytes = maximumBodyBytes;
  curl_slist* headers = nullptr;
  applyRequestOptions(e, request.url, request, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onSynchronousHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onSynchronousBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
  // libcurl takes milliseconds, so 2.5 s becomes 2500. A timeout of zero or less becomes 0, which
  // to libcurl means no limit on the whole transfer.
  const long timeoutMs = timeoutSeconds > 0 ? static_cast<long>(timeoutSeconds * 1000) : 0L;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    // Both cases end as a write error or another libcurl code, so the overflow flag is asked first
    // to name the bound.
    reply.error = t.overflow ? httpError(kHttpErrorDataLengthExceedsMaximum,
                                         "the reply passed its bound of " + std::to_string(maximumBodyBytes) + " bytes",
                                         request.url)
                             : errorForCurl(code, t.errorBuffer, request.url);
  } else {
    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    response.statusCode = static_cast<int>(status);
    response.url = effective ? effective : request.url;
    response.headers = std::move(t.headers);
    reply.response = std::move(response);
    reply.body = std::move(t.body);
  }
  // The handle goes before the header list it refers to. Both the failed and the successful path
  // come through here.
  curl_easy_cleanup(e);
  if (headers) curl_slist_free_all(headers);
  return reply;
}

}  // namespace platform
