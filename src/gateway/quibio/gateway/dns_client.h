#pragma once
// Asynchronous name lookups on one thread of their own, through c-ares,
// walked as the system resolver (glibc) walks them: the hosts file, then DNS
// as /etc/resolv.conf says (servers, search domains, ndots, timeout,
// attempts, rotate), addresses sorted by destination address selection
// (RFC 6724, with glibc's table). Thousands of lookups run at once on a few
// sockets, so one dead name holds up no other. Name services beyond files
// and DNS (nsswitch modules) are not consulted.
//
// c-ares is driven one query at a time: A and AAAA are asked apart, each
// `attempts` times over every server with the plain timeout (c-ares's own
// retries double it), so a lookup ends when the system resolver's would, and
// an answer for one family is used when the other's query fails or is given
// up. A server that refuses (port unreachable) is left at once for the next
// by every query out on it. The search list is walked candidate by
// candidate: NXDOMAIN, no data and SERVFAIL go on to the next; a timeout or
// a refusal ends the walk. A change of resolv.conf is picked up within a
// second of the next lookup: the lookups still out start again with the new
// servers.
//
// Threads: Lookup from any thread; answers are given on the client's thread,
// which only runs c-ares and these answers. Outside input: the names handed
// in (configuration, REST API) and the name servers' answers, which c-ares
// parses.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace quibio::gateway {

class DnsClient {
 public:
  // What a name resolved to: its addresses in order, or the error (the
  // system resolver's codes: host_not_found, host_not_found_try_again,
  // no_recovery, no_memory).
  struct Answer {
    boost::system::error_code error;
    std::vector<boost::asio::ip::address> addresses;
  };
  using Done = std::function<void(Answer)>;

  // Where the settings come from. Tests point them elsewhere.
  struct Settings {
    std::string resolv_conf = "/etc/resolv.conf";
    std::optional<std::uint16_t> port;                 // of every server; 53 when unset
    std::optional<std::chrono::milliseconds> timeout;  // per attempt; resolv.conf's when unset
    std::optional<int> attempts;                       // per server; resolv.conf's when unset
  };

  DnsClient();
  explicit DnsClient(Settings settings);
  // Ends the thread; lookups still out are dropped, their `done` destroyed
  // uncalled.
  ~DnsClient();
  DnsClient(const DnsClient&) = delete;
  DnsClient& operator=(const DnsClient&) = delete;

  // Looks `host` up with the socket type `socktype` (SOCK_STREAM or
  // SOCK_DGRAM) as hint. `done` runs once on the client's thread, or inside
  // this call when that thread cannot be started (error: no_memory).
  void Lookup(std::string host, int socktype, Done done);
  // Drops the lookups of `host` and `socktype` asked before this call: no
  // further query is sent for them and their `done` is destroyed uncalled.
  // Lookups asked later are kept. Any thread.
  void Forget(std::string host, int socktype);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::mutex mutex_;  // guards the start of thread_
  std::thread thread_;
};

}  // namespace quibio::gateway
