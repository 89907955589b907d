#include "platform/net/serialization.h"

#include <iconv.h>

#include <cerrno>

#include "platform/net/url.h"

namespace platform {

const char* const kHttpSerializationErrorDomain = "platform.http.serialization";

namespace {

Error serializationError(int code, const std::string& description, const HttpResponse& response) {
  Value info = Value::object();
  info.set("description", Value(description));
  info.set("url", Value(redactedURL(response.url)));
  info.set("statusCode", Value(response.statusCode));
  info.set("contentType", Value(response.mimeType()));
  return Error(kHttpSerializationErrorDomain, code, info);
}

bool isUtf8Name(const std::string& charset) {
  return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii";
}

// The body in UTF-8; nothing when the character set is unknown or the bytes
// do not fit it.
std::optional<std::string> toUtf8(const std::string& body, const std::string& charset) {
  if (isUtf8Name(charset)) return body;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in = body;
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char buffer[4096];
  bool ok = true;
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, sizeof buffer - outLeft);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

const char* statusText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 500: return "internal server error";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    default: return "unacceptable status";
  }
}

}  // namespace

// ------------------------------------------------------------------- requests

void HttpRequestSerializer::setValueForHTTPHeaderField(const std::string& value, const std::string& field) {
  HttpRequest holder;
  holder.headers = headers_;
  holder.setValueForHTTPHeaderField(value, field);
  headers_ = holder.headers;
}

std::optional<HttpRequest> HttpRequestSerializer::requestWithMethod(const std::string& method, const std::string& url,
                                                                    const Parameters& parameters, Error* error) const {
  if (!parseURL(url)) {
    if (error) *error = httpError(kHttpErrorBadURL, "unsupported URL", url);
    return std::nullopt;
  }
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers_;
  request.timeoutInterval = timeoutInterval_;
  if (method == "GET" || method == "HEAD" || method == "DELETE") {
    if (!parameters.empty()) {
      const std::string query = queryString(parameters);
      const size_t fragment = request.url.find('#');
      const std::string head = request.url.substr(0, fragment);
      const std::string tail = fragment == std::string::npos ? "" : request.url.substr(fragment);
      request.url = head + (head.find('?') == std::string::npos ? "?" : "&") + query + tail;
    }
  } else {
    encodeBody(request, parameters);
  }
  return request;
}

void HttpRequestSerializer::encodeBody(HttpRequest& request, const Parameters& parameters) const {
  if (!request.valueForHTTPHeaderField("Content-Type")) {
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
  }
  request.body = queryString(parameters);
}

void JsonRequestSerializer::encodeBody(HttpRequest& request, const Parameters& parameters) const {
  if (!request.valueForHTTPHeaderField("Content-Type")) {
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
  }
  Value object = Value::object();
  for (const auto& [key, value] : parameters) object.set(key, Value(value));
  request.body = object.toJson();
}

// ------------------------------------------------------------------- replies

bool HttpResponseSerializer::validateResponse(const HttpResponse& response, const std::string& body,
                                              Error& error) const {
  if (response.statusCode < 200 || response.statusCode > 299) {
    error = serializationError(kHttpErrorBadServerResponse,
                               std::string("Request failed: ") + statusText(response.statusCode) + " (" +
                                   std::to_string(response.statusCode) + ")",
                               response);
    return false;
  }
  const std::string type = response.mimeType();
  if (!acceptableContentTypes_.empty() && !acceptableContentTypes_.count(type) && !(type.empty() && body.empty())) {
    error = serializationError(kHttpErrorCannotDecodeContentData,
                               "Request failed: unacceptable content-type: " + (type.empty() ? "(none)" : type),
                               response);
    return false;
  }
  return true;
}

std::optional<Value> HttpResponseSerializer::responseObjectForResponse(const HttpResponse& response,
                                                                       const std::string& body, Error& error) const {
  if (!validateResponse(response, body, error)) return std::nullopt;
  return Value(body);
}

JsonResponseSerializer::JsonResponseSerializer() {
  setAcceptableContentTypes({"application/json", "text/json", "text/javascript"});
}

std::optional<Value> JsonResponseSerializer::responseObjectForResponse(const HttpResponse& response,
                                                                       const std::string& body, Error& error) const {
  if (!validateResponse(response, body, error)) return std::nullopt;
  if (body.empty() || body == " ") return Value();
  auto text = toUtf8(body, response.textEncodingName());
  if (!text) {
    error = serializationError(kHttpErrorCannotDecodeContentData,
                               "Request failed: the body does not fit its character set", response);
    return std::nullopt;
  }
  std::string reason;
  auto parsed = Value::parseJson(*text, &reason);
  if (!parsed) {
    error = serializationError(kHttpSerializationErrorInvalidJson,
                               "The data couldn't be read because it isn't in the correct format (" + reason + ").",
                               response);
    return std::nullopt;
  }
  return parsed;
}

}  // namespace platform
