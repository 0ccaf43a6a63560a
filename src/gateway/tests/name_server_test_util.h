#pragma once
// Name lookups against a resolver the test controls: a name server
// (test_name_server.py) on port 53 of a loopback address of the test's own,
// and the daemon started in a private mount namespace whose /etc/resolv.conf
// names that server (with the test's timeout and attempts) and whose
// /etc/hosts is the test's. The system resolver and a DNS client that reads
// those files itself both see them; nothing else on the host changes.
//
//   quibio::test::TestNameServer dns({{"dns-good.test", "127.0.0.1"}});
//   quibio::test::TempDir dir;
//   auto gateway = quibio::test::StartGatewayWithResolver(dir, toml, dns, quibio::test::ResolverFiles(2));
//
// The server answers the names it is given, NXDOMAIN for unknown names,
// never answers names with a label that starts with "dead", drops the AAAA
// queries of "noaaaa" ones, answers SERVFAIL for "servfail" ones and
// answers "slow" ones after a delay. Mount namespaces need root: a test
// calls SKIP_WITHOUT_PRIVATE_RESOLVER() first. GetentAhosts asks the system
// resolver the same way, for the daemon to be held to it. One test thread.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quibio/test/support.h"

namespace quibio::test {

// Skips the test where mount namespaces cannot be made (not root).
#define SKIP_WITHOUT_PRIVATE_RESOLVER() \
  if (::geteuid() != 0) GTEST_SKIP() << "a private resolver needs root (mount namespace)"

// A name server on UDP and TCP 127.53.<hi>.<lo>:53, where hi.lo is a port
// reserved for this test (FreePort): parallel tests never share it. Killed
// with the object.
class TestNameServer {
 public:
  using Answers = std::vector<std::pair<std::string, std::string>>;  // name, IPv4 or IPv6 address

  explicit TestNameServer(const Answers& answers = {{"dns-good.test", "127.0.0.1"}},
                          std::chrono::milliseconds slow_delay = std::chrono::seconds(2)) {
    const std::uint16_t block = FreePort();
    address_ = fmt::format("127.53.{}.{}", block >> 8, block & 0xff);
    SetAnswers(answers);
    process_ = std::make_unique<Process>(std::vector<std::string>{
        PYTHON3, QUIBIO_TEST_NAME_SERVER, address_, (dir_.path() / "answers").string(),
        fmt::format("{:.3f}", std::chrono::duration<double>(slow_delay).count())});
    if (!process_->WaitForOutput("ready\n", std::chrono::seconds(20)))
      throw std::runtime_error("name server did not start on " + address_ + ": " + process_->Stderr());
  }

  const std::string& address() const { return address_; }
  // Replaces the answers; the server reads them at every query.
  void SetAnswers(const Answers& answers) const {
    std::string text;
    for (const auto& [name, address] : answers) text += name + " " + address + "\n";
    dir_.Write("answers.new", text);
    std::filesystem::rename(dir_.path() / "answers.new", dir_.path() / "answers");
  }
  // The number of queries (of any type) that asked for `name` so far.
  int Queries(std::string_view name) const {
    const std::string log = process_->Stdout();
    const std::string line = fmt::format("query {} ", name);
    int n = 0;
    for (auto pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1))
      if (pos == 0 || log[pos - 1] == '\n') ++n;
    return n;
  }
  std::string Log() const { return process_->Stdout() + process_->Stderr(); }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Process> process_;
};

// What the daemon's private resolver files say besides the server.
struct ResolverFiles {
  explicit ResolverFiles(int timeout = 1, int tries = 1) : timeout_seconds(timeout), attempts(tries) {}
  int timeout_seconds;  // resolv.conf "options timeout:"
  int attempts;         // resolv.conf "options attempts:"
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 good.test\n";
  std::string resolv_conf_extra;           // further resolv.conf lines ("search ...")
  std::vector<std::string> servers_first;  // name servers listed before the test's own
};

// The resolv.conf of `files` beside `server`.
inline std::string ResolvConfText(const TestNameServer& server, const ResolverFiles& files) {
  std::string text;
  for (const auto& first : files.servers_first) text += "nameserver " + first + "\n";
  return text + fmt::format("nameserver {}\noptions timeout:{} attempts:{}\n{}", server.address(),
                            files.timeout_seconds, files.attempts, files.resolv_conf_extra);
}

// `argv` run in a private mount namespace whose /etc/resolv.conf and
// /etc/hosts are files written to `dir` from `server` and `files`. The
// program keeps the pid of the returned command (everything before it
// execs).
inline std::vector<std::string> WithPrivateResolver(const TempDir& dir, const TestNameServer& server,
                                                    const ResolverFiles& files,
                                                    std::vector<std::string> argv) {
  const auto resolv = dir.Write("resolv.conf", ResolvConfText(server, files));
  const auto hosts = dir.Write("hosts", files.hosts);
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && shift 2 && exec \"$@\"",
      "sh",
      resolv.string(),
      hosts.string()};
  wrapped.insert(wrapped.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return wrapped;
}

// StartGateway with the private resolver of WithPrivateResolver.
inline std::unique_ptr<Process> StartGatewayWithResolver(const TempDir& dir, std::string_view config,
                                                         const TestNameServer& server,
                                                         const ResolverFiles& files = ResolverFiles(),
                                                         std::vector<std::string> extra_args = {}) {
  const auto file = dir.Write("gateway.toml", config);
  std::vector<std::string> argv{GatewayPath(), "--config", file.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return std::make_unique<Process>(WithPrivateResolver(dir, server, files, std::move(argv)),
                                   std::string_view{}, dir.path());
}

// What the system resolver answers for `name` in the same private resolver:
// `getent ahosts` (getaddrinfo, the addresses in the order a client tries
// them), or nothing when it fails.
struct SystemAnswer {
  bool resolved = false;
  std::vector<std::string> addresses;  // distinct, in order
};
inline SystemAnswer GetentAhosts(const TestNameServer& server, const ResolverFiles& files,
                                 const std::string& name) {
  const TempDir dir;
  const RunResult run = RunProgram(
      WithPrivateResolver(dir, server, files, {"/usr/bin/getent", "ahosts", name}), std::chrono::seconds(60));
  SystemAnswer answer;
  answer.resolved = run.status == 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, type;
    words >> address >> type;
    if (type == "STREAM") answer.addresses.push_back(address);
  }
  answer.resolved = answer.resolved && !answer.addresses.empty();
  return answer;
}

// Moves this test process into a network namespace of its own, with only
// its loopback up, before it starts anything: addresses beyond loopback
// then have no route, and nothing can leave the host. Needs root.
inline bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  ::close(fd);
  return up;
}

}  // namespace quibio::test
