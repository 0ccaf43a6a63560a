// How the end of a connection crosses the example tunnel (X: TCP in, quib
// out; Y: quib in, TCP out; examples_tunnel_util.h), plain and DTLS. A reset
// on either side reaches the far peer as a reset, never as an end of stream:
// a stream cut short must not read as complete. An ordinary end and a
// half-close reach the far peer as an end of stream, every byte before it
// exact. The peers are tcp_end_peer.py; both run against one pair of
// daemons, case after case, so a case also shows that the ones before it
// left the tunnel working.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "examples_tunnel_util.h"

namespace {

using namespace tunnel_test;

// One field of a peer's report line ("" when absent).
std::string Field(const std::string& report, const std::string& key) {
  std::smatch m;
  const std::regex re("(?:^|\\s)" + key + "=(\\S+)");
  return std::regex_search(report, m, re) ? m[1].str() : "";
}

struct EndCase {
  const char* name;
  std::string client_steps;  // tcp_end_peer.py steps of the client, through X
  std::string server_steps;  // of the server, behind Y
  const char* client_end;    // how the client's read must end ("none": no read)
  const char* server_end;
};

constexpr std::uint64_t kDown = 1ull << 20, kUp = 4ull << 20;

const EndCase kCases[] = {
    {"server sends, then resets", "read", fmt::format("send:{},reset", kDown), "reset", "none"},
    {"client sends, then resets", fmt::format("send:{},reset", kUp), "read", "none", "reset"},
    {"server sends, then closes", "read", fmt::format("send:{},close", kDown), "eof", "none"},
    {"client sends, then closes", fmt::format("send:{},close", kUp), "read", "none", "eof"},
    {"client half-closes, the server answers after its end", fmt::format("send:{},shut,read", kUp),
     fmt::format("read,send:{},close", kDown), "eof", "eof"},
};

// A reader that saw an end of stream got every byte its peer sent, exactly;
// one that saw a reset got at most what was sent.
void ExpectDelivery(const std::string& reader, const std::string& writer, const char* end) {
  const auto got = std::stoull(Field(reader, "received")), sent = std::stoull(Field(writer, "sent"));
  if (std::string(end) == "eof") {
    EXPECT_EQ(got, sent);
    EXPECT_EQ(Field(reader, "received_sha256"), Field(writer, "sent_sha256"));
  } else {
    EXPECT_LE(got, sent);
  }
}

class TunnelEnds : public ::testing::TestWithParam<bool> {};  // parameter: the DTLS variant

TEST_P(TunnelEnds, AResetArrivesAsAResetAndAnEndAsAnExactEnd) {
  const std::uint16_t server_port = FreePort();
  ExamplePair pair;
  ASSERT_NO_FATAL_FAILURE(StartExamplePair(GetParam(), server_port, pair));
  for (const EndCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Process server({PYTHON3, TCP_END_PEER, "serve", std::to_string(server_port), c.server_steps});
    ASSERT_TRUE(server.WaitForOutput("listening", 30s)) << server.Stderr();
    const auto client = quibio::test::RunProgram(
        {PYTHON3, TCP_END_PEER, "connect", std::to_string(pair.x_port), c.client_steps}, 120s);
    ASSERT_EQ(client.status, 0) << client.err << "\n" << pair.Output();
    ASSERT_EQ(server.Wait(120s), 0) << server.Stderr() << "\n" << pair.Output();
    const std::string server_report = server.Stdout();
    EXPECT_EQ(Field(client.out, "end"), c.client_end) << client.out << "\n" << pair.Output();
    EXPECT_EQ(Field(server_report, "end"), c.server_end) << server_report << "\n" << pair.Output();
    if (std::string(c.client_end) != "none") ExpectDelivery(client.out, server_report, c.client_end);
    if (std::string(c.server_end) != "none") ExpectDelivery(server_report, client.out, c.server_end);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndDtls, TunnelEnds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dtls" : "Plain"; });

}  // namespace
