#include "engine/core/common/name_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/text.h"

namespace core::common {
namespace {

// The test's stand-in for the system's resolver: names under "held.test"
// wait until let go, then are not found; "loop.test" is 127.0.0.1 (asked of
// getaddrinfo by number); "again.test" fails for now.
struct ResolverStandIn {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  int mostHeld = 0;
  bool letGo = false;
};

ResolverStandIn& resolverStandIn() {
  static ResolverStandIn* const standIn = new ResolverStandIn;
  return *standIn;
}

int standInLookUp(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  const std::string name = host == nullptr ? std::string() : host;
  if (name == "loop.test") return getaddrinfo("127.0.0.1", service, hints, result);
  if (name == "again.test") return EAI_AGAIN;
  if (!endsWith(name, "held.test")) return EAI_NONAME;
  ResolverStandIn& standIn = resolverStandIn();
  std::unique_lock<std::mutex> lock(standIn.mutex);
  standIn.mostHeld = std::max(standIn.mostHeld, ++standIn.held);
  standIn.changed.notify_all();
  standIn.changed.wait(lock, [&] { return standIn.letGo; });
  --standIn.held;
  return EAI_NONAME;
}

class NameResolverTest : public ::testing::Test {
 protected:
  NameResolverTest() {
    ResolverStandIn& standIn = resolverStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.held = standIn.mostHeld = 0;
    standIn.letGo = false;
    setNameLookupFunction(&standInLookUp);
  }
  ~NameResolverTest() override {
    letGo();
    waitForNoThreads();
    setNameLookupFunction(nullptr);
  }

  bool waitHeld(int count) {
    ResolverStandIn& standIn = resolverStandIn();
    std::unique_lock<std::mutex> lock(standIn.mutex);
    return standIn.changed.wait_for(lock, std::chrono::seconds(30), [&] { return standIn.held >= count; });
  }
  void letGo() {
    ResolverStandIn& standIn = resolverStandIn();
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.letGo = true;
    standIn.changed.notify_all();
  }
  static void waitForNoThreads() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (nameLookupThreads() > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  boost::asio::io_context io;
};

// Asio's names for the answers, the port of the service, and a loop that
// runs until every look-up is answered.
TEST_F(NameResolverTest, AnswersAreAsioResolversAndTheLoopWaitsForThem) {
  NameResolver resolver(io);
  struct Row {
    std::string host;
    boost::system::error_code error;
    std::string endpoints;
  };
  const std::vector<Row> rows = {
      {"loop.test", {}, "127.0.0.1:8080 "},
      {"nowhere.test", boost::asio::error::host_not_found, ""},
      {"again.test", boost::asio::error::host_not_found_try_again, ""},
  };
  std::vector<std::string> answers(rows.size(), "(none)");
  for (size_t i = 0; i < rows.size(); ++i) {
    resolver.resolve({rows[i].host, "8080", AF_INET, SOCK_STREAM, AI_NUMERICSERV},
                     [&answers, i](const boost::system::error_code& error,
                                   const std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
                       std::string text = error.message() + ": ";
                       for (const auto& endpoint : endpoints)
                         text += endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + " ";
                       answers[i] = text;
                     });
  }
  io.run();
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(answers[i], rows[i].error.message() + ": " + rows[i].endpoints) << rows[i].host;
}

// A flood of look-ups of a name server that never answers holds a few
// threads; the rest wait, and each is answered once let go.
TEST_F(NameResolverTest, AFloodRunsAFewAtOnceAndEveryOneIsAnswered) {
  NameResolver resolver(io);
  constexpr int kLookUps = 3 * static_cast<int>(kNameLookupThreads);
  int answered = 0;
  for (int i = 0; i < kLookUps; ++i) {
    resolver.resolve({"n" + std::to_string(i) + ".held.test", "80"},
                     [&answered](const boost::system::error_code& error, const auto& endpoints) {
                       EXPECT_EQ(error, boost::asio::error::host_not_found);
                       EXPECT_TRUE(endpoints.empty());
                       ++answered;
                     });
  }
  ASSERT_TRUE(waitHeld(static_cast<int>(kNameLookupThreads)));
  EXPECT_EQ(nameLookupThreads(), kNameLookupThreads);
  letGo();
  io.run();
  EXPECT_EQ(answered, kLookUps);
  EXPECT_EQ(resolverStandIn().mostHeld, static_cast<int>(kNameLookupThreads));
  waitForNoThreads();
  EXPECT_EQ(nameLookupThreads(), 0u);
}

// A cancel answers at once with operation_aborted; the look-up's own end
// later says nothing more.
TEST_F(NameResolverTest, ACancelAnswersAtOnceAndTheLateEndIsDropped) {
  NameResolver resolver(io);
  std::vector<boost::system::error_code> answers;
  resolver.resolve({"late.held.test", "80"},
                   [&answers](const boost::system::error_code& error, const auto&) { answers.push_back(error); });
  ASSERT_TRUE(waitHeld(1));
  resolver.cancel();
  io.poll();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], boost::asio::error::operation_aborted);
  letGo();
  waitForNoThreads();
  io.restart();
  io.poll();
  EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
}  // namespace core::common
