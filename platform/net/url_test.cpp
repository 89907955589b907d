#include "platform/net/url.h"

#include <gtest/gtest.h>

#include "platform/net/serialization.h"

namespace platform {
namespace {

TEST(UrlTest, EncodingAndQueries) {
  EXPECT_EQ(percentEncode("a b&c=d/é~-._"), "a%20b%26c%3Dd%2F%C3%A9~-._");
  EXPECT_EQ(percentEncode("58,21:AB&x=%", ":,"), "58,21:AB%26x%3D%25");
  EXPECT_EQ(percentDecode("a%20b%2Cc+d%zz%4"), "a b,c+d%zz%4");
  EXPECT_EQ(percentDecode("c+d", true), "c d");
  EXPECT_EQ(queryString({{"ids", "0,1"}, {"a", "x y"}}), "a=x%20y&ids=0%2C1");
  auto parsed = parseQueryString("ids=0%2C1&a=x+y&flag&=v&");
  EXPECT_EQ(parsed["ids"], "0,1");
  EXPECT_EQ(parsed["a"], "x y");
  EXPECT_EQ(parsed["flag"], "");
  EXPECT_EQ(parsed[""], "v");
}

TEST(UrlTest, ResolvingPathsAgainstABase) {
  struct Row {
    const char* base;
    const char* path;
    const char* url;
  } rows[] = {
      {"http://h.example", "/sis-web/app/match/get", "http://h.example/sis-web/app/match/get"},
      {"http://h.example:8080/", "/sis-web/a?version=1.0", "http://h.example:8080/sis-web/a?version=1.0"},
      {"http://h.example/api/v1", "/sis-web/a", "http://h.example/sis-web/a"},
      {"http://h.example/api/v1", "b", "http://h.example/api/b"},
      {"http://h.example/api/", "b", "http://h.example/api/b"},
      {"http://h.example", "b", "http://h.example/b"},
      {"http://h.example", "https://other.example/x", "https://other.example/x"},
  };
  for (const auto& row : rows) EXPECT_EQ(resolveURL(row.base, row.path), row.url) << row.base << " " << row.path;
}

TEST(UrlTest, ParsingTakesHttpAndHttpsOnly) {
  auto parts = parseURL("HTTP://User:Secret@Host.Example:8080/a/b?x=1#f");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "host.example");
  EXPECT_EQ(parts->port, 8080);
  EXPECT_EQ(parts->path, "/a/b");
  EXPECT_EQ(parts->query, "x=1");
  EXPECT_EQ(parts->origin(), "http://host.example:8080");
  EXPECT_EQ(parseURL("https://h")->port, 443);
  EXPECT_EQ(parseURL("http://[::1]:99/")->host, "[::1]");
  for (const char* bad : {"ftp://h/x", "file:///etc/passwd", "/relative", "http://", "http://h:0/", "http://h:99999/",
                          "http://h:8x/", "javascript:alert(1)"}) {
    EXPECT_FALSE(parseURL(bad)) << bad;
  }
}

TEST(UrlTest, RedactionHidesSecretsOnly) {
  struct Row {
    const char* url;
    const char* redacted;
  } rows[] = {
      {"http://h/p?token=abc&id=5", "http://h/p?token=***&id=5"},
      {"http://h/p?id=5&ACCESS_TOKEN=x&password=y&sig=z&tm=1&key=k&uuid=u",
       "http://h/p?id=5&ACCESS_TOKEN=***&password=***&sig=***&tm=***&key=***&uuid=***"},
      {"http://user:pw@h/p?a=1#frag", "http://h/p?a=1#frag"},
      {"http://h/p", "http://h/p"},
      {"http://h/p?keys=1&tokens=2", "http://h/p?keys=1&tokens=2"},
  };
  for (const auto& row : rows) EXPECT_EQ(redactedURL(row.url), row.redacted);
  EXPECT_EQ(redactedURLsInText("Opening 'https://h/a.ts?key=k&n=1' for reading; then http://u:p@h/b?tm=2 done"),
            "Opening 'https://h/a.ts?key=***&n=1' for reading; then http://h/b?tm=*** done");
  EXPECT_EQ(redactedURLsInText("no address here"), "no address here");
}

TEST(SerializerTest, GetParametersGoToTheQueryAndPostParametersToAForm) {
  HttpRequestSerializer serializer;
  serializer.setTimeoutInterval(20);
  Error error;
  auto get = serializer.requestWithMethod("GET", "http://h/sis-web/a?version=1.0", {{"ids", "0,1"}}, &error);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->url, "http://h/sis-web/a?version=1.0&ids=0%2C1");
  EXPECT_TRUE(get->body.empty());
  EXPECT_EQ(get->timeoutInterval, 20);
  auto post = serializer.requestWithMethod("POST", "http://h/sis-web/user/login/phone",
                                           {{"loginname", "a b"}, {"password", "p&q"}}, &error);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->url, "http://h/sis-web/user/login/phone");
  EXPECT_EQ(post->body, "loginname=a%20b&password=p%26q");
  EXPECT_EQ(post->valueForHTTPHeaderField("content-type"), "application/x-www-form-urlencoded");
  JsonRequestSerializer json;
  EXPECT_EQ(json.requestWithMethod("POST", "http://h/x", {{"a", "1"}}, &error)->body, R"({"a":"1"})");
  EXPECT_FALSE(serializer.requestWithMethod("GET", "ftp://h/x", {}, &error));
  EXPECT_EQ(error.code, kHttpErrorBadURL);
}

TEST(SerializerTest, JsonRepliesAreCheckedForStatusTypeAndSyntax) {
  JsonResponseSerializer serializer;
  auto reply = [](int status, const std::string& type) {
    HttpResponse r;
    r.url = "http://h/x?token=secret";
    r.statusCode = status;
    if (!type.empty()) r.headers = {{"Content-Type", type}};
    return r;
  };
  struct Row {
    int status;
    std::string type;
    std::string body;
    std::optional<int> errorCode;  // nothing: accepted
  } rows[] = {
      {200, "application/json", R"({"a":null})", std::nullopt},
      {201, "text/javascript; charset=utf-8", "[1]", std::nullopt},
      {200, "Application/JSON", "3", std::nullopt},
      {200, "text/html", "{}", kHttpErrorCannotDecodeContentData},
      {200, "text/plain", "{}", kHttpErrorCannotDecodeContentData},
      {200, "", "{}", kHttpErrorCannotDecodeContentData},
      {200, "", "", std::nullopt},
      {500, "application/json", "{}", kHttpErrorBadServerResponse},
      {404, "text/plain", "nope", kHttpErrorBadServerResponse},
      {200, "application/json", "<html>", kHttpSerializationErrorInvalidJson},
      {200, "application/json; charset=klingon", "{}", kHttpErrorCannotDecodeContentData},
  };
  for (const auto& row : rows) {
    Error error;
    auto object = serializer.responseObjectForResponse(reply(row.status, row.type), row.body, error);
    EXPECT_EQ(!object, row.errorCode.has_value()) << row.status << " " << row.type << " " << row.body;
    if (row.errorCode) {
      EXPECT_EQ(error.code, *row.errorCode) << row.status << " " << row.type << " " << row.body;
      EXPECT_EQ(error.domain, kHttpSerializationErrorDomain);
      EXPECT_EQ(error.userInfo["url"], Value("http://h/x?token=***"));
    }
  }
  Error error;
  EXPECT_TRUE(serializer.responseObjectForResponse(reply(200, "application/json"), "", error)->isAbsent());
  EXPECT_TRUE((*serializer.responseObjectForResponse(reply(200, "application/json"), R"({"a":null})", error))["a"].isNull());

  // Another character set is decoded to UTF-8 before parsing.
  auto latin = serializer.responseObjectForResponse(reply(200, "application/json; charset=ISO-8859-1"),
                                                    "{\"name\":\"caf\xe9\"}", error);
  ASSERT_TRUE(latin);
  EXPECT_EQ((*latin)["name"], Value("caf\xc3\xa9"));

  serializer.setAcceptableContentTypes({"application/json", "text/json", "text/javascript", "text/html"});
  EXPECT_TRUE(serializer.responseObjectForResponse(reply(200, "text/html"), "{}", error));
}

}  // namespace
}  // namespace platform
