// The content-delivery test node answers ranges as HTTP says; transports and
// channels rely on it.
#include "testing/cdn_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/common/timer.h"
#include "engine/core/supernode/http_downloader.h"
#include "testing/temp_dir.h"

namespace protocol::cdn {
namespace {

class Fetch : public core::supernode::HttpDownloaderListener {
 public:
  void onHttpDownloadCompleted(core::supernode::HttpDownloader*) override { done = true; }
  bool done = false;
};

TEST(CdnFixtureTest, AnswersRangesFilesAndDirectories) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir.file("a.ts"), "directory file");
  testing_support::CdnFixture fixture;
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>('0' + i % 10);
  fixture.setFile("/f.bin", data);
  EXPECT_EQ(fixture.addDirectory(dir.path(), "/dir"), 1u);
  // Made per request, from its query.
  fixture.setGenerated("/made", [](const testing_support::CdnRequest& request) {
    return "made for " + request.query.at("who");
  });

  const struct {
    const char* path;
    const char* range;
    int status;
    std::string body;
    const char* contentRange;
  } cases[] = {
      {"/f.bin", "", 200, data, ""},
      {"/f.bin", "bytes=10-19", 206, data.substr(10, 10), "bytes 10-19/100"},
      {"/f.bin", "bytes=95-", 206, data.substr(95), "bytes 95-99/100"},
      {"/f.bin", "bytes=90-200", 206, data.substr(90), "bytes 90-99/100"},
      {"/f.bin", "bytes=-5", 206, data.substr(95), "bytes 95-99/100"},
      {"/f.bin", "bytes=100-", 416, "", "bytes */100"},
      {"/f.bin", "bytes=x-y", 200, data, ""},
      {"/dir/a.ts", "", 200, "directory file", ""},
      {"/missing", "", 404, "not found: /missing", ""},
      {"/made?who=a", "", 200, "made for a", ""},
      {"/made?who=bc", "bytes=9-", 206, "bc", "bytes 9-10/11"},
  };
  boost::asio::io_context io;
  for (const auto& row : cases) {
    Fetch listener;
    auto downloader = std::make_shared<core::supernode::HttpDownloader>(io, &listener);
    if (*row.range != '\0') downloader->requestHeaders["Range"] = row.range;
    downloader->start(fixture.url(row.path));
    ASSERT_TRUE(core::common::runUntil(io, [&] { return listener.done; })) << row.path << " " << row.range;
    EXPECT_EQ(downloader->response.statusCode, row.status) << row.range;
    EXPECT_EQ(downloader->response.body, row.body) << row.range;
    const auto header = downloader->response.headers.find("content-range");
    EXPECT_EQ(header == downloader->response.headers.end() ? "" : header->second, row.contentRange) << row.range;
  }
  const auto requests = fixture.requestsFor("/f.bin");
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("range"), "bytes=10-19");
}

}  // namespace
}  // namespace protocol::cdn
