// What a transfer's bytes are worth after it meets its everyday neighbours:
// a pool of nodes that name the same bytes each its own way, a stop of any
// kind, a backup that puts back one file of two, a link that drops or goes
// silent while the network changes, a short answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/own_file.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/file.h"
#include "engine/core/common/timer.h"
#include "engine/logic/base/channel_test_util.h"
#include "engine/logic/download/curl_task.h"
#include "engine/logic/download/download_files.h"
#include "engine/logic/download/item.h"
#include "engine/logic/download/transfer_rules.h"
#include "engine/logic/download/transfer_test_util.h"
#include "testing/cdn_fixture.h"
#include "testing/log_capture.h"
#include "testing/node_pool.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

using testing::kMiB;
using testing_support::NodePool;
using testing_support::NodePoolOptions;

// The first range the transfer asked of the server's bytes, and every
// request asked (method and range) to say what came instead: a length probe
// asked again, as a busy machine can make a transfer do, is no range.
struct FirstRange {
  std::string range;
  std::string asked;
};
FirstRange firstRangeOf(const std::vector<testing_support::CdnRequest>& requests) {
  FirstRange first;
  for (const testing_support::CdnRequest& request : requests) {
    const std::string range = request.header("Range");
    first.asked += request.method + " " + range + "; ";
    if (first.range.empty() && request.method == "GET") first.range = range;
  }
  return first;
}

class TransferProofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_NOTHING); }
  ~TransferProofTest() override {
    for (const auto& task : tasks) task->stopAndJoin();
    tasks.clear();
    io.restart();
    io.poll();
  }

  // A task for the URL writing <dir>/out/f.bin through a partial file of
  // the engine's naming (its validator file beside it), as a record of the
  // list gives it.
  std::shared_ptr<CurlTask> makeTask(const std::string& url, const Item* record = nullptr) {
    Item item;
    if (record != nullptr) item = *record;
    item.id = "t1";
    item.url = url;
    item.protocol = "http";
    item.filePath = filePath();
    item.tempPath = partialPath();
    if (record == nullptr) item.state = Item::kPending;
    auto task = std::make_shared<CurlTask>(std::weak_ptr<base::Manager>(), item.state, url,
                                           std::make_shared<TransferLink>(io), std::weak_ptr<StautsListener>());
    task->setSignSalt(testing::kTestSalt);
    task->importFrom(item);
    tasks.push_back(task);
    return task;
  }
  // The engine stopped and started again: a task made anew from its record.
  std::shared_ptr<CurlTask> restart(const std::shared_ptr<CurlTask>& task) {
    task->stopAndJoin();
    Item record;
    task->exportTo(record);
    if (record.state == Item::kStarted) record.state = Item::kPending;
    return makeTask(task->url(), &record);
  }
  bool waitEnded(const std::shared_ptr<CurlTask>& task) { return testing::waitEnded(io, task); }
  bool run(const std::shared_ptr<CurlTask>& task) { return testing::runTask(io, task); }
  // Runs the task, and again after each wait for its host, until it ends.
  bool runToEnd(const std::shared_ptr<CurlTask>& task) {
    const int runs = testing::runsToEnd(io, clock.clock(), task, 64);
    return runs >= 0 && runs <= 64;
  }
  // Dispatches the task and pauses it at the first write into its file once
  // it holds at least bytes (or once orWhen holds, or its run ended): the
  // thread waits at that write until the pause is asked, whatever the
  // machine's pace, and atWrite runs there first. The pause ends the run
  // after that write. Each write moves the engine clock on by writePace.
  bool pauseAt(const std::shared_ptr<CurlTask>& task, int64_t bytes, const std::function<bool()>& orWhen = nullptr,
               const std::function<void()>& atWrite = nullptr) {
    testing::TransferHold writing;
    std::atomic<bool> there{false};
    CurlTask::setWriteRoomForTesting([&](const std::string&, size_t size, int&) {
      clock->advanceMicros(writePace);
      if (!there && task->finishedSize() >= bytes) {
        if (atWrite) atWrite();
        there = true;
        writing.hold();
      }
      return size;
    });
    task->dispatch();
    const bool reached = core::common::runUntil(
        io, [&] { return there || !task->threadAlive() || (orWhen && orWhen()); }, testing::kWaitBudget);
    task->control("pause");
    writing.release();
    const bool ended = waitEnded(task);
    CurlTask::setWriteRoomForTesting(nullptr);
    return reached && ended;
  }
  // A server's answers of data under one ETag ("v1"): the length probe
  // whole, and each GET as get makes it, given the first byte its Range
  // asks.
  static testing_support::SportsFixture::ReplyHandler oneETag(
      const std::string& data, std::function<void(testing_support::FixtureReply&, int64_t from)> get) {
    return [&data, get](const testing_support::RecordedRequest& request) {
      testing_support::FixtureReply reply;
      reply.contentType = "application/octet-stream";
      reply.headers = {{"ETag", "\"v1\""}};
      if (request.method == "HEAD") {
        reply.body = data;
        return reply;
      }
      long long from = 0;
      std::sscanf(request.header("Range").c_str(), "bytes=%lld-", &from);
      get(reply, from);
      return reply;
    };
  }
  // The head of a 206 of data from byte from to its end, under that ETag.
  static std::string rangeHead(const std::string& data, int64_t from) {
    const std::string range =
        "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" + std::to_string(data.size());
    return testing_support::answerHead(
        206, {{"Content-Type", "application/octet-stream"}, {"ETag", "\"v1\""}, {"Content-Range", range}},
        data.size() - static_cast<size_t>(from));
  }
  std::string filePath() const { return dir.file("out/f.bin"); }
  std::string partialPath() const { return dir.file("out/" + std::string(kPartPrefix) + "abcdefgh.f.bin.qwerty"); }
  std::string validatorPath() const { return validatorPathOf(partialPath()); }
  void startRow() {
    core::common::removeFile(filePath());
    core::common::removeFile(partialPath());
    core::common::removeFile(validatorPath());
    logs.clear();
  }

  core::common::ScopedManualClock clock;
  // µs the engine clock moves on at each write of a transfer paused by
  // pauseAt (the link's pace on simulated time).
  int64_t writePace = 0;
  testing_support::LogCapture logs;
  testing_support::TempDir dir;
  boost::asio::io_context io;
  std::vector<std::shared_ptr<CurlTask>> tasks;
};

// Two nodes name the same bytes each with an ETag of its own and answer
// connections in turn; a download paused five times and taken up again
// after a restart compares the bytes held with the other node's once for
// the whole download (the names learned are kept with its bytes and in its
// record), so it costs what one ETag costs but for that compare.
TEST_F(TransferProofTest, APoolOfNodesIsComparedOnceForTheWholeDownload) {
  const std::string data = base::testing::sourceBytes(24 * kMiB, 41);
  const auto download = [&](NodePoolOptions::Names names) {
    startRow();
    NodePoolOptions options;
    options.names = names;
    NodePool pool(data, options);
    auto task = makeTask(pool.url());
    for (int pause = 1; pause <= 5; ++pause) {
      EXPECT_TRUE(pauseAt(task, pause * 3 * kMiB + kMiB / 2));
      EXPECT_TRUE(task->control("resume"));
    }
    EXPECT_TRUE(pauseAt(task, 19 * kMiB));
    task = restart(task);
    EXPECT_TRUE(task->control("resume"));
    EXPECT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
    return pool.sent();
  };
  const int64_t one = download(NodePoolOptions::Names::kOne);
  const int64_t two = download(NodePoolOptions::Names::kPerNode);
  EXPECT_EQ(logs.count("are those the file holds: it goes on"), 1) << "compared once";
  // The compare of the first MiB, an answer given up, one that showed
  // nothing, and what the pauses of two runs cut differently (about 2 MiB
  // more in all; 1.01 times for 512 MiB, bench/download_pool_bench).
  EXPECT_LE(two, one + 6 * kMiB) << "one ETag: " << one << " bytes, two nodes: " << two;
}

// Twenty nodes in turn, each its own ETag: a compare answered by yet another
// node is that node's, and the compares go on until the node they were made
// for is learned, so that every node is compared once, while the file holds
// its first range only. Each of the 19 others sends those bytes once: the
// download costs about 2.3 times the file, never a failure.
TEST_F(TransferProofTest, TwentyNodesInTurnAreEachComparedOnce) {
  const std::string data = base::testing::sourceBytes(16 * kMiB, 42);
  NodePoolOptions options;
  options.nodes = 20;
  NodePool pool(data, options);
  auto task = makeTask(pool.url());
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  EXPECT_EQ(logs.count("are those the file holds: it goes on"), 19);
  EXPECT_LE(pool.sent(), 5 * static_cast<int64_t>(data.size()) / 2);
}

// Nodes that name the bytes in other ways than one strong ETag each: a node
// without a validator beside one with an ETag (either one first), and a
// server whose ETag is new at every answer (no name ever comes back). Each
// download ends as the server's file, a nameless node compared once in its
// transfer, the ETags that never come back dropped once the names kept are
// full, and that is kept: after a restart the bytes held are compared once,
// as a server's without validators are.
TEST_F(TransferProofTest, NodesThatNameTheBytesOtherwiseAreComparedABoundedNumberOfTimes) {
  using Names = NodePoolOptions::Names;
  const std::string data = base::testing::sourceBytes(4 * kMiB, 51);
  struct Row {
    const char* name;
    std::vector<Names> names;
    int64_t most;
  };
  // The file, the compares (of the first MiB, and once after the restart),
  // and what answers given up at their heads had sent.
  const Row rows[] = {
      {"an ETag, then none", {Names::kPerNode, Names::kNone}, 8 * kMiB},
      {"none, then an ETag", {Names::kNone, Names::kPerNode}, 8 * kMiB},
      {"an ETag new at every answer", {Names::kPerAnswer}, (12 + static_cast<int64_t>(rules::kMostAliases)) * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startRow();
    NodePoolOptions options;
    options.nodes = static_cast<int>(row.names.size());
    options.nodeNames = row.names;
    NodePool pool(data, options);
    auto task = makeTask(pool.url());
    // Requests made to compare without end are a failure, not a hang.
    const auto runBounded = [&](int64_t upTo) {
      return pauseAt(task, upTo, [&] { return pool.requestCount() > 200; });
    };
    const bool restarted = row.names[0] == Names::kPerAnswer;
    if (restarted) {
      ASSERT_TRUE(runBounded(2 * kMiB + kMiB / 2));
      ASSERT_EQ(task->state(), Item::kPaused) << task->errorText() << ", " << pool.requestCount() << " requests";
      EXPECT_TRUE(task->validatorsIgnored());
      task = restart(task);
      EXPECT_TRUE(task->validatorsIgnored()) << "kept in the record";
      EXPECT_TRUE(task->control("resume"));
      logs.clear();
    }
    ASSERT_TRUE(runBounded(static_cast<int64_t>(data.size()) + 1));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText() << ", " << pool.requestCount() << " requests";
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
    EXPECT_LE(pool.sent(), row.most);
    EXPECT_LE(logs.count("are those the file holds"), 2) << "a node of each kind compared once";
    if (restarted) { EXPECT_FALSE(logs.contains("are no longer looked at")) << "read back beside the bytes"; }
  }
}

// A publish part way through a pool of two nodes, the new version the same
// as the old up to its middle: the nodes serve one version each. The
// compare of the first range held cannot tell them apart; where one
// node's bytes meet the other's past the middle, the overlap asked with each
// range does. The download ends as one version, or fails for a file that
// keeps changing; never as both.
TEST_F(TransferProofTest, APoolPartWayThroughAPublishNeverEndsAsBothVersions) {
  const std::string first = base::testing::sourceBytes(4 * kMiB, 52);
  const std::string second = first.substr(0, 2 * kMiB) + base::testing::sourceBytes(2 * kMiB, 53);
  NodePoolOptions options;
  options.nodes = 2;
  NodePool pool(first, options);
  pool.publishOn(1, second);
  auto task = makeTask(pool.url());
  ASSERT_TRUE(run(task));
  const std::string placed = testing_support::readFile(filePath());
  if (task->state() == Item::kFinished) {
    EXPECT_TRUE(placed == first || placed == second) << "neither version";
  } else {
    EXPECT_EQ(task->errorCode(), CurlTask::kFileChanged) << task->errorText();
    EXPECT_TRUE(placed.empty());
  }
  EXPECT_TRUE(logs.contains("its nodes serve two versions"));
}

// A pool of more nodes than names are kept, each with an ETag of its own and
// ranges sent whatever If-Range says: the names are dropped, and the file is
// published again on every node while it is fetched, 4 KiB changed in every
// MiB where the ranges meet. The ranges go on asking the end held again, so
// the download ends as one version (or fails for a file that keeps
// changing), never as the first version's head and the second's tail.
TEST_F(TransferProofTest, PastTheNamesKeptAPublishWhileFetchingIsNeverBothVersions) {
  constexpr int64_t kChanged = 4 * 1024;
  const std::string first = base::testing::sourceBytes(8 * kMiB, 62);
  std::string second = first;
  const std::string other = base::testing::sourceBytes(kChanged, 63);
  for (int64_t end = kMiB; end <= static_cast<int64_t>(second.size()); end += kMiB)
    second.replace(static_cast<size_t>(end - 2 * kChanged), other.size(), other);
  NodePoolOptions options;
  options.nodes = 40;
  NodePool pool(first, options);
  pool.publishAt(4 * kMiB - kMiB / 2, second);
  auto task = makeTask(pool.url());
  ASSERT_TRUE(run(task));
  EXPECT_TRUE(pool.publishedAt());
  EXPECT_TRUE(task->validatorsIgnored());
  const std::string placed = testing_support::readFile(filePath());
  if (task->state() == Item::kFinished) {
    EXPECT_TRUE(placed == second) << (placed == first ? "the first version" : "neither version");
  } else {
    EXPECT_EQ(task->errorCode(), CurlTask::kFileChanged) << task->errorText();
    EXPECT_TRUE(placed.empty());
  }
  EXPECT_TRUE(logs.contains("its nodes serve two versions"));
}

// Two nodes, the link cut every 512 KiB, the file held up to 12 of its 16
// MiB under the first node's ETag: the compare with the second node is cut
// too, each cut keeps what it showed, and the next request goes on from
// there; the download finishes as it does with one node.
TEST_F(TransferProofTest, ACutCompareGoesOnFromWhereItStopped) {
  const std::string data = base::testing::sourceBytes(16 * kMiB, 43);
  NodePoolOptions options;
  options.dropEvery = kMiB / 2;
  NodePool pool(data, options);
  ::mkdir(dir.file("out").c_str(), 0700);
  testing_support::writeFile(partialPath(), data.substr(0, 12 * kMiB));
  Item record;
  record.state = Item::kPending;
  record.size = static_cast<int64_t>(data.size());
  record.finishedSize = 12 * kMiB;
  record.validator = pool.etagOf(0);
  record.held = testing::heldOf(partialPath());
  auto task = makeTask(pool.url(), &record);
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  // The compare went on from where each cut left it.
  std::vector<int64_t> compared;
  for (const testing_support::RecordedRequest& request : pool.requests()) {
    long long from = 0;
    long long to = 0;
    if (std::sscanf(request.header("Range").c_str(), "bytes=%lld-%lld", &from, &to) == 2 && to == 12 * kMiB - 1)
      compared.push_back(from);
  }
  ASSERT_GE(compared.size(), 2u);
  EXPECT_TRUE(std::is_sorted(compared.begin(), compared.end()));
  EXPECT_GT(compared.back(), 10 * kMiB);
}

// A file without validators, stopped as a channel play stops it, published
// again at the same length with its head and tail changed, and taken up
// later: the bytes held are compared before any is written after them, and
// the download ends as the new version, never as both.
TEST_F(TransferProofTest, BytesWithoutAValidatorAreComparedAfterAStop) {
  const std::string first = base::testing::sourceBytes(3 * kMiB, 44);
  std::string second = first;
  const std::string other = base::testing::sourceBytes(64 * 1024, 45);
  second.replace(0, other.size(), other);
  second.replace(second.size() - other.size(), other.size(), other);
  testing_support::CdnFixture cdn;
  cdn.setFile("/f.bin", first);
  // The probe and the first range pass; the stop comes while the second
  // waits.
  cdn.addFault("/f.bin", testing_support::CdnFault{testing_support::CdnFault::kDelay, 2});
  testing_support::CdnFault hold;
  hold.kind = testing_support::CdnFault::kHold;
  cdn.addFault("/f.bin", hold);
  auto task = makeTask(cdn.url("/f.bin"));
  task->dispatch();
  ASSERT_TRUE(cdn.waitForRequests(3, 60));
  task->stopAndApply();
  EXPECT_EQ(task->state(), Item::kPending);
  ASSERT_EQ(task->finishedSize(), kMiB);
  cdn.release("/f.bin");
  cdn.clearFaults();
  cdn.setFile("/f.bin", second);
  // A request of the run before that the server reads late is not this run's.
  ASSERT_TRUE(cdn.waitUntilRequestsRead(60));
  cdn.clearRequests();
  clock->advanceSeconds(2 * 3600);
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == second);
  EXPECT_EQ(cdn.requestsFor("/f.bin").at(1).header("Range"), "bytes=0-1048575");
}

// A validator file vouches only for the bytes it was written with: a
// partial file put back from an older copy after its validator file moved
// on to the server's next version is compared and ends as that version;
// both files put back together from a backup go on, from a copy made with
// hard links without a compare, from one made by copying with a compare
// of the bytes held, never from byte 0.
TEST_F(TransferProofTest, AValidatorFileVouchesOnlyForTheBytesItWasWrittenWith) {
  const std::string first = base::testing::sourceBytes(4 * kMiB, 46);
  std::string second = first;
  const std::string other = base::testing::sourceBytes(64 * 1024, 47);
  second.replace(0, other.size(), other);
  second.replace(second.size() - other.size(), other.size(), other);
  enum class Restore { kOlderPartial, kOlderBeside, kBothLinked, kBothCopied };
  for (const Restore restore :
       {Restore::kOlderPartial, Restore::kOlderBeside, Restore::kBothLinked, Restore::kBothCopied}) {
    SCOPED_TRACE(static_cast<int>(restore));
    startRow();
    testing_support::CdnFixture cdn;
    cdn.setFile("/f.bin", first, "", testing_support::CdnValidators::kETag);
    auto task = makeTask(cdn.url("/f.bin"));
    ASSERT_TRUE(pauseAt(task, kMiB));
    // The backup: both files, kept as a copy does (times and bytes) and as
    // hard links.
    const std::string saved = dir.file("saved.part");
    const std::string savedBeside = dir.file("saved.validator");
    ::unlink(saved.c_str());
    ::unlink(savedBeside.c_str());
    ASSERT_EQ(::link(partialPath().c_str(), saved.c_str()), 0);
    ASSERT_EQ(::link(validatorPath().c_str(), savedBeside.c_str()), 0);
    const std::string partial = testing_support::readFile(partialPath());
    const std::string beside = testing_support::readFile(validatorPath());
    struct stat was;
    ASSERT_EQ(::stat(partialPath().c_str(), &was), 0);
    if (restore == Restore::kOlderPartial || restore == Restore::kOlderBeside) {
      cdn.setFile("/f.bin", second, "", testing_support::CdnValidators::kETag);
      EXPECT_TRUE(task->control("resume"));
      ASSERT_TRUE(pauseAt(task, 2 * kMiB));
      // Put back in place, the partial file with its times kept; or the
      // file beside alone, which names the first version.
      if (restore == Restore::kOlderPartial) {
        testing_support::writeFile(partialPath(), partial);
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, partialPath().c_str(), times, 0), 0);
      } else {
        testing_support::writeFile(validatorPath(), beside);
      }
    } else {
      // Lost, then put back together.
      ::unlink(partialPath().c_str());
      ::unlink(validatorPath().c_str());
      if (restore == Restore::kBothLinked) {
        ASSERT_EQ(::link(saved.c_str(), partialPath().c_str()), 0);
        ASSERT_EQ(::link(savedBeside.c_str(), validatorPath().c_str()), 0);
      } else {
        testing_support::writeFile(partialPath(), partial);
        testing_support::writeFile(validatorPath(), beside);
      }
    }
    // A request of the run before that the server reads late is not this run's.
    ASSERT_TRUE(cdn.waitUntilRequestsRead(60));
    cdn.clearRequests();
    logs.clear();
    EXPECT_TRUE(task->control("resume"));
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    const bool moved = restore == Restore::kOlderPartial || restore == Restore::kOlderBeside;
    const std::string& server = moved ? second : first;
    EXPECT_TRUE(testing_support::readFile(filePath()) == server);
    // The ranges asked go from the bytes held, wherever the pause came.
    const int64_t held = static_cast<int64_t>(partial.size());
    const FirstRange asked = firstRangeOf(cdn.requestsFor("/f.bin"));
    if (restore == Restore::kBothLinked) {
      EXPECT_EQ(asked.range, "bytes=" + std::to_string(held) + "-" + std::to_string(held + kMiB - 1)) << asked.asked;
      EXPECT_FALSE(logs.contains("compared"));
    } else if (restore == Restore::kOlderBeside) {
      // Its bytes grew since, and are the second version's, not those it
      // was written with: compared with the second, the same.
      EXPECT_TRUE(logs.contains("are those the file holds"));
    } else {
      EXPECT_EQ(asked.range, "bytes=0-" + std::to_string(held - 1)) << asked.asked;
      EXPECT_FALSE(logs.contains("start again from 0"));
    }
    EXPECT_EQ(testing_support::readFile(saved), partial) << "the backup keeps its bytes";
  }
}

// The partial file of an earlier version copied back over the partial file
// in place (cp, cat >: the same inode, longer than the bytes the file beside
// was written with, a later write), as bytes appended under its validator
// look: the bytes the file beside was written with are no longer there, so
// the file is compared and ends as the server's version, never as the
// older version's head and the newer's tail.
TEST_F(TransferProofTest, AnOlderPartialFileCopiedBackInPlaceEndsAsOneVersion) {
  using testing_support::CdnFault;
  const std::string first = base::testing::sourceBytes(4 * kMiB, 60);
  std::string second = first;
  const std::string other = base::testing::sourceBytes(64 * 1024, 61);
  second.replace(0, other.size(), other);
  second.replace(second.size() - other.size(), other.size(), other);
  testing_support::CdnFixture cdn;
  cdn.setFile("/f.bin", first, "", testing_support::CdnValidators::kETag);
  // The probe and two ranges pass; the pause comes while the third waits.
  cdn.addFault("/f.bin", CdnFault{CdnFault::kDelay, 3});
  CdnFault hold;
  hold.kind = CdnFault::kHold;
  cdn.addFault("/f.bin", hold);
  auto task = makeTask(cdn.url("/f.bin"));
  task->dispatch();
  ASSERT_TRUE(cdn.waitForRequests(4, 60));
  task->control("pause");
  ASSERT_TRUE(waitEnded(task));
  cdn.release("/f.bin");
  cdn.clearFaults();
  const std::string older = testing_support::readFile(partialPath());
  ASSERT_EQ(older, first.substr(0, 2 * kMiB));
  // Published again; taken up and paused with 1 MiB of the new version held
  // (the compare of the bytes held cut them at byte 0 and wrote on).
  cdn.setFile("/f.bin", second, "", testing_support::CdnValidators::kETag);
  cdn.addFault("/f.bin", CdnFault{CdnFault::kDelay, 1});
  CdnFault stall;
  stall.kind = CdnFault::kStall;
  stall.bodyBytes = kMiB;
  cdn.addFault("/f.bin", stall);
  EXPECT_TRUE(task->control("resume"));
  task->dispatch();
  ASSERT_TRUE(core::common::runUntil(io, [&] { return task->finishedSize() == kMiB; }, testing::kWaitBudget));
  task->control("pause");
  ASSERT_TRUE(waitEnded(task));
  ASSERT_EQ(task->state(), Item::kPaused) << task->errorText();
  cdn.clearFaults();
  ASSERT_TRUE(testing_support::readFile(partialPath()) == second.substr(0, kMiB));
  // The older bytes copied back over it.
  struct stat was;
  ASSERT_EQ(::stat(partialPath().c_str(), &was), 0);
  testing_support::writeFile(partialPath(), older);
  struct stat now;
  ASSERT_EQ(::stat(partialPath().c_str(), &now), 0);
  ASSERT_EQ(now.st_ino, was.st_ino);
  // A request of the run before that the server reads late is not this run's.
  ASSERT_TRUE(cdn.waitUntilRequestsRead(60));
  cdn.clearRequests();
  logs.clear();
  EXPECT_TRUE(task->control("resume"));
  ASSERT_TRUE(run(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == second) << "not the second version";
  const FirstRange asked = firstRangeOf(cdn.requestsFor("/f.bin"));
  EXPECT_EQ(asked.range, "bytes=0-" + std::to_string(2 * kMiB - 1)) << asked.asked;
}

// The bytes past the length the file beside proves are compared with the
// server's before they are used. A kill leaves bytes written since it was
// last written: an older version's partial file copied back in place then
// (cp, cat >: the same inode, longer, a later write, as bytes appended look)
// ends as the server's file, as one copied back after a pause does; with
// nothing put back, only the bytes past those proved are compared, few
// since it is written again as the bytes grow, on a slow link too.
TEST_F(TransferProofTest, BytesPastThoseTheValidatorFileProvesAreComparedFirst) {
  constexpr int64_t kChanged = 4 * 1024;
  const std::string first = base::testing::sourceBytes(8 * kMiB, 64);
  // Its head and tail changed; or 4 KiB changed at 1.5 MiB.
  std::string ends = first;
  const std::string other = base::testing::sourceBytes(64 * 1024, 65);
  ends.replace(0, other.size(), other);
  ends.replace(ends.size() - other.size(), other.size(), other);
  std::string middle = first;
  middle.replace(static_cast<size_t>(3 * kMiB / 2), kChanged, other, 0, kChanged);
  struct Row {
    const char* name;
    const std::string& server;
    // Where the run stops: killed (what a kill just after a write leaves:
    // the partial file with it, the file beside as it was before it), or
    // paused.
    bool killed;
    int64_t stopAt;
    // The bytes of the older version written back over the partial file
    // in place (0: none).
    int64_t putBack;
    // µs of the engine clock each write of the body takes (the link's
    // pace: about 1 MiB a second, the file beside written again every 4
    // MiB), and the least it proves when nothing is put back.
    int64_t pace = 15'000;
    int64_t provenAtLeast = rules::kProofStep;
  };
  const Row rows[] = {
      {"killed at 2 MiB, 3 MiB of the older version put back", ends, true, 2 * kMiB, 3 * kMiB},
      {"paused at 1 MiB, 2 MiB of the older version put back", middle, false, kMiB, 2 * kMiB},
      {"killed at 6 MiB, nothing put back", first, true, 6 * kMiB, 0},
      // A write a second (about 16 KiB/s): written again every ten seconds
      // however few bytes came, not only at the step.
      {"killed at 2 MiB of a slow link, nothing put back", first, true, 2 * kMiB, 0, 1'000'000, kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startRow();
    writePace = row.pace;
    testing_support::CdnFixture cdn;
    cdn.setFile("/f.bin", row.server, "", testing_support::CdnValidators::kETag);
    auto task = makeTask(cdn.url("/f.bin"));
    std::string beside;
    ASSERT_TRUE(pauseAt(task, row.stopAt, nullptr, [&] { beside = testing_support::readFile(validatorPath()); }));
    ASSERT_EQ(task->state(), Item::kPaused) << task->errorText();
    if (row.killed) {
      testing_support::writeFile(validatorPath(), beside);
    } else {
      beside = testing_support::readFile(validatorPath());
    }
    const int64_t held = task->finishedSize();
    // The length the file beside proves: its held mark's.
    long long proven = -1;
    const size_t line = beside.find("\nheld ");
    ASSERT_NE(line, std::string::npos) << beside;
    ASSERT_EQ(std::sscanf(beside.c_str() + line, "\nheld %*u:%lld:", &proven), 1) << beside;
    struct stat was;
    ASSERT_EQ(::stat(partialPath().c_str(), &was), 0);
    if (row.putBack > 0) testing_support::writeFile(partialPath(), first.substr(0, static_cast<size_t>(row.putBack)));
    struct stat now;
    ASSERT_EQ(::stat(partialPath().c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, was.st_ino) << "in place";
    const int64_t end = row.putBack > 0 ? row.putBack : held;
    // A request of the run before that the server reads late is not this run's.
    ASSERT_TRUE(cdn.waitUntilRequestsRead(60));
    cdn.clearRequests();
    logs.clear();
    task = restart(task);
    EXPECT_TRUE(task->control("resume"));
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    const std::string placed = testing_support::readFile(filePath());
    EXPECT_TRUE(placed == row.server) << (placed == first ? "the older version" : "neither version");
    // Compared from the length proved, before any byte after them is asked.
    const FirstRange asked = firstRangeOf(cdn.requestsFor("/f.bin"));
    EXPECT_EQ(asked.range, "bytes=" + std::to_string(proven) + "-" + std::to_string(end - 1)) << asked.asked;
    if (row.putBack == 0) {
      EXPECT_GE(proven, row.provenAtLeast) << "written again as the bytes grew";
      EXPECT_TRUE(logs.contains("are those the file holds"));
    } else {
      EXPECT_TRUE(logs.contains("are not those the file holds"));
    }
  }
}

// A kill leaves bytes past those the file beside proves; at the next start
// the length probe still names the version they were fetched under, and the
// server's file changes before the first request made to compare them is
// answered (a publish between the two). That answer names a validator no
// byte was compared with: every byte held is compared with it from byte 0
// at once, never asked again from the length proved (a server of one node
// answers so again and again).
TEST_F(TransferProofTest, AVersionMetPastTheBytesProvedIsComparedFromByteZeroAtOnce) {
  const std::string first = base::testing::sourceBytes(8 * kMiB, 66);
  std::string second = first;
  second.replace(static_cast<size_t>(5 * kMiB), 4096, base::testing::sourceBytes(4096, 67));
  NodePoolOptions options;
  options.nodes = 1;
  options.names = NodePoolOptions::Names::kOne;
  options.honourIfRange = true;
  NodePool pool(first, options);
  auto task = makeTask(pool.url());
  writePace = 15'000;
  std::string beside;
  ASSERT_TRUE(pauseAt(task, 6 * kMiB, nullptr, [&] { beside = testing_support::readFile(validatorPath()); }));
  // What a kill just after that write leaves.
  testing_support::writeFile(validatorPath(), beside);
  const int64_t held = task->finishedSize();
  long long proven = -1;
  const size_t line = beside.find("\nheld ");
  ASSERT_NE(line, std::string::npos) << beside;
  ASSERT_EQ(std::sscanf(beside.c_str() + line, "\nheld %*u:%lld:", &proven), 1) << beside;
  ASSERT_GT(proven, 0);
  ASSERT_LT(proven, held);
  pool.publishAt(proven, second);
  const size_t before = pool.requestCount();
  task = restart(task);
  EXPECT_TRUE(task->control("resume"));
  ASSERT_TRUE(run(task));
  EXPECT_TRUE(pool.publishedAt());
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  const std::string placed = testing_support::readFile(filePath());
  EXPECT_TRUE(placed == second) << (placed == first ? "the first version" : "neither version");
  // One request from the length proved (the one the new version answered),
  // then the bytes held from byte 0.
  const std::vector<testing_support::RecordedRequest> asked = pool.requests();
  const std::string fromProven = "bytes=" + std::to_string(proven) + "-";
  std::vector<std::string> ranges;
  for (size_t i = before; i < asked.size(); ++i)
    if (asked[i].method == "GET") ranges.push_back(asked[i].header("Range"));
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].rfind(fromProven, 0), 0u) << ranges[0];
  EXPECT_EQ(ranges[1].rfind("bytes=0-", 0), 0u) << ranges[1];
  EXPECT_EQ(std::count_if(ranges.begin(), ranges.end(),
                          [&](const std::string& range) { return range.rfind(fromProven, 0) == 0; }),
            1);
}

// A link silent for a long while (connections accepted, no byte) as the
// network changes every 20 s, or every 2 s (faster than a request made
// again can show a byte): requests made again after the changes get no
// byte, and the task fails for the network, never stalls. The last change
// falls before the failure: once the link is back, the end of the task's
// wait starts it again from its bytes (a change does not, for a run that
// got nothing), and it finishes.
TEST_F(TransferProofTest, ASilentLinkThroughNetworkChangesFinishes) {
  const std::string data = base::testing::sourceBytes(4 * kMiB, 48);
  for (const int pace : {20, 2}) {
    SCOPED_TRACE(pace);
    startRow();
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kOne;
    NodePool pool(data, options);
    auto task = makeTask(pool.url());
    // Silent from the first write past 1 MiB, on the transfer's thread: the
    // range under way ends at most, whatever the machine's pace.
    std::atomic<bool> silent{false};
    CurlTask::setWriteRoomForTesting([&](const std::string&, size_t size, int&) {
      if (!silent && task->finishedSize() >= kMiB) {
        pool.setSilent(true);
        silent = true;
      }
      return size;
    });
    task->dispatch();
    const bool madeSilent = core::common::runUntil(io, [&] { return silent.load(); }, testing::kWaitBudget);
    CurlTask::setWriteRoomForTesting(nullptr);
    ASSERT_TRUE(madeSilent);
    // Changes until the run fails for the network: the last change falls
    // before the failure, and none comes after it.
    bool failed = false;
    for (int change = 0; change < 40 && !failed; ++change) {
      const size_t asked = pool.requestCount();
      clock->advanceSeconds(pace);
      task->networkChanged();
      // The request made again on the new network (once it has had its own
      // silence), or the task's end. A byte sent before the silence and
      // taken only after the change (a loaded machine) keeps the request
      // this time: a later change makes it again.
      core::common::runUntil(io, [&] { return pool.requestCount() > asked || !task->threadAlive(); },
                             std::chrono::milliseconds(300));
      if (!task->threadAlive() && waitEnded(task)) failed = true;
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kBlockSoLong);
    EXPECT_NE(task->errorText().find("requests made again after network changes"), std::string::npos)
        << task->errorText();
    EXPECT_TRUE(task->networkFailed());
    // The link comes back without a change: the end of the wait starts it.
    pool.setSilent(false);
    EXPECT_FALSE(task->waitOver(core::common::getTimeMicros()));
    const int64_t wait = task->retryAt() - core::common::getTimeMicros();
    EXPECT_EQ(wait, rules::kNetworkWaitFirst);
    clock->advanceMicros(wait);
    ASSERT_TRUE(task->waitOver(core::common::getTimeMicros()));
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  }
}

// A server whose answers take 4 s of the engine clock to their first byte,
// the network changing every 2 s: a request is made again at a change only
// once it has itself had its silence, so the first byte comes and the
// download finishes.
TEST_F(TransferProofTest, ASlowFirstByteComesThroughAChangingNetwork) {
  const std::string data = base::testing::sourceBytes(kMiB / 2, 49);
  testing_support::SportsFixture server;
  std::atomic<int64_t> askedAt{0};
  server.setHandler("/f.bin", oneETag(data, [&](testing_support::FixtureReply& reply, int64_t from) {
    const int64_t arrived = core::common::getTimeMicros();
    askedAt = arrived;
    reply.writer = [&data, from, arrived](testing_support::HttpFixtureConnection& connection) {
      while (core::common::getTimeMicros() - arrived < 4'000'000)
        if (!connection.stillThere(1)) return;
      connection.send(rangeHead(data, from) + data.substr(static_cast<size_t>(from)));
    };
  }));
  auto task = makeTask(server.baseUrl() + "/f.bin");
  task->dispatch();
  ASSERT_TRUE(core::common::runUntil(io, [&] { return askedAt.load() != 0; }, testing::kWaitBudget));
  for (int change = 0; change < 20 && task->threadAlive(); ++change) {
    const size_t asked = server.requestCount();
    clock->advanceSeconds(2);
    task->networkChanged();
    // Once the answer's time has come: the request made again, or the end
    // (the clock stands while the body comes), whatever the machine's pace.
    if (core::common::getTimeMicros() - askedAt >= 4'000'000)
      core::common::runUntil(io, [&] { return server.requestCount() > asked || !task->threadAlive(); },
                             testing::kWaitBudget);
  }
  ASSERT_TRUE(waitEnded(task));
  EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
  EXPECT_TRUE(testing_support::readFile(filePath()) == data);
}

// A middlebox that resets every answer after its first byte, the network
// changing every 3 s for five minutes: a byte is no progress, so the tries
// are used up and the task waits, longer each time, failed with its cause;
// a change does not start it again. A bounded number of requests, where a
// byte per request once gave the tries back at once.
TEST_F(TransferProofTest, AnAnswerResetAfterAByteDrawsABoundedNumberOfRequests) {
  const std::string data = base::testing::sourceBytes(kMiB, 50);
  testing_support::SportsFixture server;
  std::atomic<int> gets{0};
  server.setHandler("/f.bin", oneETag(data, [&](testing_support::FixtureReply& reply, int64_t from) {
    ++gets;
    reply.writer = [&data, from](testing_support::HttpFixtureConnection& connection) {
      connection.send(rangeHead(data, from) + data.substr(static_cast<size_t>(from), 1));
    };
  }));
  auto task = makeTask(server.baseUrl() + "/f.bin");
  constexpr int kSeconds = 300;
  bool failedOnce = false;
  for (int second = 0; second < kSeconds; second += 3) {
    const int64_t now = core::common::getTimeMicros();
    const bool due = task->state() == Item::kPending && task->retryAt() <= now;
    if (due || task->waitOver(now)) {
      ASSERT_TRUE(run(task));
    }
    failedOnce = failedOnce || task->state() == Item::kFailed;
    clock->advanceSeconds(3);
    EXPECT_FALSE(task->networkChanged()) << "a change starts again no run that got next to nothing";
  }
  ASSERT_TRUE(failedOnce);
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_TRUE(task->networkFailed());
  EXPECT_NE(task->errorText().find("partial file"), std::string::npos) << task->errorText();
  // Three GETs a run: the runs after the waits of 5, 15 and 40 s, then of
  // 30 s doubling.
  EXPECT_LE(gets.load(), 8 * rules::kAttempts) << "requests in " << kSeconds << " s";
  EXPECT_LT(task->finishedSize(), 64) << "a byte a request";
}

// A node that sheds load with an error status now and then, spread through
// a download (every 5th range asked, every 40th, every 2nd: a balancer with
// one dead backend of two): a try that got further since the last failed
// one gives the tries back, so the download finishes byte for byte, however
// many ranges it has.
TEST_F(TransferProofTest, ErrorStatusesSpreadThroughADownloadNeverFailOneThatGetsFurther) {
  // Small ranges: the requests of a large file, with few bytes.
  constexpr int64_t kRange = 16 * 1024;
  struct Row {
    const char* name;
    int every;
    int ranges;
  };
  const Row rows[] = {
      {"every 5th range of 32", 5, 32},
      {"every 40th range of 128", 40, 128},
      {"every 2nd range of 32", 2, 32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startRow();
    const std::string data = base::testing::sourceBytes(row.ranges * kRange, 60 + row.every);
    NodePoolOptions options;
    options.nodes = 1;
    options.names = NodePoolOptions::Names::kOne;
    options.refuseEvery = row.every;
    NodePool pool(data, options);
    auto task = makeTask(pool.url());
    task->setRangeBytesForTesting(kRange);
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  }
}

// The same from a pool whose nodes each name the file with an ETag of their
// own, one per connection in turn: a node that refuses every range (a dead
// backend), or refusals every so many ranges. A try that begins after the
// run got further asks for bytes, not for a compare with the node that
// answered its length probe (which, in turn, may only ever answer probes).
TEST_F(TransferProofTest, ErrorStatusesFromAPoolOfNodesNeverFailADownloadThatGetsFurther) {
  constexpr int64_t kRange = 16 * 1024;
  struct Row {
    const char* name;
    int nodes;
    int every;
    int dead;
  };
  const Row rows[] = {
      {"3 nodes, one refusing every range", 3, 0, 1},
      {"4 nodes, every 2nd range refused", 4, 2, -1},
      {"8 nodes, every 3rd range refused", 8, 3, -1},
      {"40 nodes, every 3rd range refused", 40, 3, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startRow();
    const std::string data = base::testing::sourceBytes(32 * kRange, 64 + row.nodes);
    NodePoolOptions options;
    options.nodes = row.nodes;
    options.names = NodePoolOptions::Names::kPerNode;
    options.refuseEvery = row.every;
    options.refuseNode = row.dead;
    NodePool pool(data, options);
    auto task = makeTask(pool.url());
    task->setRangeBytesForTesting(kRange);
    ASSERT_TRUE(run(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
  }
}

// An error status that says when to come back (Retry-After, in seconds or
// as a date from the answer's) has the next try wait that long on the
// engine's clock, a minute at most; the download goes on from its bytes
// after it and finishes.
TEST_F(TransferProofTest, ARetryAfterIsWaitedOnTheEngineClock) {
  const std::string data = base::testing::sourceBytes(3 * kMiB, 62);
  struct Row {
    const char* name;
    const char* retryAfter;
    int64_t waited;  // s
  };
  const Row rows[] = {
      {"seconds", "30", 30},
      {"a date", "Mon, 01 Apr 2024 10:00:45 GMT", 45},
      {"an hour", "3600", 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startRow();
    testing_support::SportsFixture server;
    std::mutex mutex;
    // The status of each answer, and the engine's time it was asked at.
    std::vector<std::pair<int, int64_t>> answered;
    int gets = 0;
    server.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
      testing_support::FixtureReply reply;
      reply.contentType = "application/octet-stream";
      reply.headers = {{"ETag", "\"v1\""}};
      std::lock_guard<std::mutex> lock(mutex);
      if (request.method == "HEAD") {
        reply.body = data;
      } else if (++gets == 2) {
        reply.status = 503;
        reply.contentType = "text/plain";
        reply.body = "busy";
        reply.headers.push_back({"Retry-After", row.retryAfter});
        reply.headers.push_back({"Date", "Mon, 01 Apr 2024 10:00:00 GMT"});
      } else {
        long long from = 0;
        long long to = static_cast<long long>(data.size()) - 1;
        std::sscanf(request.header("Range").c_str(), "bytes=%lld-%lld", &from, &to);
        // A MiB at most: the fixture's length probe names none.
        to = std::min<long long>(to, from + kMiB - 1);
        reply.status = 206;
        reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                      std::to_string(data.size())});
        reply.body = data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
      }
      answered.emplace_back(reply.status, core::common::getTimeMicros());
      return reply;
    });
    auto task = makeTask(server.baseUrl() + "/f.bin");
    // The wait is no thread's: the run ends pending, saying what it waits
    // for, and goes on once the engine clock reaches its time.
    ASSERT_TRUE(run(task));
    EXPECT_TRUE(logs.contains("asks to come back in " + std::to_string(row.waited) + " s"));
    EXPECT_EQ(task->state(), Item::kPending);
    EXPECT_FALSE(task->threadAlive());
    EXPECT_EQ(task->retryAt() - core::common::getTimeMicros(), row.waited * 1'000'000);
    EXPECT_EQ(task->errorText(),
              "waiting " + std::to_string(row.waited) + " s: the server asked to come back (curl responseCode 503)");
    clock->advanceMicros(task->retryAt() - core::common::getTimeMicros());
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(task->state(), Item::kFinished) << task->errorText();
    EXPECT_TRUE(testing_support::readFile(filePath()) == data);
    std::lock_guard<std::mutex> lock(mutex);
    const auto refused = std::find_if(answered.begin(), answered.end(), [](const auto& a) { return a.first == 503; });
    ASSERT_NE(refused, answered.end());
    ASSERT_NE(refused + 1, answered.end());
    for (auto after = refused + 1; after != answered.end(); ++after)
      EXPECT_GE(after->second - refused->second, row.waited * 1'000'000) << "asked before the wait was over";
  }
}

// A server that asks to come back at every request (an hour each time, in
// seconds or as a date): its waits are not the link's silence, and the
// download fails with its status once its tries are used, as it does
// without them; it is no failure of the network.
TEST_F(TransferProofTest, AServerThatAlwaysAsksToComeBackFailsWithItsStatus) {
  const std::string data = base::testing::sourceBytes(2 * kMiB, 63);
  for (const char* retryAfter : {"3600", "Mon, 01 Apr 2024 11:00:00 GMT"}) {
    SCOPED_TRACE(retryAfter);
    startRow();
    testing_support::SportsFixture server;
    std::atomic<int> gets{0};
    server.setHandler("/f.bin", oneETag(data, [&](testing_support::FixtureReply& reply, int64_t) {
      ++gets;
      reply.status = 503;
      reply.contentType = "text/plain";
      reply.body = "busy";
      reply.headers.push_back({"Retry-After", retryAfter});
      reply.headers.push_back({"Date", "Mon, 01 Apr 2024 10:00:00 GMT"});
    }));
    auto task = makeTask(server.baseUrl() + "/f.bin");
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(logs.count("asks to come back in 60 s"), rules::kAttempts - 1);
    EXPECT_EQ(task->state(), Item::kFailed);
    EXPECT_EQ(task->errorCode(), CurlTask::kResponseError);
    EXPECT_NE(task->errorText().find("503"), std::string::npos) << task->errorText();
    EXPECT_FALSE(task->networkFailed());
    EXPECT_EQ(gets.load(), rules::kAttempts);
  }
}

// A 416 that names fewer bytes than held, under the validator held, while
// the probe and the record name the whole length: the answers disagree,
// never the end of the file.
TEST_F(TransferProofTest, A416ShorterThanHeldIsNeverTheEnd) {
  const std::string data = base::testing::sourceBytes(4 * kMiB, 49);
  constexpr int64_t kShort = 3'670'016;
  testing_support::SportsFixture server;
  server.setHandler("/f.bin", [&](const testing_support::RecordedRequest& request) {
    testing_support::FixtureReply reply;
    reply.contentType = "application/octet-stream";
    reply.headers = {{"ETag", "\"v1\""}};
    if (request.method == "HEAD") {
      reply.body = data;
      return reply;
    }
    long long from = 0;
    long long to = static_cast<long long>(data.size()) - 1;
    std::sscanf(request.header("Range").c_str(), "bytes=%lld-%lld", &from, &to);
    if (from >= kShort) {
      reply.status = 416;
      reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(kShort)});
      return reply;
    }
    to = std::min<long long>(to, kShort - 1);
    reply.status = 206;
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                  std::to_string(data.size())});
    reply.body = data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
    return reply;
  });
  auto task = makeTask(server.baseUrl() + "/f.bin");
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_EQ(task->errorCode(), CurlTask::kLengthDifferent);
  EXPECT_NE(task->errorText().find("Content-Range(bytes */3670016)"), std::string::npos) << task->errorText();
  EXPECT_FALSE(core::common::pathExists(filePath()));
}

// A partial file emptied behind the transfer's back before each try (a
// tool that cleans the folder while the host is out of reach): every try
// fetches again what the task held and threw away, and once that passes
// kMostFetched times the file the task fails with it as its cause, failed
// for the network (a change starts it again).
TEST_F(TransferProofTest, BytesFetchedAgainAndAgainAreBounded) {
  const std::string data = base::testing::sourceBytes(kMiB, 50);
  testing_support::CdnFixture cdn;
  cdn.setFile("/f.bin", data);
  // Every answer the whole file, cut after 900,000 bytes: a try ends where
  // the one before did, to wait for the host.
  testing_support::CdnFault cut;
  cut.kind = testing_support::CdnFault::kCloseMidBody;
  cut.times = -1;
  cut.bodyBytes = 900'000;
  cut.wholeFile = true;
  cdn.addFault("/f.bin", cut);
  auto task = makeTask(cdn.url("/f.bin"));
  for (int runs = 0; runs < 8; ++runs) {
    ASSERT_TRUE(run(task));
    if (task->state() != Item::kPending || task->retryAt() == 0) break;
    ASSERT_TRUE(::truncate(partialPath().c_str(), 0) == 0);
    clock->advanceMicros(task->retryAt() - core::common::getTimeMicros());
  }
  EXPECT_EQ(task->state(), Item::kFailed);
  EXPECT_TRUE(task->networkFailed());
  EXPECT_NE(task->errorText().find("bytes fetched again"), std::string::npos) << task->errorText();
  int64_t sent = 0;
  for (const testing_support::CdnRequest& request : cdn.requestsFor("/f.bin"))
    if (request.method == "GET") sent += 900'000;
  EXPECT_LE(sent, (rules::kMostFetched + 2) * static_cast<int64_t>(data.size()));
}

}  // namespace
}  // namespace logic::download
