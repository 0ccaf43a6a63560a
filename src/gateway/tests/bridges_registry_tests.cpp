// The Gateway's bridge registry: ids, names, the limit, removal and the
// construction from a parsed configuration, plus concurrent callers.
#include "quibio/gateway/gateway.h"

#include <sstream>

#include <cpptoml.h>
#include <gtest/gtest.h>

#include "bridges_test_util.h"
#include "quibio/gateway/bridge.h"

namespace {

using namespace bridges_test;
using quibio::gateway::Bridge;
using quibio::gateway::BridgeConfig;
using quibio::gateway::Gateway;

std::shared_ptr<cpptoml::table> Parse(const std::string& text) {
  std::istringstream in(text);
  return cpptoml::parser(in).parse();
}

BridgeConfig Unnamed() { return TcpBridge("", {FreePort()}, {1}); }

std::vector<std::pair<std::string, std::string>> Listing(const Gateway& gateway) {
  auto lock = gateway.Lock();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& b : gateway) out.emplace_back(b->id(), b->name());
  return out;
}

template <class E>
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

class GatewayRegistry : public ::testing::Test {
 protected:
  Loop loop_;
  Gateway gateway_{loop_.io, Parse(""), "/tmp"};
};

TEST_F(GatewayRegistry, AssignsIdsAndNames) {
  gateway_.AddBridge(Unnamed());
  gateway_.AddBridge(Unnamed());
  gateway_.AddBridge(Unnamed());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Listing(gateway_), (std::vector<P>{{"1", "Bridge-1"}, {"2", "Bridge-2"}, {"3", "Bridge-3"}}));
  auto given = Unnamed();
  given.name = "bridge-1";  // names compare exactly
  EXPECT_EQ(gateway_.AddBridge(std::move(given), "x")->id(), "x");
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.AddBridge(Unnamed(), "x"); }),
            "A bridge with id x already exists");
}

TEST_F(GatewayRegistry, GeneratedNameThatIsTakenIsRefused) {
  auto first = Unnamed();
  first.name = "Bridge-2";
  gateway_.AddBridge(std::move(first));
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.AddBridge(Unnamed()); }),
            "A bridge named Bridge-2 already exists");
  EXPECT_EQ(Listing(gateway_).size(), 1u);
}

TEST_F(GatewayRegistry, RemovalNeedsAStoppedRegisteredBridgeAndIdsAreNeverReused) {
  for (int i = 0; i < 3; ++i) gateway_.AddBridge(Unnamed())->Start();
  Bridge* first = nullptr;
  {
    auto lock = gateway_.Lock();
    first = gateway_.begin()->get();
  }
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.RemoveBridge(*first); }),
            "Bridge (id=1) has to be stopped before it can be removed");
  first->Stop();
  gateway_.RemoveBridge(*first);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Listing(gateway_), (std::vector<P>{{"2", "Bridge-2"}, {"3", "Bridge-3"}}));
  // Formerly the new id was the count plus one, "3", which collided.
  EXPECT_EQ(gateway_.AddBridge(Unnamed())->id(), "4");

  Loop other_loop;
  Gateway other(other_loop.io, Parse(""), "/tmp");
  Bridge* stranger = other.AddBridge(Unnamed());
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.RemoveBridge(*stranger); }),
            "Could not remove bridge with id=1");
  EXPECT_EQ(Listing(gateway_).size(), 3u);
}

TEST_F(GatewayRegistry, FailedAddsLeaveNoTraceAndDoNotConsumeIds) {
  auto taken = Unnamed();
  const auto port = taken.local.ports[0];
  gateway_.AddBridge(std::move(taken));
  auto clash = TcpBridge("", {port}, {1});
  EXPECT_THROW(gateway_.AddBridge(std::move(clash)), boost::system::system_error);
  EXPECT_EQ(gateway_.AddBridge(Unnamed())->id(), "2");
}

TEST_F(GatewayRegistry, HoldsAtMostFiftyBridges) {
  for (int i = 0; i < quibio::gateway::BRIDGES_MAX_SIZE; ++i) gateway_.AddBridge(Unnamed());
  EXPECT_EQ(
      Message<std::runtime_error>([&] { gateway_.AddBridge(Unnamed()); }),
      "Unable to add bridge (Bridge-51) as the maximum number of bridges (50) has already been reached");
  auto named = Unnamed();
  named.name = "Bridge-7";
  EXPECT_EQ(Message<std::invalid_argument>([&] { gateway_.AddBridge(std::move(named)); }),
            "A bridge named Bridge-7 already exists");
}

TEST_F(GatewayRegistry, ConcurrentAddsRemovesAndStopsAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5; ++i) {
        Bridge* b = gateway_.AddBridge(Unnamed());
        b->Start();
        auto lock = gateway_.Lock();
        b->Stop();
        gateway_.RemoveBridge(*b);
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 20; ++i) gateway_.Stop();
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Listing(gateway_).empty());
  EXPECT_EQ(gateway_.AddBridge(Unnamed())->id(), "21");
}

TEST(GatewayConstruction, LoadsStartsAndStopsTheConfiguredBridges) {
  LogCapture log;
  TagServer server("cfg\n");
  Loop loop;
  const auto a = FreePort(), b = FreePort();
  auto config = Parse(fmt::format(R"(
[[bridge]]
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = {}
[bridge.forward]
protocol = "tcp"
host = "127.0.0.1"
port = {}

[[bridge]]
name = "second"
[bridge.local]
protocol = "tcp"
bind_address = "127.0.0.1"
port = {}
[bridge.forward]
protocol = "tcp"
host = "127.0.0.1"
port = {}
)",
                                  a, server.port(), b, server.port()));
  Gateway gateway(loop.io, config, "/tmp");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Listing(gateway), (std::vector<P>{{"1", "Bridge-1"}, {"2", "second"}}));
  for (auto port : {a, b}) {
    Client client(port);
    EXPECT_EQ(client.Receive(4), "cfg\n");
  }
  gateway.Stop();
  auto lock = gateway.Lock();
  for (const auto& bridge : gateway) EXPECT_FALSE(bridge->started());
}

TEST(GatewayConstruction, NoBridgesNoAdmin) {
  LogCapture log;
  Loop loop;
  Gateway gateway(loop.io, Parse("[general]\nthread_count = 1\n"), "/tmp");
  EXPECT_TRUE(log->Contains("No Bridges defined and the REST API is disabled"));
}

}  // namespace
