// Process entry: ignores SIGPIPE (broken connections are reported as errors
// on their sockets), sets the allocator up for sessions that come and go,
// and hands the arguments to Gateway::Main.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "quibio/gateway/gateway.h"
#include "tv_basics.h"

int main(int argc, char** argv) {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fputs("Error: Problem ignoring SIGPIPE\n", stderr);
    return errno;
  }
  tv_mem_server_settings();
  std::vector<std::string_view> args;
  try {
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Exception thrown: %s\n", error.what());
    return -1;
  }
  return quibio::gateway::Gateway::Main(args);
}
