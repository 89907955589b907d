#include "engine/logic/download/curl_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/own_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/hash.h"
#include "engine/core/common/timer.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/transfer_rules.h"
#include "engine/logic/download/transfer_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/log_capture.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

using testing_support::CdnFault;

class RecordingStatus : public StautsListener {
 public:
  void onStatusChange(int32_t state, const std::string& text) override {
    (void)text;
    states.push_back(state);
  }
  std::vector<int32_t> states;
};

// The Range headers of the GET requests of a path, in order.
std::vector<std::string> rangesAsked(const testing_support::CdnFixture& cdn, const std::string& path) {
  std::vector<std::string> ranges;
  for (const testing_support::CdnRequest& request : cdn.requestsFor(path))
    if (request.method == "GET") ranges.push_back(request.header("Range"));
  return ranges;
}

// The first byte a request's Range asks for (0 without one).
int64_t rangeFrom(const testing_support::RecordedRequest& request) {
  long long from = 0;
  std::sscanf(request.header("Range").c_str(), "bytes=%lld-", &from);
  return from;
}

// Answers the range a request asks of data as a 206 into reply, its
// Content-Range naming total (the data's length when -1) and the range cut
// to it.
void answerRange(const testing_support::RecordedRequest& request, const std::string& data,
                 testing_support::FixtureReply& reply, int64_t total = -1) {
  if (total < 0) total = static_cast<int64_t>(data.size());
  long long from = 0;
  long long to = total - 1;
  std::sscanf(request.header("Range").c_str(), "bytes=%lld-%lld", &from, &to);
  to = std::min<long long>(to, total - 1);
  reply.status = 206;
  reply.headers.push_back(
      {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(total)});
  reply.body = data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
}

class CurlTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_NOTHING); }
  ~CurlTaskTest() override {
    for (const auto& task : tasks) task->stopAndJoin();
    tasks.clear();
    io.restart();
    io.poll();
  }

  // A task for the URL writing <dir>/out/f.bin: of the size (0: unknown),
  // with that much received already of the server's file the validator
  // names.
  std::shared_ptr<CurlTask> makeTask(const std::string& url, int64_t size = 0, int64_t finished = 0,
                                     const std::string& validator = std::string()) {
    Item item;
    item.id = "t1";
    item.url = url;
    item.protocol = url.find("http://") != std::string::npos ? "http" : "ftp";
    item.filePath = filePath();
    item.tempPath = tempPath();
    item.size = size;
    item.finishedSize = finished;
    item.validator = validator;
    // A record saved with its validator vouches for the bytes there then.
    if (!validator.empty()) item.held = testing::heldOf(tempPath());
    item.state = Item::kPending;
    auto task = std::make_shared<CurlTask>(std::weak_ptr<base::Manager>(), Item::kPending, url,
                                           std::make_shared<TransferLink>(io), listener);
    task->setSignSalt(testing::kTestSalt);
    task->importFrom(item);
    tasks.push_back(task);
    return task;
  }
  // A table's next row: no file, no log line, no request or fault of the
  // one before.
  void startRow() {
    core::common::removeFile(filePath());
    core::common::removeFile(tempPath());
    logs.clear();
    cdn.clearRequests();
    cdn.clearFaults();
  }
  // Dispatches and waits for the outcome.
  bool run(const std::shared_ptr<CurlTask>& task) { return testing::runTask(io, task); }
  // Runs the task, and again after each wait for its host, until it ends
  // (or eight runs).
  bool runToEnd(const std::shared_ptr<CurlTask>& task) { return testing::runsToEnd(io, clock.clock(), task, 8) >= 0; }
  bool waitEnded(const std::shared_ptr<CurlTask>& task) { return testing::waitEnded(io, task); }
  std::string filePath() const { return dir.file("out/f.bin"); }
  std::string tempPath() const { return filePath() + ".tmp"; }
  void writeTemp(const std::string& data) {
    ::mkdir(dir.file("out").c_str(), 0700);
    testing_support::writeFile(tempPath(), data);
  }
  void hold(const std::string& path, int skip = 0) {
    for (int i = 0; i < skip; ++i) cdn.addFault(path, CdnFault{CdnFault::kDelay, 1});
    CdnFault fault;
    fault.kind = CdnFault::kHold;
    cdn.addFault(path, fault);
  }

  core::common::ScopedManualClock clock;
  testing_support::LogCapture logs;
  testing_support::TempDir dir;
  testing_support::CdnFixture cdn;
  boost::asio::io_context io;
  std::shared_ptr<RecordingStatus> listener = std::make_shared<RecordingStatus>();
  std::vector<std::shared_ptr<CurlTask>> tasks;
};

using testing::kMiB;

TEST_F(CurlTaskTest, FetchesTheFileInRangesAndMovesItIntoPlace) {
  const std::string data = base::testing::sourceBytes(5 * kMiB / 2, 1);
  cdn.setFile("/f.bin", data);
  auto task = makeTask(cdn.url("/f.bin"));
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished);
  EXPECT_EQ(task->errorCode(), 0);
  EXPECT_EQ(task->errorText(), "finished");
  EXPECT_EQ(testing_support::readFile(filePath()), data);
  EXPECT_FALSE(core::common::pathExists(tempPath()));
  EXPECT_EQ(rangesAsked(cdn, "/f.bin"),
            (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-"}));
  EXPECT_EQ(listener->states, (std::vector<int32_t>{Item::kFinished}));
  Item record;
  task->exportTo(record);
  EXPECT_EQ(record.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(record.progress, 100.0);
  EXPECT_EQ(record.finishedTime, core::common::getTimeMicros() / 1'000'000);
  EXPECT_EQ(record.downloadRate, 0);
}

TEST_F(CurlTaskTest, ContinuesFromWhatTheTemporaryFileHolds) {
  const std::string data = base::testing::sourceBytes(2 * kMiB, 2);
  cdn.setFile("/f.bin", data, "", testing_support::CdnValidators::kBoth);
  struct Case {
    int64_t onDisk;  // -1: no temporary file
    int64_t recorded;
    const char* firstRange;
  };
  const Case cases[] = {
      {kMiB + 5, 1000, "bytes=1048581-"},   // longer than recorded: from its length
      {100, 100, "bytes=100-1048675"},      // as recorded
      {-1, 5000, "bytes=0-1048575"},        // gone: from the start
  };
  for (const Case& row : cases) {
    core::common::removeFile(filePath());
    if (row.onDisk >= 0) writeTemp(data.substr(0, static_cast<size_t>(row.onDisk)));
    cdn.clearRequests();
    auto task = makeTask(cdn.url("/f.bin"), 0, row.recorded, cdn.etagOf("/f.bin"));
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_EQ(rangesAsked(cdn, "/f.bin").front(), row.firstRange);
    EXPECT_EQ(task->validator(), cdn.etagOf("/f.bin"));
    EXPECT_EQ(testing_support::readFile(filePath()), data) << row.firstRange;
  }
}

TEST_F(CurlTaskTest, ServerIgnoringRangesAddsNothingTwice) {
  const std::string data = base::testing::sourceBytes(3 * kMiB / 2, 3);
  cdn.setFile("/f.bin", data, "", testing_support::CdnValidators::kBoth);
  writeTemp(data.substr(0, kMiB));
  // HEAD, then the first range answered 200 with the whole file.
  cdn.addFault("/f.bin", CdnFault{CdnFault::kDelay, 1});
  CdnFault ignore;
  ignore.kind = CdnFault::kIgnoreRange;
  cdn.addFault("/f.bin", ignore);
  auto task = makeTask(cdn.url("/f.bin"), 0, kMiB, cdn.etagOf("/f.bin"));
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_EQ(testing_support::readFile(filePath()), data);
  EXPECT_EQ(rangesAsked(cdn, "/f.bin"), (std::vector<std::string>{"bytes=1048576-"}));
  // The bytes held are compared as the whole file comes, not fetched anew.
  EXPECT_TRUE(logs.contains("begins at byte 0: the bytes held are compared first"));
  EXPECT_TRUE(logs.contains("the server's bytes before 1048576 are those the file holds"));
  EXPECT_FALSE(logs.contains("start again from 0"));
}

// A row of APartialFileGoesOnOnlyFromTheServersFileItBegan.
struct PublishedRow {
  const char* what;
  testing_support::CdnValidators validators;
  bool replaced;
  bool probeFails;  // the HEAD answers 500: only the range's answer tells
  bool leftover;    // the temporary file holds another task's bytes
  // Published again with only its first and last 64 KiB changed (an
  // archive rewritten in place): no byte of the old one is kept.
  bool headAndTail = false;
};

// What a row of APartialFileGoesOnOnlyFromTheServersFileItBegan asked of
// the node (the GET requests) after the pause.
void expectPublishedRequests(const PublishedRow& row, const std::vector<testing_support::CdnRequest>& gets,
                             const std::string& began, const testing_support::LogCapture& logs,
                             const std::string& etag) {
  using testing_support::CdnValidators;
  if (!row.replaced && !row.leftover) {
    EXPECT_EQ(gets.front().header("Range"), "bytes=1048576-");
    EXPECT_EQ(gets.front().header("If-Range"), began);
    EXPECT_FALSE(logs.contains("start again from 0"));
  } else if (row.validators == CdnValidators::kNone || row.leftover) {
    // Nothing vouches for the bytes held: they are asked again and
    // compared first, the first differs, and the answer is written from
    // there.
    const int64_t held = row.leftover ? kMiB + 7 : kMiB;
    EXPECT_EQ(gets.front().header("Range"), "bytes=0-" + std::to_string(held - 1));
    EXPECT_FALSE(gets.front().hasHeader("If-Range"));
    EXPECT_TRUE(logs.contains("bytes that no validator vouches for (none): they are compared with the server's"));
    EXPECT_TRUE(logs.contains("are not those the file holds: the server's file changed"));
  } else if (row.probeFails) {
    // Asked for the rest of the file begun, answered with the whole new
    // file: every byte held is compared as it comes, the first differs,
    // and the answer is written from there. One request, no more.
    EXPECT_EQ(gets.front().header("If-Range"), began);
    EXPECT_TRUE(logs.contains("begins at byte 0: the bytes held are compared first"));
    EXPECT_TRUE(logs.contains("are not those the file holds: the server's file changed"));
    EXPECT_EQ(gets.size(), 1u);
  } else {
    // The probe named another validator: the bytes held are asked again
    // and compared, the first differs, then the rest comes under the new
    // validator.
    EXPECT_TRUE(logs.contains("the file holds 1048576 bytes of " + began + ": they are compared first"));
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].header("Range"), "bytes=0-1048575");
    EXPECT_FALSE(gets[0].hasHeader("If-Range"));
    EXPECT_TRUE(logs.contains("are not those the file holds: the server's file changed"));
    EXPECT_EQ(gets[1].header("Range"), "bytes=1048576-");
    EXPECT_EQ(gets[1].header("If-Range"), etag);
  }
}

// A partial file goes on only while the server's file is the one it began.
// A file published again under its URL between a pause and the resume (of
// the same length: told by a new ETag or Last-Modified date, seen by the
// length probe or by the range's If-Range, or told by nothing), and another
// task's leftover at the temporary path, each end with the server's file
// byte for byte; an unchanged file goes on where it was, asked with
// If-Range.
TEST_F(CurlTaskTest, APartialFileGoesOnOnlyFromTheServersFileItBegan) {
  using testing_support::CdnValidators;
  const PublishedRow rows[] = {
      {"unchanged", CdnValidators::kBoth, false, false, false},
      {"a new ETag, seen by the probe", CdnValidators::kETag, true, false, false},
      {"a new ETag, seen by If-Range", CdnValidators::kETag, true, true, false},
      {"a new Last-Modified, seen by If-Range", CdnValidators::kLastModified, true, true, false},
      {"no validator", CdnValidators::kNone, true, false, false},
      {"another task's leftover", CdnValidators::kBoth, false, false, true},
      {"its head and tail, seen by the probe", CdnValidators::kETag, true, false, false, true},
      {"its head and tail, seen by If-Range", CdnValidators::kETag, true, true, false, true},
  };
  const std::string first = base::testing::sourceBytes(3 * kMiB / 2, 11);
  const std::string other = base::testing::sourceBytes(3 * kMiB / 2, 12);
  constexpr size_t kEdge = 64 * 1024;
  std::string edited = first;
  edited.replace(0, kEdge, other, 0, kEdge);
  edited.replace(edited.size() - kEdge, kEdge, other, other.size() - kEdge, kEdge);
  for (const PublishedRow& row : rows) {
    SCOPED_TRACE(row.what);
    startRow();
    const std::string& second = row.headAndTail ? edited : other;
    cdn.setFile("/f.bin", first, "", row.validators);
    std::shared_ptr<CurlTask> task;
    std::string began;
    if (row.leftover) {
      writeTemp(second.substr(0, kMiB + 7));
      task = makeTask(cdn.url("/f.bin"));
    } else {
      // HEAD and the first range pass; the pause comes while the second
      // waits.
      hold("/f.bin", 2);
      task = makeTask(cdn.url("/f.bin"));
      task->dispatch();
      ASSERT_TRUE(cdn.waitForRequests(3, 60));
      EXPECT_TRUE(task->control("pause"));
      ASSERT_TRUE(waitEnded(task));
      ASSERT_EQ(task->state(), Item::kPaused) << task->errorText();
      ASSERT_EQ(task->finishedSize(), kMiB);
      began = task->validator();
      EXPECT_EQ(began, row.validators == CdnValidators::kLastModified ? cdn.lastModifiedOf("/f.bin")
                                                                       : cdn.etagOf("/f.bin"));
      cdn.release("/f.bin");
      cdn.clearFaults();
      if (row.replaced) cdn.setFile("/f.bin", second, "", row.validators);
      if (row.probeFails) cdn.addFault("/f.bin", CdnFault{CdnFault::kStatus500, 1});
      cdn.clearRequests();
      EXPECT_TRUE(task->control("resume"));
    }
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    const std::string& server = row.replaced ? second : first;
    EXPECT_TRUE(testing_support::readFile(filePath()) == server);
    std::vector<testing_support::CdnRequest> gets;
    for (const testing_support::CdnRequest& request : cdn.requestsFor("/f.bin"))
      if (request.method == "GET") gets.push_back(request);
    ASSERT_FALSE(gets.empty());
    expectPublishedRequests(row, gets, began, logs, cdn.etagOf("/f.bin"));
  }
}

// A server that does not honour If-Range answers the rest of its new file:
// another validator, whose bytes up to the file's end are asked again and
// are not the file's, so the file goes on with the new one's from the
// first byte that differs and ends whole. One whose file changes at every
// request fails once it has changed more than kMostRestarts times.
TEST_F(CurlTaskTest, ARangeOfAnotherVersionOfTheFileStartsItAgain) {
  const std::string old = base::testing::sourceBytes(2 * kMiB, 13);
  const std::string now = base::testing::sourceBytes(2 * kMiB, 14);
  std::atomic<bool> changing{false};
  std::atomic<int> version{2};
  testing_support::SportsFixture server;
  server.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
    testing_support::FixtureReply reply;
    reply.contentType = "application/octet-stream";
    if (request.method == "HEAD") {
      reply.body = std::string(now.size(), 'x');
      return reply;
    }
    const int tag = changing ? version++ : 2;
    const std::string file = changing ? base::testing::sourceBytes(now.size(), 100 + tag) : now;
    reply.headers = {{"ETag", "\"v" + std::to_string(tag) + "\""}};
    answerRange(request, file, reply);
    return reply;
  });
  writeTemp(old.substr(0, kMiB));
  auto task = makeTask(server.baseUrl() + "/f.bin", static_cast<int64_t>(old.size()), kMiB, "\"v1\"");
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == now);
  EXPECT_EQ(task->validator(), "\"v2\"");
  EXPECT_TRUE(logs.contains("asked bytes from 1048576 of the file begun (\"v1\"), the answer names it \"v2\": the "
                            "bytes held are compared first"));
  EXPECT_TRUE(logs.contains("(\"v2\") are not those the file holds: the server's file changed"));
  const std::vector<testing_support::RecordedRequest> asked = server.requestsFor("/f.bin");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("If-Range"), "\"v1\"");

  core::common::removeFile(filePath());
  writeTemp(old.substr(0, kMiB));
  changing = true;
  auto unsettled = makeTask(server.baseUrl() + "/f.bin", static_cast<int64_t>(old.size()), kMiB, "\"v1\"");
  ASSERT_TRUE(run(unsettled));
  EXPECT_EQ(unsettled->state(), Item::kFailed);
  EXPECT_EQ(unsettled->errorCode(), CurlTask::kFileChanged);
  EXPECT_EQ(unsettled->errorText(), "server file changed");
  EXPECT_FALSE(core::common::pathExists(filePath()));
}

// A file put at the download's name while it ran is never replaced: both
// stay, and the task fails naming it. The download kept whole beside it is
// never fetched again nor written into: resumed while the name is still
// taken and the server is gone, it stays as it was; touched meanwhile, its
// bytes still tell it is the download's; once the name is free, a resume
// places it without a request, with or without validators.
TEST_F(CurlTaskTest, AFileThatAppearsAtItsNameMeanwhileIsKept) {
  using testing_support::CdnValidators;
  const std::string data = base::testing::sourceBytes(2 * kMiB, 15);
  for (const CdnValidators validators : {CdnValidators::kBoth, CdnValidators::kNone}) {
    SCOPED_TRACE(validators == CdnValidators::kNone ? "no validators" : "validators");
    startRow();
    cdn.setFile("/f.bin", data, "", validators);
    hold("/f.bin", 2);
    auto task = makeTask(cdn.url("/f.bin"));
    task->dispatch();
    ASSERT_TRUE(cdn.waitForRequests(3, 60));
    testing_support::writeFile(filePath(), "the user's own");
    cdn.release("/f.bin");
    ASSERT_TRUE(waitEnded(task));
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kMoveFailed);
    const std::string kept = dir.file("out/f(1).bin");
    const std::string failure = "move file failed: a file is at \"" + filePath() +
                                "\"; the download is kept whole beside it as \"" + kept + "\"";
    EXPECT_EQ(task->errorText(), failure);
    EXPECT_TRUE(testing_support::readFile(filePath()) == "the user's own");
    EXPECT_TRUE(testing_support::readFile(kept) == data);
    EXPECT_FALSE(core::common::pathExists(tempPath()));

    // The server gone (an expired link, no network), the name still taken.
    cdn.removeFile("/f.bin");
    cdn.clearRequests();
    EXPECT_TRUE(task->control("resume"));
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->errorText(), failure);
    EXPECT_TRUE(testing_support::readFile(kept) == data);
    // Touched (a backup tool, a media scanner): the same bytes.
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), times, 0), 0);
    ASSERT_TRUE(core::common::removeFile(filePath()));
    EXPECT_TRUE(task->control("resume"));
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
    EXPECT_FALSE(core::common::pathExists(kept));
    EXPECT_EQ(cdn.requestCount(), 0u);
  }
}

// A host that cannot be resolved (or reached) is tried again after each of
// kNetworkRetryWaits, the task pending meanwhile with the cause, and failed
// only after the last, to be tried again when a growing wait ends; a
// network change starts it again at once. A cause
// time cannot mend (404) fails at once.
TEST_F(CurlTaskTest, AHostNotReachedIsTriedAgainAfterWaitsAndAtANetworkChange) {
  const std::string data = base::testing::sourceBytes(kMiB / 2, 16);
  cdn.setFile("/f.bin", data, "", testing_support::CdnValidators::kBoth);
  std::atomic<bool> answers{false};
  CurlTask::setHostLookupForTesting(
      [&](const std::string& host) { return answers && host == "dl.test" ? std::string("127.0.0.1") : std::string(); });
  auto task = makeTask("http://dl.test:" + std::to_string(cdn.port()) + "/f.bin");
  constexpr size_t kWaits = std::size(rules::kNetworkRetryWaits);
  for (size_t i = 0; i <= kWaits; ++i) {
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->errorCode(), CurlTask::kCurlFailed);
    EXPECT_EQ(task->errorText(), "curl-Couldn't resolve host name");
    if (i == kWaits) break;
    EXPECT_EQ(task->state(), Item::kPending) << i;
    EXPECT_EQ(task->retryAt() - core::common::getTimeMicros(), rules::kNetworkRetryWaits[i]) << i;
    clock->advanceMicros(rules::kNetworkRetryWaits[i]);
  }
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->retryAt() - core::common::getTimeMicros(), rules::kNetworkWaitFirst);
  EXPECT_FALSE(task->waitOver(core::common::getTimeMicros())) << "not before its wait is over";
  EXPECT_EQ(listener->states,
            (std::vector<int32_t>{Item::kPending, Item::kPending, Item::kPending, Item::kFailed}));
  EXPECT_TRUE(cdn.requestsFor("/f.bin").empty());

  answers = true;
  EXPECT_TRUE(task->networkChanged());
  EXPECT_EQ(task->state(), Item::kPending);
  EXPECT_FALSE(task->networkChanged());
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  CurlTask::setHostLookupForTesting(nullptr);
}

// Answers cut by the server (or a link on the way): a download goes on
// where a cut left it while the file's length agrees, with a validator or
// without one, and fetches the file once. One whose every answer starts
// from byte 0 again and is cut ends failed with the cause, having fetched
// no more than kMostFetched + 1 times the file.
TEST_F(CurlTaskTest, AnAnswerCutGoesOnWhereItWasAndEndlessCutsEnd) {
  using testing_support::CdnValidators;
  const std::string data = base::testing::sourceBytes(4 * kMiB, 21);
  const int64_t size = static_cast<int64_t>(data.size());
  constexpr int64_t kCutAt = 600'000;
  struct Row {
    const char* what;
    CdnValidators validators;
    int cuts;        // answers cut after kCutAt bytes; -1: every one
    bool wholeFile;  // every answer the whole file, ranges ignored
  };
  const Row rows[] = {
      {"one cut, no validator", CdnValidators::kNone, 1, false},
      {"one cut, an ETag", CdnValidators::kETag, 1, false},
      {"every answer cut, no validator", CdnValidators::kNone, -1, false},
      {"every answer cut and from byte 0, no validator", CdnValidators::kNone, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    startRow();
    cdn.setFile("/f.bin", data, "", row.validators);
    // The length probe passes.
    if (row.cuts > 0) cdn.addFault("/f.bin", CdnFault{CdnFault::kDelay, 1});
    CdnFault cut;
    cut.kind = CdnFault::kCloseMidBody;
    cut.times = row.cuts;
    cut.bodyBytes = kCutAt;
    cut.wholeFile = row.wholeFile;
    cdn.addFault("/f.bin", cut);
    auto task = makeTask(cdn.url("/f.bin"));
    ASSERT_TRUE(runToEnd(task));
    // What the node sent of the file.
    const std::vector<std::string> asked = rangesAsked(cdn, "/f.bin");
    int64_t sent = 0;
    int fromStart = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
      long long from = 0;
      long long to = size - 1;
      std::sscanf(asked[i].c_str(), "bytes=%lld-%lld", &from, &to);
      const int64_t length = row.wholeFile ? size : to - from + 1;
      const bool cutHere = row.cuts < 0 || static_cast<int>(i) < row.cuts;
      sent += cutHere ? std::min(length, kCutAt) : length;
      if (from == 0) ++fromStart;
    }
    if (!row.wholeFile) {
      EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
      EXPECT_TRUE(testing_support::readFile(filePath()) == data);
      EXPECT_EQ(sent, size);
      EXPECT_EQ(fromStart, 1);
      continue;
    }
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kCurlFailed);
    EXPECT_EQ(task->errorText(), "curl-Transferred a partial file: the server cut the answer " +
                                     std::to_string(asked.size()) + " times, the furthest at byte " +
                                     std::to_string(kCutAt) + " of " + std::to_string(size) +
                                     ", and gives no validator to go on from");
    EXPECT_LE(sent, (rules::kMostFetched + 1) * size);
    EXPECT_EQ(core::common::fileSize(tempPath()), kCutAt);
  }
}

// Outages of a server without validators (a lift, a tunnel, Wi-Fi
// roaming), each later in the file: the answer is cut, then the host cannot
// be reached until the wait after it. The run after each wait goes on from
// the bytes this task fetched in this run; a pause (time the user let pass)
// starts again from 0.
TEST_F(CurlTaskTest, OutagesWithoutAValidatorGoOnFromTheBytesOfTheRun) {
  const std::string data = base::testing::sourceBytes(4 * kMiB, 29);
  std::atomic<int> gets{0};
  std::atomic<int> unreachable{0};
  cdn.setGenerated("/f.bin", [&](const testing_support::CdnRequest& request) {
    // The three first ranges are cut: the host is gone for the next two
    // requests (the probe and the range of the next try).
    if (request.method == "GET" && ++gets <= 3) unreachable = 2;
    return data;
  });
  for (int cut = 0; cut < 3; ++cut) {
    CdnFault fault;
    fault.kind = CdnFault::kCloseMidBody;
    fault.bodyBytes = 300'000 + 100'000 * cut;
    if (cut > 0) cdn.addFault("/f.bin", CdnFault{CdnFault::kDelay, 1});
    cdn.addFault("/f.bin", fault);
  }
  CurlTask::setHostLookupForTesting([&](const std::string&) {
    if (unreachable > 0) {
      --unreachable;
      return std::string();
    }
    return std::string("127.0.0.1");
  });
  auto task = makeTask(cdn.url("/f.bin"));
  ASSERT_TRUE(runToEnd(task));
  CurlTask::setHostLookupForTesting(nullptr);
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  EXPECT_FALSE(logs.contains("start again from 0"));
  const std::vector<std::string> asked = rangesAsked(cdn, "/f.bin");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "bytes=0-1048575"), 1);
  // The waits were spent: three runs ended waiting for the host.
  EXPECT_EQ(std::count(listener->states.begin(), listener->states.end(), Item::kPending), 3);
}

// A server that accepts and never answers, and one that trickles a byte now
// and then, each with the network changing every 20 s or not: the task
// fails with its cause within a few minutes of the engine's clock, however
// often its requests are made again, to be started again when its wait
// ends.
TEST_F(CurlTaskTest, AServerThatNeverAnswersOrTricklesFailsWithItsCause) {
  struct Row {
    const char* what;
    bool trickle;
    bool flapping;
    const char* cause;
  };
  const Row rows[] = {
      {"silent", false, false, "block so long: no byte for 122 s"},
      {"silent, the network changing", false, true,
       "block so long: no progress in 3 requests made again after network changes"},
      {"trickling", true, false, "fewer than 1024 a second"},
      // A trickle is no real progress: the requests made again end it.
      {"trickling, the network changing", true, true,
       "block so long: no progress in 3 requests made again after network changes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    startRow();
    cdn.setFile("/f.bin", base::testing::sourceBytes(kMiB, 31));
    CdnFault fault;
    fault.kind = row.trickle ? CdnFault::kTrickle : CdnFault::kStall;
    fault.times = -1;
    fault.bodyBytes = row.trickle ? 1 : -1;
    fault.delayMillis = 20;
    cdn.addFault("/f.bin", fault);
    auto task = makeTask(cdn.url("/f.bin"));
    task->dispatch();
    int64_t seconds = 0;
    const auto until = [&](const std::function<bool()>& done) {
      return core::common::runUntil(io, [&] { return !task->threadAlive() || done(); }, testing::kWaitBudget);
    };
    ASSERT_TRUE(cdn.waitForRequests(1, 60));
    while (task->threadAlive() && seconds < 300) {
      const size_t asked = cdn.requestCount();
      // Silent and nothing else: the stall is the only thing to wait for.
      const int64_t step = row.flapping ? 20 : row.trickle ? 10 : 122;
      clock->advanceSeconds(step);
      seconds += step;
      if (row.flapping) {
        // The request is made again on the new network, unless a trickle's
        // byte came first on the engine's new time: a request with fresh
        // bytes goes on.
        const int64_t before = task->finishedSize();
        task->networkChanged();
        ASSERT_TRUE(until([&] {
          return cdn.requestCount() > asked || (row.trickle && task->finishedSize() > before);
        }));
      }
      // ... and a trickle brings its next byte there.
      const int64_t held = task->finishedSize();
      if (row.trickle) { ASSERT_TRUE(until([&] { return task->finishedSize() > held; })); }
      if (!row.trickle && !row.flapping) { ASSERT_TRUE(until([] { return false; })); }
    }
    ASSERT_TRUE(waitEnded(task));
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kBlockSoLong);
    EXPECT_NE(task->errorText().find(row.cause), std::string::npos) << task->errorText();
    EXPECT_LE(seconds, 300);
    // It got nothing: a change does not start it again, the end of its
    // wait does.
    EXPECT_TRUE(task->networkFailed());
    EXPECT_FALSE(task->networkChanged());
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->retryAt() - core::common::getTimeMicros(), rules::kNetworkWaitFirst);
    clock->advanceMicros(rules::kNetworkWaitFirst);
    EXPECT_TRUE(task->waitOver(core::common::getTimeMicros()));
    EXPECT_EQ(task->state(), Item::kPending);
    cdn.clearFaults();
  }
}

// A server that trickles 300 bytes a second of the engine's clock: each run
// gets 36 KB further (real progress for its tries) and fails for too few
// bytes, and its waits grow all the same. One that sends at twice the
// lowest rate and then nothing: each run held the pace it stalls for
// lacking, and is tried again after the shortest wait each time.
TEST_F(CurlTaskTest, TheWaitAfterAStallGrowsUnlessTheRunHeldThePace) {
  struct Row {
    const char* what;
    int64_t bytesPerSecond;
    int64_t bytesPerRun;
    std::vector<int64_t> waits;
  };
  const Row rows[] = {
      {"300 B/s", 300, -1, {rules::kNetworkWaitFirst, 2 * rules::kNetworkWaitFirst, 4 * rules::kNetworkWaitFirst}},
      {"2 KiB/s for 300,000 bytes, then nothing", 2 * rules::kLowestRate, 300'000,
       {rules::kNetworkWaitFirst, rules::kNetworkWaitFirst}},
  };
  constexpr int64_t kStep = 10'000'000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    startRow();
    cdn.setFile("/f.bin", base::testing::sourceBytes(4 * kMiB, 33), "", testing_support::CdnValidators::kETag);
    CdnFault fault;
    fault.kind = CdnFault::kPaced;
    fault.times = -1;
    fault.bytesPerSecond = row.bytesPerSecond;
    fault.bodyBytes = row.bytesPerRun;
    fault.clock = [] { return core::common::getTimeMicros(); };
    cdn.addFault("/f.bin", fault);
    auto task = makeTask(cdn.url("/f.bin"));
    EXPECT_FALSE(task->comingBack()) << "a new download has not had its turn";
    int64_t held = 0;
    for (const int64_t wait : row.waits) {
      const size_t gets = rangesAsked(cdn, "/f.bin").size();
      task->dispatch();
      // The answer began on the clock as it stands.
      ASSERT_TRUE(core::common::runUntil(
          io, [&] { return rangesAsked(cdn, "/f.bin").size() > gets && cdn.busyConnections() == 0; },
          testing::kWaitBudget));
      const int64_t from = task->finishedSize();
      EXPECT_EQ(from, held);
      for (int64_t step = 1; task->threadAlive() && step <= 40; ++step) {
        clock->advanceMicros(kStep);
        int64_t owed = row.bytesPerSecond * step * kStep / 1'000'000;
        if (row.bytesPerRun >= 0) owed = std::min(owed, row.bytesPerRun);
        ASSERT_TRUE(core::common::runUntil(
            io, [&] { return !task->threadAlive() || task->finishedSize() >= from + owed; }, testing::kWaitBudget))
            << step;
      }
      ASSERT_TRUE(waitEnded(task));
      EXPECT_EQ(task->state(), Item::kFailed);
      EXPECT_EQ(task->errorCode(), CurlTask::kBlockSoLong) << task->errorText();
      EXPECT_GT(task->finishedSize(), from + rules::kRealProgress) << "each run got further";
      EXPECT_EQ(task->retryAt() - core::common::getTimeMicros(), wait);
      EXPECT_TRUE(task->comingBack()) << "it comes back from a failure, whatever its pace before";
      held = task->finishedSize();
      clock->advanceMicros(wait);
      ASSERT_TRUE(task->waitOver(core::common::getTimeMicros()));
    }
    task->stopAndJoin();
    cdn.clearFaults();
  }
}

// A server without validators that sends the whole file to every range and
// cuts each answer a little further on, never sending the last byte: each
// answer's first bytes are compared with those held, never thrown away, so
// every try that gets further goes on at once; once no try gets further,
// the waits of a host not reached run out and the task fails with the
// cuts as its cause. Each byte is written once.
TEST_F(CurlTaskTest, AWholeFileForEveryRangeIsComparedNotThrownAway) {
  const std::string data = base::testing::sourceBytes(kMiB, 28);
  const int64_t size = static_cast<int64_t>(data.size());
  constexpr int64_t kStep = 100'000;
  std::atomic<int> gets{0};
  testing_support::SportsFixture server;
  server.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
    testing_support::FixtureReply reply;
    if (request.method == "HEAD") {
      reply.contentType = "application/octet-stream";
      reply.body = data;
      return reply;
    }
    const int64_t bytes = std::min<int64_t>(++gets * kStep, size - 1);
    reply.writer = [&data, bytes](testing_support::HttpFixtureConnection& connection) {
      connection.send(testing_support::answerHead(200, {{"Content-Type", "application/octet-stream"}}, data.size()) +
                      data.substr(0, static_cast<size_t>(bytes)));
    };
    return reply;
  });
  auto task = makeTask(server.baseUrl() + "/f.bin", size);
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->errorCode(), CurlTask::kCurlFailed);
  const std::string cause = "curl-Transferred a partial file: the server cut the answer ";
  EXPECT_EQ(task->errorText().compare(0, cause.size(), cause), 0) << task->errorText();
  EXPECT_TRUE(task->errorText().find("bytes fetched again") == std::string::npos) << task->errorText();
  EXPECT_FALSE(logs.contains("start again from 0"));
  EXPECT_TRUE(testing_support::readFile(tempPath()) == data.substr(0, static_cast<size_t>(size - 1)));
  // Ten answers got further; the four tries of a host not reached did not.
  EXPECT_EQ(gets, static_cast<int>((size - 1 + kStep - 1) / kStep) + static_cast<int>(rules::kNetworkTries) + 1);
}

// Nodes of one server give the same file each an ETag of its own, and either
// ignore If-Range or answer it with the whole file. A download begun on one
// node (and paused, or killed) goes on from where its file ends: another
// node's validator is taken once the bytes it sends before that end are the
// file's, and the file is never fetched from byte 0 again.
TEST_F(CurlTaskTest, AnotherNodesValidatorIsTakenWhereItsBytesAreTheFilesOwn) {
  const std::string data = base::testing::sourceBytes(3 * kMiB, 22);
  for (const bool honoursIfRange : {false, true}) {
    SCOPED_TRACE(honoursIfRange ? "If-Range answered with the whole file" : "If-Range ignored");
    startRow();
    std::atomic<int> answers{0};
    std::atomic<int64_t> sent{0};
    std::atomic<int> whole{0};
    testing_support::SportsFixture nodes;
    nodes.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
      testing_support::FixtureReply reply;
      reply.contentType = "application/octet-stream";
      const std::string etag = answers++ % 2 == 0 ? "\"node-a\"" : "\"node-b\"";
      reply.headers = {{"ETag", etag}};
      if (request.method == "HEAD") {
        reply.body = std::string(data.size(), 'x');
        return reply;
      }
      const std::string ifRange = request.header("If-Range");
      if (honoursIfRange && !ifRange.empty() && ifRange != etag) {
        ++whole;
        reply.body = data;
        return reply;
      }
      answerRange(request, data, reply);
      sent += static_cast<int64_t>(reply.body.size());
      return reply;
    });
    writeTemp(data.substr(0, kMiB));
    auto task = makeTask(nodes.baseUrl() + "/f.bin", static_cast<int64_t>(data.size()), kMiB, "\"node-a\"");
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
    EXPECT_FALSE(logs.contains("start again from 0"));
    EXPECT_TRUE(logs.contains("it goes on (\"node-b\" names the file too)"));
    // One answer of the other node given up, and then a few ranges asked
    // from before the file's end (each with its overlap, once two names
    // are known).
    EXPECT_LE(whole, 1);
    EXPECT_LE(sent, static_cast<int64_t>(data.size()) + 2 * kMiB + 4 * rules::kOverlapBytes);
  }
}

// A Last-Modified date of the second the answer was sent in may name two
// versions of the file: it is no validator (RFC 9110, 8.8.2.2); one a
// second or more before the answer's Date is.
TEST_F(CurlTaskTest, ALastModifiedOfTheSecondItWasSentIsNoValidator) {
  const std::string data = base::testing::sourceBytes(kMiB / 2, 23);
  for (const int secondsBefore : {0, 1}) {
    SCOPED_TRACE(secondsBefore);
    startRow();
    const std::string date = "Sun, 12 Nov 2023 10:00:10 GMT";
    const std::string modified = secondsBefore == 0 ? date : "Sun, 12 Nov 2023 10:00:09 GMT";
    testing_support::SportsFixture server;
    testing_support::FixtureReply reply;
    reply.contentType = "application/octet-stream";
    reply.headers = {{"Date", date}, {"Last-Modified", modified}};
    reply.body = data;
    server.setReply("/f.bin", reply);
    auto task = makeTask(server.baseUrl() + "/f.bin");
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_EQ(task->validator(), secondsBefore == 0 ? "" : modified);
  }
}

// A range whose total names another length than the one the file is held
// under, with the same validator: the file starts again once, then the
// task fails with the cause; it never ends finished short. Said once, the
// download goes on and ends whole.
TEST_F(CurlTaskTest, ARangeWhoseTotalDisagreesNeverEndsFinishedShort) {
  const std::string data = base::testing::sourceBytes(2 * kMiB, 24);
  const int64_t shortTotal = 2 * kMiB - 100'000;
  for (const int shortAnswers : {-1, 1}) {
    SCOPED_TRACE(shortAnswers < 0 ? "every range past the first" : "one range");
    startRow();
    std::atomic<int> left{shortAnswers};
    testing_support::SportsFixture server;
    server.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
      testing_support::FixtureReply reply;
      reply.contentType = "application/octet-stream";
      reply.headers = {{"ETag", "\"v1\""}};
      if (request.method == "HEAD") {
        reply.body = std::string(data.size(), 'x');
        return reply;
      }
      int64_t total = static_cast<int64_t>(data.size());
      if (rangeFrom(request) > 0 && left != 0) {
        if (left > 0) --left;
        total = shortTotal;
      }
      answerRange(request, data, reply, total);
      return reply;
    });
    auto task = makeTask(server.baseUrl() + "/f.bin", static_cast<int64_t>(data.size()));
    ASSERT_TRUE(run(task));
    EXPECT_TRUE(logs.contains("the server's answers disagree on the file's length: 2097152 bytes, and 1997152 in its "
                              "Content-Range(bytes 1048576-1997151/1997152): start again from 0"));
    if (shortAnswers > 0) {
      EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
      EXPECT_TRUE(testing_support::readFile(filePath()) == data);
      continue;
    }
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kLengthDifferent);
    EXPECT_EQ(task->errorText(),
              "download length different with size: the server's answers disagree on the file's length: 2097152 "
              "bytes, and 1997152 in its Content-Range(bytes 1048576-1997151/1997152)");
    EXPECT_FALSE(core::common::pathExists(filePath()));
    EXPECT_EQ(server.requestsFor("/f.bin").size(), 5u);
  }
}

// A length probe that names another length than the ranges, under one
// validator: the server's answers disagree; the task fails with the cause
// (after starting again once) and never ends finished at either length.
TEST_F(CurlTaskTest, ALengthProbeThatDisagreesWithTheRangesFails) {
  const std::string data = base::testing::sourceBytes(3 * kMiB / 2, 32);
  const int64_t probed = 2 * kMiB;
  testing_support::SportsFixture server;
  server.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
    testing_support::FixtureReply reply;
    reply.contentType = "application/octet-stream";
    reply.headers = {{"ETag", "\"one\""}};
    if (request.method == "HEAD") {
      reply.writer = [probed](testing_support::HttpFixtureConnection& connection) {
        connection.send(testing_support::answerHead(200, {{"ETag", "\"one\""}}, static_cast<size_t>(probed)));
      };
      return reply;
    }
    answerRange(request, data, reply);
    return reply;
  });
  auto task = makeTask(server.baseUrl() + "/f.bin");
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->errorCode(), CurlTask::kLengthDifferent);
  EXPECT_EQ(task->errorText(), "download length different with size: the server's answers disagree on the file's "
                               "length: 2097152 bytes, and 1572864 in its Content-Range(bytes 0-1048575/1572864)");
  EXPECT_FALSE(core::common::pathExists(filePath()));
}

TEST_F(CurlTaskTest, RangeAnsweredElsewhereFails) {
  testing_support::SportsFixture server;
  server.setHandler("/f.bin", [](const testing_support::RecordedRequest& request) {
    testing_support::FixtureReply reply;
    if (request.method == "HEAD") {
      reply.body = std::string(100, 'x');
      return reply;
    }
    reply.status = 206;
    reply.contentType = "application/octet-stream";
    reply.headers = {{"Content-Range", "bytes 0-9/100"}};
    reply.body = std::string(10, 'y');
    return reply;
  });
  writeTemp(std::string(50, 'x'));
  auto task = makeTask(server.baseUrl() + "/f.bin", 100, 50, "\"v1\"");
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->errorCode(), CurlTask::kResponseError);
  EXPECT_EQ(task->errorText(), "curl responseCode 206");
  EXPECT_EQ(testing_support::readFile(tempPath()), std::string(50, 'x'));
  EXPECT_TRUE(logs.contains("asked bytes from 50, answer has Content-Range(bytes 0-9/100)"));
}

TEST_F(CurlTaskTest, UnknownLengthIsFetchedToTheEndOfTheBody) {
  const std::string data = base::testing::sourceBytes(3 * kMiB / 2, 4);
  cdn.setFile("/f.bin", data);
  // The length probe fails: the length comes with the body.
  cdn.addFault("/f.bin", CdnFault{CdnFault::kStatus500, 1});
  auto task = makeTask(cdn.url("/f.bin"));
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_EQ(task->size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(rangesAsked(cdn, "/f.bin"), (std::vector<std::string>{"bytes=0-"}));
  EXPECT_EQ(testing_support::readFile(filePath()), data);
}

// A read of the bytes held that fails while they are compared with the
// server's (a disk with a bad block, a card that fails now and then), after
// a short read or at once: the disk's failure, never a changed server file.
// The try ends with the cause and no byte held is cut; the next compares
// them again and the download ends byte for byte. A read that fails every
// time fails the task as a disk failure, every byte held kept.
TEST_F(CurlTaskTest, AFailedReadOfTheBytesHeldIsADiskFailure) {
  const std::string data = base::testing::sourceBytes(3 * kMiB, 61);
  cdn.setFile("/f.bin", data, "", testing_support::CdnValidators::kETag);
  struct Row {
    const char* what;
    int failures;  // reads past the first MiB held that fail; -1: every one
    size_t got;    // bytes each gets first
  };
  const Row rows[] = {{"once, after a short read", 1, 100}, {"once, at once", 1, 0}, {"every time", -1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    startRow();
    // Held without a validator after a stop: compared before going on.
    writeTemp(data.substr(0, 2 * kMiB));
    std::atomic<int> failures{row.failures};
    CurlTask::setReadFaultForTesting([&](const std::string& path, int64_t offset, size_t bytes, int& error) {
      if (path != tempPath() || offset < kMiB || failures == 0) return bytes;
      if (failures > 0) --failures;
      error = EIO;
      return std::min(bytes, row.got);
    });
    auto task = makeTask(cdn.url("/f.bin"), static_cast<int64_t>(data.size()), 2 * kMiB);
    const bool ended = run(task);
    CurlTask::setReadFaultForTesting(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(logs.contains("failed (Input/output error): the try ends, no byte held is cut"));
    EXPECT_FALSE(logs.contains("are not those the file holds"));
    // Nothing below the end held was asked but to compare.
    for (const std::string& range : rangesAsked(cdn, "/f.bin")) {
      long long from = 0;
      long long to = -1;
      std::sscanf(range.c_str(), "bytes=%lld-%lld", &from, &to);
      EXPECT_TRUE(from >= 2 * kMiB || to == 2 * kMiB - 1) << range;
    }
    if (row.failures > 0) {
      EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
      EXPECT_TRUE(testing_support::readFile(filePath()) == data);
      continue;
    }
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kCurlFailed);
    EXPECT_NE(task->errorText().find("file(" + tempPath() + ") could not be read (Input/output error)"),
              std::string::npos)
        << task->errorText();
    EXPECT_FALSE(task->networkFailed());
    EXPECT_TRUE(testing_support::readFile(tempPath()) == data.substr(0, 2 * kMiB));
  }
}

// A server that answers the ranges past the first MiB with none of their
// bytes (an empty 206): each try asks again, and once the tries with
// nothing between them are spent the task fails with error 10, what it
// held kept.
TEST_F(CurlTaskTest, ARangeAnsweredWithoutItsBytesFailsAfterItsTries) {
  const std::string data = base::testing::sourceBytes(3 * kMiB, 63);
  testing_support::SportsFixture server;
  server.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
    testing_support::FixtureReply reply;
    reply.contentType = "application/octet-stream";
    if (request.method == "HEAD") return reply;
    answerRange(request, data, reply);
    if (rangeFrom(request) >= kMiB) reply.body.clear();
    return reply;
  });
  auto task = makeTask(server.baseUrl() + "/f.bin", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->errorCode(), CurlTask::kLengthDifferent);
  EXPECT_EQ(logs.count("range from 1048576 brought no data"), rules::kAttempts);
  EXPECT_TRUE(testing_support::readFile(tempPath()) == data.substr(0, kMiB));
}

TEST_F(CurlTaskTest, MissingFileFailsAfterThreeAttemptsWithoutWritingTheErrorPage) {
  auto task = makeTask(cdn.url("/missing.bin"), 5000);
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->errorCode(), CurlTask::kResponseError);
  EXPECT_EQ(task->errorText(), "curl responseCode 404");
  // Time does not mend it: no try waits.
  EXPECT_EQ(task->retryAt(), 0);
  // The error page's length is not taken for the file's.
  EXPECT_EQ(task->size(), 5000);
  EXPECT_EQ(rangesAsked(cdn, "/missing.bin").size(), 3u);
  EXPECT_EQ(testing_support::readFile(tempPath()), "");
  EXPECT_FALSE(core::common::pathExists(filePath()));
  EXPECT_EQ(logs.count("retry"), 2);
}

// A disk that fills while the file is written: the task fails with libcurl's
// write error and the cause a user can act on (the full disk and its folder,
// or the file and the system's words); what fit is in the temporary file
// and counts, so a resume once there is room goes on after it and the file
// ends whole, and so does the next attempt when room was made meanwhile.
TEST_F(CurlTaskTest, AFileThatCannotBeWrittenSaysWhyAndGoesOnOnceItCan) {
  const std::string data = base::testing::sourceBytes(3 * kMiB, 9);
  cdn.setFile("/f.bin", data, "", testing_support::CdnValidators::kBoth);
  // Within the second range, and within a block of libcurl's.
  const int64_t fits = 3 * kMiB / 2 + 12'345;
  const std::string out = dir.file("out");
  struct Row {
    const char* what;
    int error;
    bool roomBeforeNextAttempt;
    std::string cause;
  };
  const Row rows[] = {
      {"a full disk", ENOSPC, false, "the disk is full: no space left in " + out},
      {"a quota used up", EDQUOT, false, "the disk quota is used up: no space left for this user in " + out},
      {"another error", EIO, false, "file(" + tempPath() + ") could not be written (Input/output error)"},
      {"room made before the next attempt", ENOSPC, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    core::common::removeFile(filePath());
    core::common::removeFile(tempPath());
    cdn.clearRequests();
    testing::DiskRoom room(fits, row.error);
    if (row.roomBeforeNextAttempt) room.makeAfterRefusal();
    auto task = makeTask(cdn.url("/f.bin"));
    ASSERT_TRUE(run(task));
    if (row.roomBeforeNextAttempt) {
      EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
      EXPECT_EQ(room.refusals(), 1);
      EXPECT_TRUE(testing_support::readFile(filePath()) == data);
      continue;
    }
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kCurlFailed);
    EXPECT_EQ(task->errorText(), "curl-Failed writing received data to disk/application: " + row.cause);
    // Each attempt met the full disk; what fit is the file's first bytes.
    EXPECT_EQ(room.refusals(), 3);
    EXPECT_EQ(task->finishedSize(), fits);
    EXPECT_TRUE(testing_support::readFile(tempPath()) == data.substr(0, static_cast<size_t>(fits)));

    room.make();
    cdn.clearRequests();
    EXPECT_TRUE(task->control("resume"));
    EXPECT_EQ(task->state(), Item::kPending);
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_EQ(task->errorCode(), 0);
    EXPECT_EQ(rangesAsked(cdn, "/f.bin").front(),
              "bytes=" + std::to_string(fits) + "-" + std::to_string(fits + kMiB - 1));
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  }
}

TEST_F(CurlTaskTest, OnlyHttpIsSpokenRedirectsIncluded) {
  testing_support::SportsFixture server;
  testing_support::FixtureReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "file:///etc/passwd"}};
  server.setReply("/to-file", redirect);
  for (const std::string& url : {server.baseUrl() + "/to-file", std::string("file:///etc/passwd"),
                                 std::string("https://localhost:1/f.bin"), std::string("ftp://localhost:1/f.bin")}) {
    auto task = makeTask(url, 100);
    ASSERT_TRUE(run(task)) << url;
    EXPECT_EQ(task->state(), Item::kFailed) << url;
    EXPECT_EQ(task->errorCode(), CurlTask::kCurlFailed) << url;
    EXPECT_EQ(task->errorText(), "curl-Unsupported protocol") << url;
    EXPECT_EQ(testing_support::readFile(tempPath()), "") << url;
  }
}

TEST_F(CurlTaskTest, RemovedTemporaryFileEndsTheTransfer) {
  cdn.setFile("/f.bin", std::string(1000, 'a'));
  hold("/f.bin", 1);
  auto task = makeTask(cdn.url("/f.bin"));
  task->dispatch();
  ASSERT_TRUE(cdn.waitForRequests(2, 60));
  ASSERT_TRUE(core::common::removeFile(tempPath()));
  clock->advanceSeconds(3);
  ASSERT_TRUE(waitEnded(task));
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->errorCode(), CurlTask::kFileRemoved);
  EXPECT_EQ(task->errorText(), "file removed");
  // No other attempt writes into a file that is gone.
  EXPECT_EQ(rangesAsked(cdn, "/f.bin").size(), 1u);
  cdn.release("/f.bin");
}

// A snapshot made with hard links while the transfer is under way: the
// snapshot keeps the bytes it took, and the download goes on whole in a
// file of its own, or, when none can be made (a full disk), fails without
// writing into the snapshot's file.
TEST_F(CurlTaskTest, ASecondNameMadeMeanwhileKeepsTheBytesItTook) {
  const std::string data = base::testing::sourceBytes(2 * kMiB, 7);
  cdn.setFile("/f.bin", data);
  struct Row {
    const char* what;
    int copyFault;
    bool pause;  // a pause comes while the copy is under way
  };
  const Row rows[] = {{"room for its copy", 0, false}, {"a full disk", ENOSPC, false}, {"a pause", 0, true}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    startRow();
    // HEAD and the first range pass; the second range waits.
    hold("/f.bin", 2);
    auto task = makeTask(cdn.url("/f.bin"));
    task->dispatch();
    ASSERT_TRUE(cdn.waitForRequests(3, 60));
    const std::string snapshot = dir.file("snapshot" + std::to_string(n++));
    ASSERT_EQ(::link(tempPath().c_str(), snapshot.c_str()), 0);
    const std::string taken = testing_support::readFile(snapshot);
    ASSERT_TRUE(taken == data.substr(0, kMiB)) << taken.size();
    testing::TransferHold copy;
    ::base::setFaultForTesting([&](::base::Step step, const std::string&) {
      if (step != ::base::Step::kCopyChunk) return 0;
      if (row.pause) copy.hold();
      return row.copyFault;
    });
    cdn.release("/f.bin");
    if (row.pause) {
      ASSERT_TRUE(copy.waitHeld());
      EXPECT_TRUE(task->control("pause"));
      copy.release();
    }
    ASSERT_TRUE(waitEnded(task));
    ::base::setFaultForTesting(nullptr);

    const std::string kept = testing_support::readFile(snapshot);
    EXPECT_TRUE(kept == taken) << "the snapshot holds " << kept.size() << " bytes, it took " << taken.size();
    if (row.pause) {
      // The copy ends at the pause: the name keeps the file of two names,
      // nothing more written into it, and no copy is left beside it.
      EXPECT_EQ(task->state(), Item::kPaused) << task->errorText();
      EXPECT_EQ(task->errorCode(), CurlTask::kUserInterrupt);
      struct stat status {};
      ASSERT_EQ(::stat(tempPath().c_str(), &status), 0);
      EXPECT_EQ(status.st_nlink, 2u);
      EXPECT_FALSE(logs.contains("cannot have a file of its own"));
      std::map<std::string, core::common::FileInfo> names;
      ASSERT_TRUE(core::common::listDirectory(dir.file("out"), names, false));
      EXPECT_EQ(names.size(), 1u);
      ::unlink(snapshot.c_str());
    } else if (row.copyFault == 0) {
      EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
      EXPECT_TRUE(testing_support::readFile(filePath()) == data);
      struct stat status {};
      ASSERT_EQ(::stat(filePath().c_str(), &status), 0);
      EXPECT_EQ(status.st_nlink, 1u);
      EXPECT_TRUE(logs.contains("file(" + tempPath() + ") had 2 names, written on in a file of its own"));
    } else {
      EXPECT_EQ(task->state(), Item::kFailed);
      EXPECT_FALSE(core::common::pathExists(filePath()));
      EXPECT_TRUE(logs.contains("write file(" + tempPath() +
                                ") failed: it has 2 names and cannot have a file of its own (\"" + tempPath() +
                                "\": a file of 2 links: its own copy cannot be made: No space left on device)"));
    }
  }
}

TEST_F(CurlTaskTest, PauseResumeAndStop) {
  cdn.setFile("/f.bin", std::string(1000, 'a'));
  hold("/f.bin", 1);
  auto task = makeTask(cdn.url("/f.bin"));
  task->dispatch();
  EXPECT_EQ(task->state(), Item::kStarted);
  EXPECT_FALSE(task->control("resume"));
  ASSERT_TRUE(cdn.waitForRequests(2, 60));
  EXPECT_TRUE(task->control("pause"));
  ASSERT_TRUE(waitEnded(task));
  EXPECT_EQ(task->state(), Item::kPaused);
  EXPECT_EQ(task->errorCode(), CurlTask::kUserInterrupt);
  EXPECT_EQ(task->errorText(), "user interrupt");
  EXPECT_FALSE(task->control("pause"));
  EXPECT_TRUE(task->control("resume"));
  EXPECT_EQ(task->state(), Item::kPending);
  EXPECT_EQ(listener->states, (std::vector<int32_t>{Item::kPaused, Item::kPending}));

  // A stop while running leaves it pending; without a thread a pause acts at
  // once.
  cdn.clearRequests();
  hold("/f.bin", 1);
  task->dispatch();
  ASSERT_TRUE(cdn.waitForRequests(2, 60));
  EXPECT_TRUE(task->control("stop"));
  ASSERT_TRUE(waitEnded(task));
  EXPECT_EQ(task->state(), Item::kPending);
  EXPECT_EQ(task->errorCode(), CurlTask::kUserInterrupt);
  EXPECT_TRUE(task->control("pause"));
  EXPECT_EQ(task->state(), Item::kPaused);
  EXPECT_TRUE(task->control("prefer"));
  cdn.release("/f.bin");
}

// A partial file with a second name (a hard-link snapshot) is copied to a
// file of its own before the transfer writes: a pause during that copy ends
// it before its next chunk, the partial file left as it was and no copy
// behind; the next run copies it whole and the snapshot keeps its bytes.
TEST_F(CurlTaskTest, APauseEndsTheCopyOfAPartialFileOfTwoNames) {
  const std::string data = base::testing::sourceBytes(3 * kMiB, 4);
  cdn.setFile("/f.bin", data, "", testing_support::CdnValidators::kBoth);
  const std::string partial = data.substr(0, 5 * kMiB / 2);
  writeTemp(partial);
  const std::string snapshot = dir.file("snapshot.tmp");
  ASSERT_EQ(::link(tempPath().c_str(), snapshot.c_str()), 0);
  testing::TransferHold copy;
  std::atomic<int> chunks{0};
  ::base::setFaultForTesting([&](::base::Step step, const std::string&) {
    if (step != ::base::Step::kCopyChunk || chunks++ > 0) return 0;
    copy.hold();
    return 0;
  });
  auto task = makeTask(cdn.url("/f.bin"), static_cast<int64_t>(data.size()), static_cast<int64_t>(partial.size()),
                       cdn.etagOf("/f.bin"));
  task->dispatch();
  ASSERT_TRUE(copy.waitHeld());
  EXPECT_TRUE(task->control("pause"));
  copy.release();
  ASSERT_TRUE(waitEnded(task));
  ::base::setFaultForTesting(nullptr);
  EXPECT_EQ(task->state(), Item::kPaused);
  EXPECT_EQ(task->errorCode(), CurlTask::kUserInterrupt);
  EXPECT_EQ(chunks, 1);
  struct stat st {};
  ASSERT_EQ(::stat(tempPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  std::map<std::string, core::common::FileInfo> names;
  ASSERT_TRUE(core::common::listDirectory(dir.file("out"), names, false));
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(cdn.requestsFor("/f.bin").empty());

  EXPECT_TRUE(task->control("resume"));
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_EQ(testing_support::readFile(filePath()), data);
  EXPECT_EQ(testing_support::readFile(snapshot), partial);
  // Only the rest was asked for.
  EXPECT_EQ(rangesAsked(cdn, "/f.bin"), (std::vector<std::string>{"bytes=2621440-"}));
}

TEST_F(CurlTaskTest, AStopThatDoesNotWaitLeavesAStuckThreadToEndByItself) {
  // The thread is held where it opens its temporary file until the test
  // lets it go. A stop with a deadline that has passed, and a stop without
  // a join, come back at once; the thread ends by itself once let go, its
  // outcome dropped, and the one without a join hears it on the loop.
  cdn.setFile("/f.bin", std::string(1000, 'a'));
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  setBeforeOpenBelow([&](const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  auto bounded = makeTask(cdn.url("/f.bin"));
  auto unjoined = makeTask(cdn.url("/f.bin"));
  bounded->dispatch();
  unjoined->dispatch();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing::kWaitBudget, [&] { return held == 2; }));
  }
  EXPECT_FALSE(bounded->stopAndApply(std::chrono::steady_clock::now()));
  bool ended = false;
  unjoined->stopWithoutJoin([&] { ended = true; });
  EXPECT_TRUE(bounded->threadAlive());
  EXPECT_TRUE(unjoined->threadAlive());
  io.poll();
  EXPECT_FALSE(ended);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(core::common::runUntil(
      io, [&] { return ended && !bounded->threadAlive() && !unjoined->threadAlive(); }, testing::kWaitBudget));
  setBeforeOpenBelow(nullptr);
  EXPECT_EQ(bounded->state(), Item::kStarted);
  EXPECT_EQ(unjoined->state(), Item::kStarted);
  EXPECT_TRUE(listener->states.empty());

  // A thread that ends within the deadline has its outcome applied.
  hold("/f.bin");
  auto waited = makeTask(cdn.url("/f.bin"));
  waited->dispatch();
  ASSERT_TRUE(cdn.waitForRequests(1, 60));
  EXPECT_TRUE(waited->stopAndApply(std::chrono::steady_clock::now() + testing::kWaitBudget));
  EXPECT_FALSE(waited->threadAlive());
  EXPECT_EQ(waited->state(), Item::kPending);
  cdn.release("/f.bin");
}

// A pause asked before a stop, while the thread has not yet looked at it,
// stays a pause: the task ends paused as its user asked, whether the stop
// is the restart of the running transfers (a move, a channel opened) or the
// manager's stop waiting for them.
TEST_F(CurlTaskTest, APauseAskedBeforeAStopEndsPaused) {
  cdn.setFile("/f.bin", std::string(1000, 'a'));
  for (const bool managerStop : {false, true}) {
    SCOPED_TRACE(managerStop ? "the manager's stop" : "the restart of the running transfers");
    testing::TransferHold opening;
    std::atomic<bool> stopAsked{false};
    opening.releaseWhen([&] { return stopAsked.load(); });
    setBeforeOpenBelow([&](const std::string&) { opening.hold(); });
    auto task = makeTask(cdn.url("/f.bin"));
    task->dispatch();
    ASSERT_TRUE(opening.waitHeld());
    EXPECT_TRUE(task->control("pause"));
    if (managerStop) {
      stopAsked = true;
      EXPECT_TRUE(task->stopAndApply(std::chrono::steady_clock::now() + testing::kWaitBudget));
    } else {
      EXPECT_TRUE(task->control("stop"));
      stopAsked = true;
      ASSERT_TRUE(waitEnded(task));
    }
    EXPECT_TRUE(opening.waitThreadsEnded());
    setBeforeOpenBelow(nullptr);
    EXPECT_EQ(task->state(), Item::kPaused);
    EXPECT_EQ(task->errorCode(), CurlTask::kUserInterrupt);
  }
}

TEST_F(CurlTaskTest, ALongerPartialFileStartsAgainOnceAndAFailedMoveKeepsTheData) {
  cdn.setFile("/f.bin", std::string(100, 'a'), "", testing_support::CdnValidators::kBoth);
  // More on the disk than the file has under its validator: the answers
  // disagree, the file starts again once and ends as the server's.
  writeTemp(std::string(150, 'a'));
  auto longer = makeTask(cdn.url("/f.bin"), 100, 150, cdn.etagOf("/f.bin"));
  ASSERT_TRUE(run(longer));
  EXPECT_EQ(longer->state(), Item::kFinished) << longer->errorText();
  EXPECT_EQ(testing_support::readFile(filePath()), std::string(100, 'a'));
  EXPECT_TRUE(logs.contains("the server's answers disagree on the file's length: 150 bytes held of it, and 100 in "
                            "its Content-Length(100) of the length probe: start again from 0"));
  core::common::removeFile(filePath());

  // Something that cannot be replaced is at the final path.
  core::common::removeFile(tempPath());
  ASSERT_EQ(::mkdir(filePath().c_str(), 0700), 0);
  testing_support::writeFile(filePath() + "/inside", "x");
  auto blocked = makeTask(cdn.url("/f.bin"));
  ASSERT_TRUE(run(blocked));
  EXPECT_EQ(blocked->state(), Item::kFailed);
  EXPECT_EQ(blocked->errorCode(), CurlTask::kMoveFailed);
  EXPECT_EQ(testing_support::readFile(dir.file("out/f(1).bin")), std::string(100, 'a'));
  EXPECT_TRUE(logs.contains("task finish ,move frome " + tempPath() + " to " + filePath() + " failed"));
}

TEST_F(CurlTaskTest, PlayUrlServiceIsSignedAndAskedAgainAfter601Seconds) {
  const std::string data = base::testing::sourceBytes(5 * kMiB / 2, 5);
  cdn.setFile("/media/f.bin", data);
  const std::string service = "/iptv/api/v2/video/info";
  cdn.setFile(service, "<?xml version=\"1.0\"?><root><code>0</code><data><playUrl>" + cdn.url("/media/f.bin") +
                           "</playUrl></data></root>",
              "text/xml");
  hold(service);
  const int64_t start = core::common::getSystemTimeMicros() / 1'000'000;
  auto task = makeTask(cdn.url(service + "?stream=s1&vrsVideoInfoId=v9"), static_cast<int64_t>(data.size()));
  task->dispatch();
  ASSERT_TRUE(cdn.waitForRequests(1, 60));
  // The answer comes when the play URL it names is already 601 s old.
  clock->advanceSeconds(601);
  cdn.release(service);
  ASSERT_TRUE(waitEnded(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_EQ(testing_support::readFile(filePath()), data);

  const auto asked = cdn.requestsFor(service);
  ASSERT_EQ(asked.size(), 2u);
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string timestamp = std::to_string((start + (i == 0 ? 0 : 601)) * 1000);
    EXPECT_EQ(asked[i].query.at("timestamp"), timestamp);
    EXPECT_EQ(asked[i].query.at("sig"),
              core::common::md5Hex("stream=s1&timestamp=" + timestamp + "&vrsVideoInfoId=v9" + testing::kTestSalt));
  }
  // The first range before the second answer, the others after it.
  EXPECT_EQ(rangesAsked(cdn, "/media/f.bin"),
            (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-"}));
  EXPECT_FALSE(logs.contains(testing::kTestSalt));
  EXPECT_TRUE(logs.contains("&sig=***"));
}

TEST_F(CurlTaskTest, PlayUrlAnswers) {
  auto task = makeTask("http://localhost:1/iptv/api/v2/video/x?stream=a");
  struct Case {
    std::string answer;
    std::string playUrl;
    const char* logged;
  };
  const Case cases[] = {
      {"<r><data><playUrl>http://h/a.mp4</playUrl></data></r>", "http://h/a.mp4", nullptr},
      {"<r><head/><data><playUrl></playUrl></data><more><playUrl>http://h/b</playUrl></more></r>", "http://h/b",
       nullptr},
      {"<r><data><url>http://h/a</url></data></r>", "", "Get download url from xml failed"},
      {"<r><playUrl>http://h/top</playUrl></r>", "", "Get download url from xml failed"},
      {"not xml <", "", "Parse xml failed"},
      {"", "", "Parse xml failed"},
      {std::string(300, '<').append("a>"), "", "Parse xml failed"},
  };
  for (const Case& row : cases) {
    logs.clear();
    EXPECT_EQ(task->resolvePlayUrl(row.answer), row.playUrl) << row.answer;
    EXPECT_TRUE(row.logged == nullptr || logs.contains(row.logged)) << row.answer;
  }
  // Only http addresses of the service are signed.
  auto other = makeTask("ftp://localhost:1/iptv/api/v2/video/x?stream=a");
  EXPECT_EQ(other->signUrl("ftp://h/x?stream=a"), "ftp://h/x?stream=a");
}

TEST(CurlTaskNames, ErrorTexts) {
  EXPECT_EQ(CurlTask::errorName(0), "finished");
  EXPECT_EQ(CurlTask::errorName(12), "block so long");
  EXPECT_EQ(CurlTask::errorName(13), "move file failed");
  EXPECT_EQ(CurlTask::errorName(99), "unknown fault-99");
}

}  // namespace
}  // namespace logic::download
