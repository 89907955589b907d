/*
 * Tests HttpSession, and HttpSessionManager on top of it, against a fixture server on the local
 * machine. Replies come from a network thread in real time, while time-outs follow the simulated
 * clock of the main loop, so a test either runs the loop until a completion has set its flag or
 * advances the clock by hand. Completions write their arguments into a result struct on the test's
 * stack, which is then checked. A test that moves the clock first makes sure that the request, or
 * the next piece of the reply, has really been sent.
 */
#include "platform/net/http_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/whole_file.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/net/http_session_manager.h"
#include "platform/runloop/dispatch_queue.h"
#include "testing/sports_fixture.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

using testing_support::FixtureReply;

class HttpSessionTest : public ::testing::Test {
 protected:
  // The sink captures this, so it is valid only as long as the test object and has to be taken out
  // again by the destructor.
  HttpSessionTest() {
    setLogSink([this](const std::string& line) { logLines_.push_back(line); });
  }
  // A destructor body runs before the members are destroyed. logLines_ is declared last and so
  // goes first; without this reset, a line logged while the session or the fixture shuts down
  // would be pushed into a destroyed vector.
  ~HttpSessionTest() override { setLogSink(nullptr); }

  // Runs the main loop until the flag is set (replies come from the network
  // thread in real time).
  bool waitFor(const bool& flag) { return RunLoop::main().runUntil([&] { return flag; }, 10.0); }

  // Members are built from here down and destroyed in reverse. The home directory needs the path
  // of dir_, and the session is created once simulated time, home and fixture are in place and is
  // released before them.
  ScopedSimulatedTime time_;
  testing_support::TempDir dir_;
  ScopedHomeDirectory home_{dir_.path()};
  testing_support::SportsFixture fixture_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create(SessionConfiguration::defaultSessionConfiguration());
  std::vector<std::string> logLines_;
};

// What one data completion delivered. A waiter polls done; onLoopThread is taken inside the
// completion, as afterwards nobody could tell which thread ran it.
struct DataResult {
  bool done = false;
  bool onLoopThread = false;
  std::shared_ptr<HttpTask> task;
  std::optional<HttpResponse> response;
  std::string body;
  std::optional<Error> error;
};

// The returned completion keeps a reference to out, so out must live until the completion has run
// or can no longer run. done is set before the other fields, so it may only be polled from the
// thread that runs the completion.
HttpTask::DataCompletion collect(DataResult& out) {
  return [&out](const std::shared_ptr<HttpTask>& task, const std::optional<HttpResponse>& response,
                const std::string& body, const std::optional<Error>& error) {
    out.done = true;
    out.onLoopThread = RunLoop::main().isCurrent();
    out.task = task;
    out.response = response;
    out.body = body;
    out.error = error;
  };
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST_F(HttpSessionTest, DataTaskCompletesOnTheMainLoop) {
  fixture_.setJson("/sis-web/app/match/get", R"({"result": 1})");
  HttpRequest request = get(fixture_.baseUrl() + "/sis-web/app/match/get?id=7");
  request.setValueForHTTPHeaderField("yes", "X-Test");
  DataResult result;
  auto task = session_->dataTask(request, collect(result));
  // The task is already running when dataTask returns; there is no separate call to start it.
  EXPECT_EQ(task->state(), HttpTask::State::Running);
  ASSERT_TRUE(waitFor(result.done));
  EXPECT_TRUE(result.onLoopThread);
  EXPECT_FALSE(result.error);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode, 200);
  EXPECT_EQ(result.response->mimeType(), "application/json");
  EXPECT_EQ(result.body, R"({"result": 1})");
  // The completion is handed the very object that dataTask returned, so a caller may match the two
  // by pointer.
  EXPECT_EQ(result.task, task);
  EXPECT_EQ(task->state(), HttpTask::State::Completed);
  // The fixture files requests under the bare path, so the query does not belong in this lookup;
  // id=7 arrives as a parameter instead.
  auto seen = fixture_.requestsFor("/sis-web/app/match/get");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].queryParameters.at("id"), "7");
  EXPECT_EQ(seen[0].header("X-Test"), "yes");
}

TEST_F(HttpSessionTest, TimeOutFollowsTheMainLoopClockWhateverTheWallClockDoes) {
  FixtureReply silent;
  silent.noAnswer = true;
  fixture_.setReply("/slow", silent);
  HttpRequest request = get(fixture_.baseUrl() + "/slow");
  request.timeoutInterval = 20;
  DataResult result;
  session_->dataTask(request, collect(result));
  // The clock moves only after the request has arrived, so the time-out is tried on a request that
  // is under way and not on one that is still connecting.
  ASSERT_TRUE(fixture_.waitForRequests(1));
  // A wall clock set back meanwhile does not hold the time-out up.
  time_->advance(5);
  time_->moveWallClock(-3600);
  // 5 + 14.9 = 19.9 s of loop time, just short of the 20 s allowed. The hour taken off the wall
  // clock counts for nothing, and the next 0.1 s reaches the limit.
  time_->advance(14.9);
  EXPECT_FALSE(result.done);
  time_->advance(0.1);
  // The time-out and its completion run inside advance(), so nothing has to be waited for here.
  ASSERT_TRUE(result.done);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, kHttpErrorDomain);
  EXPECT_EQ(result.error->code, kHttpErrorTimedOut);
}

TEST_F(HttpSessionTest, AnAnswerThatTricklesFailsAtTheTotalTimeOut) {
  // Six bytes every 50 ms: never 20 s without progress, never the end.
  auto pieces = std::make_shared<std::atomic<size_t>>(0);
  // The callback owns a share of the counter because fixture_ outlives the locals of the test body
  // and may still send a piece after they are gone.
  fixture_.setReply("/trickle", FixtureReply::trickle("[1, 2,", 50, [pieces] {
                      ++*pieces;
                      RunLoop::main().async([] {});  // wakes the loop that waits for it
                    }));
  HttpRequest request = get(fixture_.baseUrl() + "/trickle");
  // This limit is on time without progress. With a piece in each simulated second it is never
  // reached, which leaves the total limit as the only one that can end the task.
  request.timeoutInterval = 20;
  DataResult result;
  session_->dataTask(request, collect(result));
  // One simulated second for each piece the service sends.
  auto secondWithAPiece = [&] {
    // Read before the wait, so that a new piece has to arrive before the clock moves on. A failing
    // ASSERT in this lambda leaves only the lambda, not the test.
    const size_t before = *pieces;
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return *pieces > before; }, 10.0));
    time_->advance(1.0);
  };
  // Steps 1 to 59 bring the clock to 59 s, where the task must still be loading. The single step
  // after the loop makes it 60.
  for (int second = 1; second < 60 && !result.done; ++second) secondWithAPiece();
  EXPECT_FALSE(result.done) << "ended before its total time-out of 60 s";
  secondWithAPiece();
  ASSERT_TRUE(result.done) << "still loading after its total time-out of 60 s";
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, kHttpErrorDomain);
  EXPECT_EQ(result.error->code, kHttpErrorTimedOut);
  // The time-out without progress has the same code, so only the text, with 60 and not 20, shows
  // which limit ended the task.
  EXPECT_EQ(result.error->localizedDescription(), "The request did not finish within 60 s.");
}

TEST_F(HttpSessionTest, HostsUnderInvalidAndOtherSchemesFailAtOnce) {
  // None of these URLs may lead to a connection. The second row has upper case and a trailing dot,
  // so the check for the reserved name invalid has to ignore both.
  struct Row {
    std::string url;
    int code;
  } rows[] = {
      {"http://sports-resource.invalid/sis-web/x?token=secret", kHttpErrorCannotFindHost},
      {"http://INVALID./x", kHttpErrorCannotFindHost},
      {"ftp://127.0.0.1/x", kHttpErrorUnsupportedURL},
      {"no url", kHttpErrorBadURL},
  };
  for (const auto& row : rows) {
    // Emptied for each row, so that the count below covers the lines of this row alone.
    logLines_.clear();
    DataResult result;
    session_->dataTask(get(row.url), collect(result));
    EXPECT_FALSE(result.done);  // never inside the call
    // The failure needs no network, so draining the loop once is enough and no real time has to
    // pass.
    RunLoop::main().runUntilIdle();
    ASSERT_TRUE(result.done) << row.url;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, row.code) << row.url;
    // A failure is logged exactly once, and the value in the query of the first row must not show
    // up in that line.
    ASSERT_EQ(logLines_.size(), 1u) << row.url;
    EXPECT_EQ(logLines_[0].find("secret"), std::string::npos);
  }
  EXPECT_EQ(fixture_.requestCount(), 0u);
}

TEST_F(HttpSessionTest, ConnectionRefusedIsATransportError) {
  // This fixture exists only to obtain a port. Once it is destroyed its listener is gone, so a
  // connection to that port is refused.
  testing_support::SportsFixture* gone = new testing_support::SportsFixture();
  const std::string url = gone->baseUrl() + "/x";
  delete gone;
  DataResult result;
  session_->dataTask(get(url), collect(result));
  ASSERT_TRUE(waitFor(result.done));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kHttpErrorCannotConnectToHost);
}

TEST_F(HttpSessionTest, HttpsIsNeverSentInPlainText) {
  // The fixture speaks plain HTTP: a TLS handshake with it must fail, and the
  // request must not reach it as plain text.
  DataResult result;
  // The port does accept connections, so the failure has to come from the handshake. That is what
  // separates this code from kHttpErrorCannotConnectToHost.
  session_->dataTask(get("https://127.0.0.1:" + std::to_string(fixture_.port()) + "/sis-web/x"), collect(result));
  ASSERT_TRUE(waitFor(result.done));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kHttpErrorSecureConnectionFailed);
  EXPECT_EQ(fixture_.requestCount(), 0u);
}

TEST_F(HttpSessionTest, CancelledTaskReportsCancellationOnce) {
  FixtureReply silent;
  silent.noAnswer = true;
  fixture_.setReply("/slow", silent);
  int calls = 0;
  DataResult result;
  // DataResult cannot tell one completion from two, as done just stays true, so this wrapper
  // counts the calls before it passes the arguments on.
  auto task = session_->dataTask(get(fixture_.baseUrl() + "/slow"), [&](auto&&... args) {
    ++calls;
    collect(result)(args...);
  });
  ASSERT_TRUE(fixture_.waitForRequests(1));
  task->cancel();
  // A second cancel must change nothing: the completion still runs once, and on the loop rather
  // than inside either call.
  task->cancel();
  EXPECT_FALSE(result.done);
  RunLoop::main().runUntilIdle();
  ASSERT_TRUE(result.done);
  EXPECT_EQ(result.error->code, kHttpErrorCancelled);
  // Well past the 60 s total time-out, so a timer left over from the cancelled task would show up
  // as a second call.
  time_->advance(120);
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpSessionTest, RepliesLargerThanTheLimitFail) {
  FixtureReply big;
  big.body = std::string(2000, 'x');
  fixture_.setReply("/big", big);
  // The limit belongs to the session and not to the request, so this test needs a session of its
  // own. 2000 bytes against 1000 exceed it clearly.
  SessionConfiguration small;
  small.maximumBodyBytes = 1000;
  auto session = HttpSession::create(small);
  DataResult result;
  session->dataTask(get(fixture_.baseUrl() + "/big"), collect(result));
  ASSERT_TRUE(waitFor(result.done));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kHttpErrorDataLengthExceedsMaximum);
}

TEST_F(HttpSessionTest, CompletionsOfTasksFromBeforeAResetAreDropped) {
  FixtureReply slowish;
  slowish.noAnswer = true;
  fixture_.setReply("/slow", slowish);
  bool called = false;
  session_->dataTask(get(fixture_.baseUrl() + "/slow"), [&](auto&&...) { called = true; });
  ASSERT_TRUE(fixture_.waitForRequests(1));
  RunLoop::main().useSimulatedTime(2000.0);  // what a new test does
  // Long enough for a time-out of the old task to come due. Its completion holds references to
  // locals, and in a real next test those would belong to a stack frame that is gone, so it must
  // not run after the reset.
  time_->advance(600);
  EXPECT_FALSE(called);
}

// What one download completion delivered. An empty path means that no file was kept, which is not
// an error in itself.
struct DownloadResult {
  bool done = false;
  std::optional<HttpResponse> response;
  std::optional<std::string> path;
  std::optional<Error> error;
};

// As with collect(), out must outlive the completion.
HttpTask::DownloadCompletion collectDownload(DownloadResult& out) {
  return [&out](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& response,
                const std::optional<std::string>& path, const std::optional<Error>& error) {
    out.done = true;
    out.response = response;
    out.path = path;
    out.error = error;
  };
}

TEST_F(HttpSessionTest, DownloadsGoWhereTheRuleSays) {
  FixtureReply file;
  file.contentType = "audio/mpeg";
  file.body = "ID3 bytes";
  fixture_.setReply("/files/a.mp3", file);
  // The test does not create the folder kept, yet the file is expected to arrive there.
  const std::string target = dir_.path() + "/Documents/kept/a.mp3";
  std::vector<std::string> asked;  // the rule runs on the network thread, one download at a time here
  // The rule names the destination, or returns nothing to have the file dropped. It stays
  // installed on session_, which outlives the locals captured here, so no download may still be
  // running when the test ends.
  session_->setDownloadTaskDidFinishDownloading([&](const HttpTask& task, const HttpResponse& response) {
    asked.push_back(task.originalRequest().url);
    return response.statusCode == 200 ? std::optional<std::string>(target) : std::nullopt;
  });
  DownloadResult kept;
  session_->downloadTask(get(fixture_.baseUrl() + "/files/a.mp3"), nullptr, collectDownload(kept));
  ASSERT_TRUE(waitFor(kept.done));
  EXPECT_FALSE(kept.error);
  EXPECT_EQ(kept.path, target);
  EXPECT_EQ(*readFile(target), "ID3 bytes");

  DownloadResult dropped;
  // The fixture has no reply for this path and answers 404. An HTTP error status is not a
  // transport error: the rule is asked as usual, and the task ends with a response, no path and no
  // error.
  session_->downloadTask(get(fixture_.baseUrl() + "/files/missing.mp3"), nullptr, collectDownload(dropped));
  ASSERT_TRUE(waitFor(dropped.done));
  EXPECT_FALSE(dropped.error);
  EXPECT_EQ(dropped.response->statusCode, 404);
  EXPECT_FALSE(dropped.path);
  EXPECT_EQ(asked, (std::vector<std::string>{fixture_.baseUrl() + "/files/a.mp3", fixture_.baseUrl() + "/files/missing.mp3"}));
  // No temporary file stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(cachesDirectory() + "/platform-downloads"));
}

// A finished download is placed only once every byte is flushed: on the
// caches' file system it is renamed to its destination (no byte copied), on
// another it is copied; a last flush that fails (a full disk) places
// nothing, leaves what was at the destination as it was, and says why.
TEST_F(HttpSessionTest, ADownloadIsPlacedWhenFlushedAndMovedByRename) {
  FixtureReply file;
  file.body = std::string(300000, 'b');  // many writes
  fixture_.setReply("/files/big.bin", file);
  // Another file system where the machine has one (a tmpfs at /dev/shm).
  std::optional<testing_support::TempDir> elsewhere;
  struct stat shm {};
  struct stat here {};
  // Different device numbers mean that a rename from one to the other is impossible. Without such
  // a writable place, elsewhere stays empty, the last row gets an empty folder and the loop skips
  // it.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(dir_.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
    // The directory is created while TMPDIR points to the other file system; the variable is
    // removed straight after, so that it affects nothing else.
    elsewhere.emplace();
    ::unsetenv("TMPDIR");
  }
  // flushError is the errno injected at the last flush, 0 for none; copied tells whether the bytes
  // are expected to be copied rather than renamed into place.
  const struct {
    const char* name;
    std::string folder;
    int flushError;
    bool copied;
  } rows[] = {
      {"renamed", dir_.path() + "/Documents", 0, false},
      {"a full disk at the last flush", dir_.path() + "/Documents", ENOSPC, false},
      {"another file system", elsewhere ? elsewhere->path() : std::string(), 0, true},
  };
  for (const auto& row : rows) {
    if (row.folder.empty()) continue;
    SCOPED_TRACE(row.name);
    const std::string target = row.folder + "/big.bin";
    testing_support::writeFile(target, "old bytes");
    // A rename passes through no copy step, so a count of zero tells it from a copy.
    std::atomic<int> chunks{0};
    // The hook returns 0 to let a step go on, or an errno to make it fail. Checking the name keeps
    // the fault to the download and leaves other files that are flushed alone.
    base::setFaultForTesting([&](base::Step step, const std::string& name) {
      if (step == base::Step::kCopyChunk) ++chunks;
      return step == base::Step::kSyncCopy && name == "download" ? row.flushError : 0;
    });
    session_->setDownloadTaskDidFinishDownloading(
        [&](const HttpTask&, const HttpResponse&) { return std::optional<std::string>(target); });
    DownloadResult result;
    session_->downloadTask(get(fixture_.baseUrl() + "/files/big.bin"), nullptr, collectDownload(result));
    const bool done = waitFor(result.done);
    // The hook refers to row and chunks, so it is removed before the first assertion that could
    // leave the test.
    base::setFaultForTesting(nullptr);
    ASSERT_TRUE(done);
    if (row.flushError != 0) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->code, kHttpErrorCannotCreateFile);
      EXPECT_EQ(result.error->localizedDescription(),
                std::string("cannot move the download to its destination: ") + std::strerror(row.flushError));
      EXPECT_FALSE(result.path);
      EXPECT_EQ(*readFile(target), "old bytes");
    } else {
      // The text after the check is evaluated only when the check fails, that is, when there is an
      // error to describe, so an empty optional is not dereferenced.
      EXPECT_FALSE(result.error) << result.error->localizedDescription();
      EXPECT_EQ(result.path, target);
      EXPECT_EQ(*readFile(target), file.body);
      EXPECT_EQ(chunks > 0, row.copied);
    }
    EXPECT_TRUE(std::filesystem::is_empty(cachesDirectory() + "/platform-downloads"));
  }
}

TEST_F(HttpSessionTest, ChallengeRuleDecidesOnCredentials) {
  FixtureReply guarded;
  guarded.body = R"({"result": 1})";
  guarded.basicAuth = std::make_pair(std::string("userid"), std::string("right"));
  fixture_.setReply("/guarded", guarded);
  std::vector<AuthenticationChallenge> seen;
  // Captured by reference below, so the second half can change the password without installing a
  // new rule.
  std::string password = "right";
  session_->setTaskDidReceiveAuthenticationChallenge(
      [&](const HttpTask&, const AuthenticationChallenge& challenge, URLCredential& credential) {
        seen.push_back(challenge);
        // Credentials are offered once for each task. Without this line a wrong password would be
        // offered again after every refusal.
        if (challenge.previousFailureCount > 0) return AuthChallengeDisposition::PerformDefaultHandling;
        credential = {"userid", password};
        return AuthChallengeDisposition::UseCredential;
      });

  DataResult ok;
  session_->dataTask(get(fixture_.baseUrl() + "/guarded"), collect(ok));
  ASSERT_TRUE(waitFor(ok.done));
  EXPECT_EQ(ok.response->statusCode, 200);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].origin, "http://127.0.0.1:" + std::to_string(fixture_.port()));
  EXPECT_EQ(seen[0].scheme, "Basic");
  EXPECT_EQ(seen[0].realm, "sis");
  EXPECT_EQ(seen[0].previousFailureCount, 0);

  seen.clear();
  // Now the first challenge (count 0) is answered with the wrong password, the server refuses, and
  // the second challenge (count 1) falls to default handling. The count starts over with each
  // task.
  password = "wrong";
  DataResult refused;
  session_->dataTask(get(fixture_.baseUrl() + "/guarded"), collect(refused));
  ASSERT_TRUE(waitFor(refused.done));
  EXPECT_EQ(refused.response->statusCode, 401);  // default handling hands on the 401
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].previousFailureCount, 1);
}

TEST_F(HttpSessionTest, ManagerBuildsRequestsAndParsesReplies) {
  fixture_.setJson("/sis-web/app/match/get", R"({"result": 1, "data": null})");
  HttpSessionManager manager(fixture_.baseUrl(), SessionConfiguration::defaultSessionConfiguration());
  bool done = false;
  Value reply;
  // Both handlers set done, so a failure ends the wait at once and shows in the check of the
  // reply.
  manager.GET("/sis-web/app/match/get", {{"id", "7"}}, [&](auto&, const Value& v) { done = true, reply = v; },
              [&](auto&, const Error&) { done = true; });
  ASSERT_TRUE(waitFor(done));
  EXPECT_TRUE(reply["data"].isNull());

  done = false;
  std::optional<Error> failure;
  // Unlike a plain task, the manager treats a 404 as a failure and passes the status on in
  // userInfo.
  manager.POST("/sis-web/missing", {}, [&](auto&, const Value&) { done = true; },
               [&](auto&, const Error& e) { done = true, failure = e; });
  ASSERT_TRUE(waitFor(done));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, kHttpErrorBadServerResponse);
  EXPECT_EQ(failure->userInfo["statusCode"], Value(404));

  // With a completion queue the reply is parsed and handed over there.
  auto queue = std::make_shared<DispatchQueue>("replies");
  manager.setCompletionQueue(queue);
  // -1 while nothing has arrived, 0 for a failure or the wrong queue, 1 for success on the queue.
  // It is atomic because it is set on the queue and polled from the main loop.
  std::atomic<int> onQueue{-1};
  manager.GET("/sis-web/app/match/get", {}, [&](auto&, const Value&) { onQueue = queue->isCurrent(); },
              [&](auto&, const Error&) { onQueue = 0; });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return onQueue >= 0; }, 10.0));
  EXPECT_EQ(onQueue, 1);

  HttpSessionManager broken("not a url", SessionConfiguration::defaultSessionConfiguration());
  done = false;
  // Without a usable base URL there is no task: GET returns null, and the failure handler, which
  // still runs, gets a null task too.
  EXPECT_EQ(broken.GET("x", {}, nullptr, [&](auto& task, const Error&) { done = task == nullptr; }), nullptr);
  RunLoop::main().runUntilIdle();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace platform
