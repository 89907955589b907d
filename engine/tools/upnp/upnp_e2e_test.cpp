// Port mapping against a real gateway: miniupnpd (nftables backend) in a
// network namespace the test makes, reached over a veth pair from a second
// namespace where the engine side (upnp_map_probe) runs. Nothing the test
// sends leaves these namespaces. Needs root and the programs ip, nft,
// miniupnpd, upnpc and natpmpc; skipped with the reason otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tools::upnp {
namespace {

using testing_support::RunResult;

std::string findTool(const std::string& name) {
  std::string path = testing_support::findProgram(name);
  if (path.empty()) path = testing_support::findProgram("/usr/sbin/" + name);
  return path;
}

// Two namespaces joined by a veth pair: the gateway 192.168.77.1 (with a WAN
// side 192.0.2.2 on a second pair of its own) and the client 192.168.77.2,
// whose default route leads to the gateway.
class GatewayNamespaces {
 public:
  GatewayNamespaces() {
    const std::string id = std::to_string(getpid());
    gateway = "ozm-gw-" + id;
    client = "ozm-cl-" + id;
  }
  ~GatewayNamespaces() {
    for (const std::string& name : created_) testing_support::runProgram({ip_, "netns", "del", name}, 20);
  }

  // Empty on success, else what failed.
  std::string make() {
    ip_ = findTool("ip");
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", gateway},
        {"netns", "add", client},
        {"-n", gateway, "link", "add", "lan0", "type", "veth", "peer", "name", "lan0", "netns", client},
        {"-n", gateway, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
        {"-n", gateway, "addr", "add", "192.168.77.1/24", "dev", "lan0"},
        {"-n", gateway, "addr", "add", "192.0.2.2/24", "dev", "wan0"},
        {"-n", gateway, "link", "set", "lo", "up"},
        {"-n", gateway, "link", "set", "lan0", "up"},
        {"-n", gateway, "link", "set", "wan0", "up"},
        {"-n", gateway, "link", "set", "wan1", "up"},
        {"-n", client, "addr", "add", "192.168.77.2/24", "dev", "lan0"},
        {"-n", client, "link", "set", "lo", "up"},
        {"-n", client, "link", "set", "lan0", "up"},
        {"-n", client, "route", "add", "default", "via", "192.168.77.1"},
    };
    for (const auto& step : steps) {
      std::vector<std::string> argv{ip_};
      argv.insert(argv.end(), step.begin(), step.end());
      const RunResult result = testing_support::runProgram(argv, 20);
      if (step[0] == "netns" && result.exitCode == 0) created_.push_back(step[2]);
      if (result.exitCode != 0) return "ip " + step[0] + " " + step[1] + " " + step[2] + ": " + result.errors;
    }
    return "";
  }

  std::vector<std::string> in(const std::string& name, const std::vector<std::string>& argv) const {
    std::vector<std::string> out{ip_, "netns", "exec", name};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  std::string gateway;
  std::string client;

 private:
  std::string ip_;
  std::vector<std::string> created_;
};

class PortMappingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc", "natpmpc"}) {
      if (findTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string failed = namespaces.make();
    if (!failed.empty()) GTEST_SKIP() << "network namespaces cannot be made: " << failed;
  }

  // Starts miniupnpd in the gateway namespace and waits until it listens.
  void startGateway(const std::string& extraConfig) {
    // miniupnpd adds its rules to chains the package does not make.
    const std::string rules = dir.file("filter.nft");
    testing_support::writeFile(rules,
                               "table inet filter {\n chain miniupnpd {}\n chain prerouting_miniupnpd {}\n"
                               " chain postrouting_miniupnpd {}\n}\n");
    const RunResult nft = testing_support::runProgram(namespaces.in(namespaces.gateway, {findTool("nft"), "-f", rules}), 20);
    ASSERT_EQ(nft.exitCode, 0) << nft.errors;
    const std::string config = dir.file("miniupnpd.conf");
    testing_support::writeFile(config,
                               "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=0\nenable_natpmp=yes\n"
                               "secure_mode=yes\nsystem_uptime=yes\nuuid=3f0c2a1e-6b7d-4c3e-9a10-1c2d3e4f5a6b\n"
                               "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n" +
                                   extraConfig);
    // "-1": describe an InternetGatewayDevice:1, the only version the engine takes.
    gatewayLog = dir.file("miniupnpd.log");
    miniupnpd = std::make_unique<testing_support::ChildProcess>(
        namespaces.in(namespaces.gateway,
                      {findTool("miniupnpd"), "-f", config, "-d", "-1", "-P", dir.file("miniupnpd.pid")}),
        gatewayLog);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testing_support::readFile(gatewayLog).find("Listening for NAT-PMP") == std::string::npos) {
      ASSERT_TRUE(miniupnpd->running()) << testing_support::readFile(gatewayLog);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << testing_support::readFile(gatewayLog);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Runs the probe in the client namespace: two maps of one port.
  RunResult probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{UPNP_MAP_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::runProgram(namespaces.in(namespaces.client, argv), 120);
  }

  static std::vector<std::string> reports(const RunResult& result) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = result.output.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = result.output.substr(start, end - start);
      if (line.rfind("report ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  GatewayNamespaces namespaces;
  testing_support::TempDir dir;
  std::string gatewayLog;
  std::unique_ptr<testing_support::ChildProcess> miniupnpd;
};

TEST_F(PortMappingE2E, MapsThePortOnTheGatewayOncePerMap) {
  ASSERT_NO_FATAL_FAILURE(startGateway("enable_upnp=yes\next_ip=11.22.33.44\n"));
  const RunResult result = probe({"TCP", "7007", "1443"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  const std::vector<std::string> lines = reports(result);
  ASSERT_EQ(lines.size(), 2u) << result.output << result.errors;
  // Added at first, found among the router's entries the second time.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(0, line.find(" model=")),
              "report ok=1 code=0 description=OZM-UPNP external=11.22.33.44:1443 internal=192.168.77.2:7007");
  }
  EXPECT_NE(result.errors.find("::Map Port succuss : "), std::string::npos);
  EXPECT_NE(result.errors.find("::Map Port already exsists. "), std::string::npos);
  EXPECT_NE(result.output.find("reports=2\n"), std::string::npos);

  const RunResult listed = testing_support::runProgram(namespaces.in(namespaces.client, {findTool("upnpc"), "-l"}), 60);
  EXPECT_NE(listed.output.find("TCP  1443->192.168.77.2:7007  'OZM-UPNP'"), std::string::npos) << listed.output;
}

TEST_F(PortMappingE2E, AReservedExternalAddressEndsTheSixPortWalkWithCode6) {
  // Without ext_ip the gateway's WAN address (a documentation range) is
  // reserved, and every AddPortMapping is refused.
  ASSERT_NO_FATAL_FAILURE(startGateway("enable_upnp=yes\n"));
  const RunResult result = probe({"TCP", "7007", "1443"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  const std::vector<std::string> lines = reports(result);
  ASSERT_EQ(lines.size(), 2u) << result.output << result.errors;
  EXPECT_EQ(lines[0].rfind("report ok=0 code=6 description=OZM-UPNP", 0), 0u) << lines[0];
  const std::string gateway = testing_support::readFile(gatewayLog);
  for (const char* port : {"1443", "1444", "1446", "1449", "1453", "1458"}) {
    EXPECT_NE(gateway.find(std::string("AddPortMapping: ext port ") + port), std::string::npos) << port << "\n"
                                                                                             << gateway;
  }
}

TEST_F(PortMappingE2E, WithoutUpnpTheServiceFallsBackToNatPmp) {
  ASSERT_NO_FATAL_FAILURE(startGateway("enable_upnp=no\next_ip=11.22.33.44\n"));
  const RunResult result = probe({"tcp", "7008", "1555", "skip-search"});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  const std::vector<std::string> lines = reports(result);
  ASSERT_EQ(lines.size(), 2u) << result.output << result.errors;
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "report ok=1 code=0 description=OZM-NAT-PMP external=11.22.33.44:1555 internal=:7008 "
                    "model=NAP-PMP-DEVICE");
  }
  EXPECT_NE(result.output.find("reports=2\n"), std::string::npos);

  // natpmpc asks the same gateway for its public address.
  const RunResult asked =
      testing_support::runProgram(namespaces.in(namespaces.client, {findTool("natpmpc"), "-g", "192.168.77.1"}), 60);
  EXPECT_NE(asked.output.find("Public IP address : 11.22.33.44"), std::string::npos) << asked.output;
}

}  // namespace
}  // namespace tools::upnp
