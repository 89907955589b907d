#include "platform/net/http_session_manager.h"

#include "platform/net/url.h"

namespace platform {

HttpSessionManager::HttpSessionManager(std::string baseURL, SessionConfiguration configuration)
    : baseURL_(std::move(baseURL)),
      session_(HttpSession::create(std::move(configuration))),
      requestSerializer_(std::make_shared<HttpRequestSerializer>()),
      responseSerializer_(std::make_shared<JsonResponseSerializer>()) {}

std::shared_ptr<HttpTask> HttpSessionManager::GET(const std::string& path, const Parameters& parameters,
                                                  Success success, Failure failure) {
  return dataTaskWithHTTPMethod("GET", path, parameters, std::move(success), std::move(failure));
}

std::shared_ptr<HttpTask> HttpSessionManager::POST(const std::string& path, const Parameters& parameters,
                                                   Success success, Failure failure) {
  return dataTaskWithHTTPMethod("POST", path, parameters, std::move(success), std::move(failure));
}

std::shared_ptr<HttpTask> HttpSessionManager::dataTaskWithHTTPMethod(const std::string& method,
                                                                     const std::string& path,
                                                                     const Parameters& parameters, Success success,
                                                                     Failure failure) {
  Error error;
  auto request = requestSerializer_->requestWithMethod(method, resolveURL(baseURL_, path), parameters, &error);
  if (!request) {
    RunLoop::main().async([failure, error] {
      if (failure) failure(nullptr, error);
    });
    return nullptr;
  }
  auto serializer = responseSerializer_;
  auto handle = [serializer, success = std::move(success), failure = std::move(failure)](
                    const std::shared_ptr<HttpTask>& task, const std::optional<HttpResponse>& response,
                    const std::string& body, const std::optional<Error>& transportError) {
    if (transportError || !response) {
      if (failure) failure(task, transportError ? *transportError : httpError(kHttpErrorUnknown, "no reply"));
      return;
    }
    Error replyError;
    auto object = serializer->responseObjectForResponse(*response, body, replyError);
    if (!object) {
      if (failure) failure(task, replyError);
      return;
    }
    if (success) success(task, *object);
  };
  if (!completionQueue_) return session_->dataTask(std::move(*request), std::move(handle));
  return session_->dataTask(
      std::move(*request),
      [queue = completionQueue_, handle = std::move(handle)](
          const std::shared_ptr<HttpTask>& task, const std::optional<HttpResponse>& response, std::string body,
          const std::optional<Error>& transportError) {
        queue->async([handle, task, response, body = std::move(body), transportError] {
          handle(task, response, body, transportError);
        });
      });
}

std::shared_ptr<HttpTask> HttpSessionManager::downloadTaskWithRequest(HttpRequest request,
                                                                      HttpTask::DownloadDestination destination,
                                                                      HttpTask::DownloadCompletion completion) {
  return session_->downloadTask(std::move(request), std::move(destination), std::move(completion));
}

}  // namespace platform
