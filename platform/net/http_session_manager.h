#pragma once
// A session manager: an HTTP session with a base URL, a request serializer
// and a response serializer. GET and POST build the request from a path
// relative to the base and text parameters, start it, and hand the parsed
// reply (or the error) to the success (or failure) handler on the main loop,
// or on the completion queue when one is set: then the reply is also parsed
// there, so a large reply never holds the main loop.
#include <functional>
#include <memory>
#include <string>

#include "platform/net/http_session.h"
#include "platform/net/serialization.h"
#include "platform/runloop/dispatch_queue.h"

namespace platform {

class HttpSessionManager {
 public:
  using Success = std::function<void(const std::shared_ptr<HttpTask>&, const Value&)>;
  using Failure = std::function<void(const std::shared_ptr<HttpTask>&, const Error&)>;

  HttpSessionManager(std::string baseURL, SessionConfiguration configuration);
  virtual ~HttpSessionManager() = default;

  const std::string& baseURL() const { return baseURL_; }
  const std::shared_ptr<HttpSession>& session() const { return session_; }

  void setRequestSerializer(std::shared_ptr<HttpRequestSerializer> serializer) { requestSerializer_ = std::move(serializer); }
  const std::shared_ptr<HttpRequestSerializer>& requestSerializer() const { return requestSerializer_; }
  void setResponseSerializer(std::shared_ptr<HttpResponseSerializer> serializer) { responseSerializer_ = std::move(serializer); }
  const std::shared_ptr<HttpResponseSerializer>& responseSerializer() const { return responseSerializer_; }
  // Where replies are parsed and handlers run; null (the default): the main
  // loop. Requests take the queue set when they start.
  void setCompletionQueue(std::shared_ptr<DispatchQueue> queue) { completionQueue_ = std::move(queue); }
  const std::shared_ptr<DispatchQueue>& completionQueue() const { return completionQueue_; }

  virtual std::shared_ptr<HttpTask> GET(const std::string& path, const Parameters& parameters, Success success,
                                        Failure failure);
  virtual std::shared_ptr<HttpTask> POST(const std::string& path, const Parameters& parameters, Success success,
                                         Failure failure);
  // When the request cannot be built, no task is returned and the failure
  // handler runs on a later turn of the main loop with a null task.
  std::shared_ptr<HttpTask> dataTaskWithHTTPMethod(const std::string& method, const std::string& path,
                                                   const Parameters& parameters, Success success, Failure failure);
  std::shared_ptr<HttpTask> downloadTaskWithRequest(HttpRequest request, HttpTask::DownloadDestination destination,
                                                    HttpTask::DownloadCompletion completion);

 private:
  std::string baseURL_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<HttpRequestSerializer> requestSerializer_;
  std::shared_ptr<HttpResponseSerializer> responseSerializer_;
  std::shared_ptr<DispatchQueue> completionQueue_;
};

}  // namespace platform
