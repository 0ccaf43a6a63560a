// The tunnel examples as a user runs them (examples_tunnel_util.h): bytes
// streamed through both ways and checked byte for byte.
#include <gtest/gtest.h>

#include "examples_tunnel_util.h"

namespace {

using namespace tunnel_test;

class ExampleTunnel : public ::testing::TestWithParam<bool> {};  // parameter: the DTLS variant

TEST_P(ExampleTunnel, CarriesBytesExactlyBothWays) {
  const bool dtls = GetParam();
  EchoServer echo;
  ExamplePair pair;
  ASSERT_NO_FATAL_FAILURE(StartExamplePair(dtls, echo.port(), pair));

  const std::uint64_t bytes = 8ull << 20;
  const Transfer r = StreamEcho(pair.x_port, bytes, dtls ? 4 : 3);
  EXPECT_TRUE(r.ok(bytes)) << "sent " << r.sent << " received " << r.received << " mismatch at "
                           << r.mismatch_at << (r.timed_out ? " (stalled)" : "") << "\n"
                           << pair.Output();
  EXPECT_EQ(echo.accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndDtls, ExampleTunnel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dtls" : "Plain"; });

}  // namespace
