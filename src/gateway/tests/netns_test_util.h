#pragma once
// Two network namespaces of a test's own joined by one veth pair, for
// daemons that must meet a real link (its MTU changed under a transfer):
// side "x" holds 10.81.0.1 and fd81::1, side "y" 10.81.0.2 and fd81::2,
// each with its loopback up. A thread enters a side for a scope; sockets
// keep the namespace they were made in, and a program the thread starts
// runs in it. Needs root; Ok() is false where namespaces cannot be made.
// Removed (with everything in them) at the end.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quibio/test/support.h"

namespace netns_test {

class NetnsPair {
 public:
  NetnsPair() {
    static std::atomic<int> serial{0};
    tag_ = fmt::format("q81-{}-{}", ::getpid(), serial++);
    ok_ = Ip({"netns", "add", Name('x')}) && Ip({"netns", "add", Name('y')}) &&
          Ip({"link", "add", "vx", "netns", Name('x'), "type", "veth", "peer", "name", "vy", "netns",
              Name('y')});
    for (const char side : {'x', 'y'}) {
      const std::string dev = side == 'x' ? "vx" : "vy";
      const std::string host = side == 'x' ? "1" : "2";
      ok_ = ok_ && Ip({"-n", Name(side), "link", "set", "lo", "up"}) &&
            Ip({"-n", Name(side), "addr", "add", "10.81.0." + host + "/24", "dev", dev}) &&
            Ip({"-n", Name(side), "addr", "add", "fd81::" + host + "/64", "dev", dev, "nodad"}) &&
            Ip({"-n", Name(side), "link", "set", dev, "up"});
    }
  }
  ~NetnsPair() {
    Ip({"netns", "del", Name('x')});
    Ip({"netns", "del", Name('y')});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool Ok() const { return ok_; }
  static const char* Address(char side, bool v6) {
    if (v6) return side == 'x' ? "fd81::1" : "fd81::2";
    return side == 'x' ? "10.81.0.1" : "10.81.0.2";
  }
  // The link's MTU at `side` ('x', 'y') or at both ends ('b').
  bool SetMtu(int mtu, char side = 'b') {
    bool ok = true;
    if (side != 'y') ok = Ip({"-n", Name('x'), "link", "set", "vx", "mtu", std::to_string(mtu)}) && ok;
    if (side != 'x') ok = Ip({"-n", Name('y'), "link", "set", "vy", "mtu", std::to_string(mtu)}) && ok;
    return ok;
  }

  // The calling thread in one side's namespace until the scope ends.
  class Enter {
   public:
    Enter(const NetnsPair& pair, char side) {
      home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int fd = ::open(("/run/netns/" + pair.Name(side)).c_str(), O_RDONLY | O_CLOEXEC);
      ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
    }
    ~Enter() {
      if (home_ >= 0) {
        (void)::setns(home_, CLONE_NEWNET);
        ::close(home_);
      }
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool Ok() const { return ok_; }

   private:
    int home_ = -1;
    bool ok_ = false;
  };

 private:
  std::string Name(char side) const { return tag_ + side; }
  static bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    const auto r = quibio::test::RunProgram(args, std::chrono::seconds(20));
    return r.status == 0;
  }

  std::string tag_;
  bool ok_ = false;
};

}  // namespace netns_test
