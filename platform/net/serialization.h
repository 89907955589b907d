#pragma once
// Request and response serializers of the session manager.
//
// HttpRequestSerializer puts text parameters into the URL query for GET, HEAD
// and DELETE and into an "application/x-www-form-urlencoded" body for other
// methods. JsonRequestSerializer sends the parameters as a JSON object body.
//
// HttpResponseSerializer accepts status codes 200 to 299 and, when it has a
// set of acceptable content types, only those (a reply without a content type
// passes only when its body is empty). JsonResponseSerializer accepts
// "application/json", "text/json" and "text/javascript" by default, decodes
// the body from the reply's character set to UTF-8 and parses it as JSON,
// keeping nulls; an empty body gives an absent value.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/http_session.h"

namespace platform {

// Reply-checking errors: domain and codes (the codes of the transport domain
// where one fits).
extern const char* const kHttpSerializationErrorDomain;  // "platform.http.serialization"
constexpr int kHttpSerializationErrorInvalidJson = 3840;

using Parameters = std::map<std::string, std::string>;

class HttpRequestSerializer {
 public:
  virtual ~HttpRequestSerializer() = default;

  // Nothing (and error set) when the URL is not an absolute http(s) URL.
  virtual std::optional<HttpRequest> requestWithMethod(const std::string& method, const std::string& url,
                                                       const Parameters& parameters, Error* error) const;

  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
  double timeoutInterval() const { return timeoutInterval_; }
  // Headers added to every request.
  void setValueForHTTPHeaderField(const std::string& value, const std::string& field);

 protected:
  virtual void encodeBody(HttpRequest& request, const Parameters& parameters) const;

 private:
  double timeoutInterval_ = 0.0;  // 0: the session's
  HeaderList headers_;
};

class JsonRequestSerializer : public HttpRequestSerializer {
 protected:
  void encodeBody(HttpRequest& request, const Parameters& parameters) const override;
};

class HttpResponseSerializer {
 public:
  virtual ~HttpResponseSerializer() = default;

  // The reply object, or nothing with error set.
  virtual std::optional<Value> responseObjectForResponse(const HttpResponse& response, const std::string& body,
                                                         Error& error) const;

  void setAcceptableContentTypes(std::set<std::string> types) { acceptableContentTypes_ = std::move(types); }
  const std::set<std::string>& acceptableContentTypes() const { return acceptableContentTypes_; }

 protected:
  bool validateResponse(const HttpResponse& response, const std::string& body, Error& error) const;

 private:
  std::set<std::string> acceptableContentTypes_;
};

class JsonResponseSerializer : public HttpResponseSerializer {
 public:
  JsonResponseSerializer();
  std::optional<Value> responseObjectForResponse(const HttpResponse& response, const std::string& body,
                                                 Error& error) const override;
};

}  // namespace platform
