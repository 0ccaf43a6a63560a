// Loop detection between a bridge's forward and listening endpoints (see
// self_forward.h). The host's interface addresses come from getifaddrs.
#include "quibio/gateway/self_forward.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace quibio::gateway {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

address Plain(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool IsInterfaceAddress(const address& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found = address_v4(ntohl(in->sin_addr.s_addr)) == a.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      found = address_v6(bytes) == a.to_v6();  // scope ids do not matter here
    }
  }
  ::freeifaddrs(list);
  return found;
}

// Where a connect to `a` actually goes: the wildcard means this host.
address Destination(const address& a) {
  if (!a.is_unspecified()) return a;
  return a.is_v4() ? address(address_v4::loopback()) : address(address_v6::loopback());
}

}  // namespace

bool ReachesListener(const address& listener, std::uint16_t listener_port, const address& target,
                     std::uint16_t target_port) {
  if (listener_port != target_port) return false;
  const address l = Plain(listener);
  const address t = Destination(Plain(target));
  if (!l.is_unspecified()) return l == t;
  // A wildcard IPv4 listener takes IPv4 only; an IPv6 one both families.
  if (l.is_v4() && !t.is_v4()) return false;
  return t.is_loopback() || IsInterfaceAddress(t);
}

}  // namespace quibio::gateway
