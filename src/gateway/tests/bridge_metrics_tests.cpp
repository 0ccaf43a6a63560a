// Bridge metrics read back from the registry's text: the handler's rules, the
// labels per side, series that outlive their bridge, and the counts a real
// relay leaves behind.
#include "quibio/gateway/bridge_metrics.h"

#include <gtest/gtest.h>

#include "quibio/adaptio/s2s/session_impl.h"
#include "relay_fixture.h"

namespace quibio::gateway {
namespace {

using adaptio::s2s::Metric;

// Sets only the name and the two protocols and leaves the rest of the config at its defaults,
// since the tests below vary nothing else.
BridgeConfig Bridge(const std::string& name, Protocol local = Protocol::tcp,
                    Protocol forward = Protocol::tcp) {
  BridgeConfig c;
  c.name = name;
  c.local.protocol = local;
  c.forward.protocol = forward;
  return c;
}

// Looks for a whole line, with a line feed on both sides, so an expected value of 1 does not match
// a series that reads 10 or 15. The very first line of the text can never match, as no line feed
// precedes it.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// The doubled braces come out as single ones. The bridge name goes in as given, so this suits only
// names that need no escaping in a label.
std::string Bytes(const std::string& bridge, const char* direction, const char* protocol, const char* type,
                  const char* value) {
  return fmt::format(
      "quibio_gateway_bytes_observed{{bridge=\"{}\",direction=\"{}\",protocol=\"{}\",type=\"{}\"}} {}",
      bridge, direction, protocol, type, value);
}

// With metrics off no handler exists, and the output holds no bridge's series.
TEST(BridgeMetricsTest, NoSeriesWithoutAHandler) {
  // The name must stay unused by the other tests, because CollectMetrics takes no argument that
  // would narrow the output to one bridge.
  EXPECT_EQ(CollectMetrics().find("bridge=\"never-added\""), std::string::npos);
}

TEST(BridgeMetricsTest, HandlerAddsToTheSeriesOfEachMetric) {
  // Two different protocols, so that a mix-up of the sides shows: downstream series must carry the
  // local one (QUIB), upstream series the forward one (TCP).
  auto handler = CreateMetricsHandler(Bridge("handler", Protocol::quib, Protocol::tcp));
  const std::pair<Metric, long long> reports[] = {
      {Metric::DownstreamReceived, 100}, {Metric::UpstreamSent, 100},
      {Metric::UpstreamReceived, 70},    {Metric::DownstreamSent, 70},
      {Metric::ActiveSessions, 1},       {Metric::ActiveSessions, 1},
      {Metric::ActiveSessions, -1},      {Metric::Errors, 1},
      {Metric::DownstreamSent, -5},  // counters ignore negative additions
      {static_cast<Metric>(9), 1},   // unknown: nothing
  };
  // The handler is called directly with a null first argument, so it has to work without one.
  for (auto [m, v] : reports) handler(nullptr, m, v);
  auto text = CollectMetrics();
  // A plain find instead of Has, which would miss a line standing first in the output.
  for (auto line :
       {"# HELP quibio_gateway_bytes_observed Number of bytes observed",
        "# TYPE quibio_gateway_bytes_observed counter",
        "# HELP quibio_gateway_active_sessions Number of active sessions",
        "# TYPE quibio_gateway_active_sessions gauge",
        "# HELP quibio_gateway_total_sessions Number of total sessions",
        "# TYPE quibio_gateway_total_sessions counter",
        "# HELP quibio_gateway_errors Number of errors observed", "# TYPE quibio_gateway_errors counter"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_TRUE(Has(text, Bytes("handler", "rcv", "QUIB", "downstream", "100"))) << text;
  // Still 70: the later report of -5 left the counter alone.
  EXPECT_TRUE(Has(text, Bytes("handler", "snd", "QUIB", "downstream", "70")));
  EXPECT_TRUE(Has(text, Bytes("handler", "snd", "TCP", "upstream", "100")));
  EXPECT_TRUE(Has(text, Bytes("handler", "rcv", "TCP", "upstream", "70")));
  // The gauge follows the sign, 1 + 1 - 1 = 1, while the total below counts only the two
  // increases.
  EXPECT_TRUE(Has(text, "quibio_gateway_active_sessions{bridge=\"handler\"} 1"));
  EXPECT_TRUE(Has(text, "quibio_gateway_total_sessions{bridge=\"handler\"} 2"));
  EXPECT_TRUE(Has(text, "quibio_gateway_errors{bridge=\"handler\"} 1"));
}

TEST(BridgeMetricsTest, SeriesOutliveTheirBridgeAndContinueUnderTheSameName) {
  {
    // The inner scope destroys this handler before the text is read.
    auto handler = CreateMetricsHandler(Bridge("again"));
    handler(nullptr, Metric::UpstreamSent, 10);
    handler(nullptr, Metric::Errors, 1);
  }
  auto text = CollectMetrics();
  EXPECT_TRUE(Has(text, Bytes("again", "snd", "TCP", "upstream", "10")));
  auto handler = CreateMetricsHandler(Bridge("again"));
  handler(nullptr, Metric::UpstreamSent, 5);
  handler(nullptr, Metric::Errors, 1);
  text = CollectMetrics();
  // 10 from the first handler plus 5 from the second; a series that started afresh would read 5.
  EXPECT_TRUE(Has(text, Bytes("again", "snd", "TCP", "upstream", "15")));
  EXPECT_TRUE(Has(text, "quibio_gateway_errors{bridge=\"again\"} 2"));
}

// A bridge name is outside input; it must not break the exposition format.
TEST(BridgeMetricsTest, NamesAreEscapedInLabelValues) {
  auto handler = CreateMetricsHandler(Bridge("a\"b\\c\nd"));
  handler(nullptr, Metric::Errors, 1);
  // The quote, the backslash and the line feed each become a two-character escape, so the series
  // stays on one line.
  EXPECT_TRUE(Has(CollectMetrics(), "quibio_gateway_errors{bridge=\"a\\\"b\\\\c\\nd\"} 1"));
}

// A name from the configuration file need not be UTF-8, while label values
// must be: one such name in the output fails a scraper's whole scrape, every
// bridge's series with it. Bad bytes are written as U+FFFD; good ones stay.
TEST(BridgeMetricsTest, NamesThatAreNotUtf8AreWrittenWithTheirBadBytesReplaced) {
  // A lone 0xE9 gives one U+FFFD, and so does the cut-off sequence E2 82: one for both bytes, not
  // one each. The valid two-byte C3 BC passes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xe9-metrics", "caf\xef\xbf\xbd-metrics"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd"},
      {"Z\xc3\xbcrich-metrics", "Z\xc3\xbcrich-metrics"},
  };
  for (const auto& [name, label] : cases) {
    SCOPED_TRACE(label);
    auto handler = CreateMetricsHandler(Bridge(name));
    handler(nullptr, Metric::Errors, 1);
    const std::string text = CollectMetrics();
    EXPECT_TRUE(Has(text, "quibio_gateway_errors{bridge=\"" + label + "\"} 1")) << text;
    // Skipped for the valid name, whose label equals it and so must be in the text.
    if (label != name) {
      EXPECT_EQ(text.find(name), std::string::npos);
    }
  }
}

TEST(BridgeMetricsTest, ARelayLeavesExactCounts) {
  using namespace adaptio::s2s;
  using namespace adaptio::s2s::test;
  S2sLog();
  Loop loop;
  // The server answers only after it has read to the end, which keeps the session open until the
  // client shuts down its sending side.
  BlockingServer server([](tcp::socket& s) {
    ReadToEnd(s);
    boost::asio::write(s, boost::asio::buffer(std::string(100, 'u')));
    s.shutdown(tcp::socket::shutdown_send);
  });
  SessionConfig config;
  TestLane lane(loop.io, [&](tcp::socket&& accepted, SessionManager& manager) -> std::shared_ptr<Session> {
    tcp::socket up(accepted.get_executor());
    up.open(tcp::v4());
    return std::make_shared<SessionImpl<tcp::socket, tcp::socket>>(
        manager, std::move(accepted), std::move(up), std::nullopt,
        std::vector<tcp::endpoint>{server.endpoint()}, config, std::nullopt);
  });
  // Set before the client connects, so that the session's reports are counted from its start.
  lane.bridge_metrics = CreateMetricsHandler(Bridge("relayed"));

  auto client = Connect(lane.endpoint());
  boost::asio::write(client, boost::asio::buffer(std::string(100, 'd')));
  // This can be awaited without a race, since the session cannot finish before the shutdown below.
  ASSERT_TRUE(WaitFor([&] {
    return CollectMetrics().find("quibio_gateway_active_sessions{bridge=\"relayed\"} 1") != std::string::npos;
  }));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(client).size(), 100u);
  // The gauge is expected back at 0, so the text is read only once no session is left.
  ASSERT_TRUE(WaitFor([&] { return lane.LiveSessions() == 0; }));

  auto text = CollectMetrics();
  // Each direction carries 100 bytes and is counted twice, as received on one side and as sent on
  // the other, hence four series of 100.
  for (auto [direction, type] :
       {std::pair{"snd", "downstream"}, {"rcv", "downstream"}, {"snd", "upstream"}, {"rcv", "upstream"}})
    EXPECT_TRUE(Has(text, Bytes("relayed", direction, "TCP", type, "100"))) << direction << " " << type;
  EXPECT_TRUE(Has(text, "quibio_gateway_active_sessions{bridge=\"relayed\"} 0"));
  EXPECT_TRUE(Has(text, "quibio_gateway_total_sessions{bridge=\"relayed\"} 1"));
  // The line must exist with the value 0, so the series has to appear even when no error was
  // reported.
  EXPECT_TRUE(Has(text, "quibio_gateway_errors{bridge=\"relayed\"} 0"));
}

}  // namespace
}  // namespace quibio::gateway
