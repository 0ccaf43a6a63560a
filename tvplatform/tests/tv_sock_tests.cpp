/*
 * Exercises the tv_sock calls against real kernel sockets and hand-built addresses. Addresses come
 * from small builders that return storage by value, and descriptors mostly sit in an owner that
 * closes them at scope end. The fixture captures log output, so a test can check a return value as
 * well as the message that went with it. Output variables are often preset to an impossible value
 * such as -1, which shows whether a call wrote them. Traffic stays on loopback or on a local
 * socket pair, and ports are picked by the kernel.
 */
#include "tv_sock.h"

#include "tv_errno.h"
#include "tv_log.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Owns one descriptor and closes it when the scope ends, also when an ASSERT returns early. The
// value -1 means that nothing is owned.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    // A failed socket() or dup2() gives -1, and a tv_sock call may store -1 through ptr(), so
    // negative values are skipped.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, and by the second close that number could belong to
  // another descriptor.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands out the member itself, not a copy, so whatever a call writes there is what the
  // destructor later sees.
  tv_sock* ptr() { return &fd_; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The storage starts zeroed, so the padding is defined. The text must be a plain dotted address:
// inet_pton writes nothing for other text, which would leave 0.0.0.0.
sockaddr_storage v4(const char* ip, uint16_t port) {
  sockaddr_storage ss = {};
  auto* s = reinterpret_cast<sockaddr_in*>(&ss);
  s->sin_family = AF_INET;
  s->sin_port = htons(port);
  inet_pton(AF_INET, ip, &s->sin_addr);
  return ss;
}

// The scope is passed as a number because inet_pton does not accept a "%scope" suffix in the text.
sockaddr_storage v6(const char* ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage ss = {};
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  s->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &s->sin6_addr);
  return ss;
}

// The result points into the argument. With a temporary, as in sa(v4(...)), it is valid until the
// end of the full expression, which covers the call it is passed to but not a stored pointer.
const sockaddr* sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

class TvSock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture has to be in place before lines can be collected; the Take after it discards what
    // earlier tests left behind.
    tvtest::LogCapture::Install();
    tvtest::LogCapture::Take();
  }
  // Counts are cumulative over the test: new lines are moved into seen_ first and then all of
  // seen_ is searched. Asking twice for the same text therefore gives 1 and 1 if nothing was
  // logged in between, not 1 and 0.
  int count_lines(int level, const std::string& text) {
    for (const auto& l : tvtest::LogCapture::Take()) seen_.push_back(l);
    int n = 0;
    // The comparison yields 0 or 1, so adding it counts the lines where both level and text match
    // exactly.
    for (const auto& l : seen_) n += l.level == level && l.text == text;
    return n;
  }

 private:
  // Keeps the lines already taken from the capture, since Take hands them over once.
  std::vector<tvtest::LogLine> seen_;
};

TEST_F(TvSock, SelectSetKeepsItsHighestDescriptor) {
  tv_select_fdset s;
  ASSERT_EQ(tv_select_fd_zero(&s), 0);
  // An empty set has -1 as its highest descriptor, because 0 is a valid one.
  EXPECT_EQ(s.max_registered, -1);
  EXPECT_EQ(tv_select_fd_set(3, &s), 0);
  EXPECT_EQ(tv_select_fd_set(9, &s), 0);
  EXPECT_EQ(s.max_registered, 9);
  EXPECT_NE(tv_select_fd_isset(9, &s), 0);
  // Removing the highest member must make the set look for the next lower one: 9 goes and 3
  // becomes the maximum, then 3 goes and the set is back to -1.
  EXPECT_EQ(tv_select_fd_clr(9, &s), 0);
  EXPECT_EQ(s.max_registered, 3);
  EXPECT_EQ(tv_select_fd_clr(3, &s), 0);
  EXPECT_EQ(s.max_registered, -1);
  EXPECT_EQ(tv_select_fd_isset(3, nullptr), 0);
  // The index maps to the descriptor of the same number even though 5 is not in the set at this
  // point. Out of range or without a set the answer is 0.
  EXPECT_EQ(tv_select_fd_atidx(5, &s), 5);
  EXPECT_EQ(tv_select_fd_atidx(1024, &s), 0);
  EXPECT_EQ(tv_select_fd_atidx(5, nullptr), 0);
  EXPECT_EQ(tv_select_fd_zero(nullptr), EINVAL);
}

TEST_F(TvSock, SelectSetRefusesDescriptorsFrom1024) {
  tv_select_fdset s;
  tv_select_fd_zero(&s);
  tv_select_fd_set(5, &s);
  // 1024 is the first number beyond the bits 0 to 1023 of an fd_set, and -1 lies below them.
  // Touching a bit for either would write outside the set, so the calls must refuse and leave the
  // maximum at 5.
  for (int fd : {1024, 1500, 65536, -1}) {
    EXPECT_EQ(tv_select_fd_set(fd, &s), ERANGE) << fd;
    EXPECT_EQ(s.max_registered, 5) << fd;
    EXPECT_EQ(tv_select_fd_isset(fd, &s), 0) << fd;
    EXPECT_EQ(tv_select_fd_clr(fd, &s), ERANGE) << fd;
  }
  // A real descriptor above the limit, when the process may have one.
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // dup2 needs a target below the soft limit, so the limit is raised first. A hard limit of 2048
  // gives a soft limit of 2048, and a hard limit of 1048576 gives 4096; both leave room for 1090.
  if (rl.rlim_max > 1100) {
    struct rlimit raised = {rl.rlim_max < 4096 ? rl.rlim_max : 4096, rl.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    // dup2 places the copy at exactly 1090. It is a descriptor of its own, so both owners close
    // theirs.
    Fd high(dup2(udp.get(), 1090));
    ASSERT_EQ(high.get(), 1090);
    EXPECT_EQ(tv_select_fd_set(high.get(), &s), ERANGE);
    EXPECT_EQ(s.max_registered, 5);
    // Restores the limit for the tests that follow. Lowering it does not close 1090, which the
    // owner still closes at the end of the block.
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

TEST_F(TvSock, SelectReportsReadyAndTimeout) {
  Fd u(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_GE(u.get(), 0);
  tv_select_fdset w, r;
  tv_select_fd_zero(&w);
  tv_select_fd_zero(&r);
  tv_select_fd_set(u.get(), &w);
  // A zero time-out polls: the call returns at once with whatever is ready. An idle UDP socket has
  // send space, so it is writable immediately.
  struct timeval zero = {0, 0};
  // Starts at a value no wait can report, so a call that forgets to store the count is noticed.
  int count = -5;
  ASSERT_EQ(tv_select(nullptr, &w, nullptr, &zero, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(w.max_ready, u.get());

  // Nothing was sent to this socket, so it is not readable and the poll ends with a count of 0,
  // which is success and not an error.
  tv_select_fd_set(u.get(), &r);
  ASSERT_EQ(tv_select(&r, nullptr, nullptr, &zero, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(r.max_ready, -1);
  // After a wait, isset tells readiness and not registration: the descriptor was added above, yet
  // it now reads as 0.
  EXPECT_EQ(tv_select_fd_isset(u.get(), &r), 0);
  EXPECT_EQ(tv_select(&r, nullptr, nullptr, &zero, nullptr), EINVAL);
}

TEST_F(TvSock, AddressText) {
  sockaddr_storage a4 = v4("192.0.2.1", 4000), a6 = v6("2001:db8::1", 4000), ll = v6("fe80::1", 4000, 4);
  sockaddr_storage unspec = {};
  sockaddr_storage un = {};
  auto* u = reinterpret_cast<sockaddr_un*>(&un);
  u->sun_family = AF_UNIX;
  // The structure was zeroed and the path is short, so it fits and stays terminated.
  strcpy(u->sun_path, "/tmp/x.sock");
  // The flags are bits that add parts to the text. The value 7 gives family, address and port,
  // 0x0E gives address, port and scope, and 0 behaves like address plus port. An IPv6 address
  // alone has no brackets with 2 but keeps them with 0x42. Asking for a part the family lacks,
  // such as the port of a unix address, gives ERANGE.
  struct Case {
    const sockaddr_storage* addr;
    int flags;
    int result;
    const char* text;
  } cases[] = {
      {&a4, 0, 0, "192.0.2.1:4000"},
      {&a6, 0, 0, "[2001:db8::1]:4000"},
      {&a4, 7, 0, "inet-192.0.2.1:4000"},
      {&a6, 7, 0, "inet6-[2001:db8::1]:4000"},
      {&ll, 0x0E, 0, "[fe80::1]:4000%4"},
      {&a6, 2, 0, "2001:db8::1"},
      {&a6, 0x42, 0, "[2001:db8::1]"},
      {&a4, 4, 0, "4000"},
      {&ll, 8, 0, "4"},
      {&un, 3, 0, "unix-\"/tmp/x.sock\""},
      {&un, 2, 0, "/tmp/x.sock"},
      {&un, 4, ERANGE, ""},
      {&unspec, 0, ERANGE, ""},
      {&unspec, 3, 0, "unspec"},
  };
  for (const auto& c : cases) {
    // The buffer is zeroed and the offset is 0 for each row, so the failing rows also prove that
    // no text is left behind and the offset does not move.
    char buf[64] = {};
    size_t off = 0;
    EXPECT_EQ(tv_sockaddr_str_to(sa(*c.addr), buf, sizeof buf, &off, c.flags), c.result) << c.text;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(off, strlen(c.text));
  }
  char buf[16] = "ab";
  // The offset says where to append: "ab" stays and the address follows it.
  size_t off = 2;
  ASSERT_EQ(tv_sockaddr_str_to(sa(a4), buf, sizeof buf, &off, 2), 0);
  EXPECT_STREQ(buf, "ab192.0.2.1");
  // An offset equal to the size leaves no room even for a terminator, which is ENOBUFS. Text that
  // starts inside the buffer but does not fit is EBUFFER: the full IPv6 text needs 18 characters
  // and a terminator, and gets 8 bytes.
  off = sizeof buf;
  EXPECT_EQ(tv_sockaddr_str_to(sa(a4), buf, sizeof buf, &off, 0), ENOBUFS);
  off = 0;
  EXPECT_EQ(tv_sockaddr_str_to(sa(a6), buf, 8, &off, 0), EBUFFER);
  EXPECT_EQ(tv_sockaddr_str_to(nullptr, buf, sizeof buf, nullptr, 0), EINVAL);
  sockaddr_storage other = {};
  // A family the formatter does not know is told apart from an unset family, which gave ERANGE
  // above.
  other.ss_family = AF_APPLETALK;
  EXPECT_EQ(tv_sockaddr_str_to(sa(other), buf, sizeof buf, nullptr, 0), EAFNOSUPPORT);
}

TEST_F(TvSock, AddressParsingAndComparison) {
  sockaddr_storage ss = {};
  int is6 = -1;
  ASSERT_EQ(tv_sock_store_ipaddr("10.0.0.7", &ss, &is6), 0);
  EXPECT_EQ(is6, 0);
  EXPECT_EQ(ss.ss_family, AF_INET);
  // A zone suffix after "%" is accepted and does not disturb the address parsing.
  ASSERT_EQ(tv_sock_store_ipaddr("fe80::1%lo", &ss, &is6), 0);
  EXPECT_EQ(is6, 1);
  EXPECT_EQ(tv_sock_store_ipaddr("not-an-ip", &ss, &is6), EINVAL);
  EXPECT_EQ(tv_sock_ip6_or_ip4("::1", &is6), 0);
  EXPECT_EQ(is6, 1);

  char text[64];
  EXPECT_EQ(tv_sock_get_ipaddrstr(sa(v6("2001:db8::5", 1)), text, sizeof text), 0);
  EXPECT_STREQ(text, "2001:db8::5");
  // The size is checked against the longest possible IPv6 text, 46 bytes with its terminator, and
  // not against the text at hand. "::1" would fit in 45 bytes and is still refused. For IPv4, 16
  // bytes are enough.
  EXPECT_EQ(tv_sock_get_ipaddrstr(sa(v6("::1", 1)), text, 45), ERANGE);
  EXPECT_EQ(tv_sock_copy_ipaddrstr(sa(v4("1.2.3.4", 1)), text, 16, &is6), 0);
  EXPECT_STREQ(text, "1.2.3.4");
  EXPECT_EQ(is6, 0);

  sockaddr_storage p = v4("1.2.3.4", 1);
  // The port is given in host order and stored in network order, hence the ntohs when reading it
  // back.
  EXPECT_EQ(tv_sock_set_port(reinterpret_cast<sockaddr*>(&p), 4242), 0);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&p)->sin_port), 4242);
  sockaddr_storage none = {};
  // A zeroed address has no family, so there is no port field to choose.
  EXPECT_EQ(tv_sock_set_port(reinterpret_cast<sockaddr*>(&none), 1), EINVAL);

  sockaddr_in6 s6 = {};
  s6.sin6_family = AF_INET6;
  // The scope may follow a "%" or stand alone, and may be a number or an interface name.
  EXPECT_EQ(tv_sockaddr_set_scope_id(&s6, "fe80::1%7"), 0);
  EXPECT_EQ(s6.sin6_scope_id, 7u);
  EXPECT_EQ(tv_sockaddr_set_scope_id(&s6, "lo"), 0);
  EXPECT_EQ(s6.sin6_scope_id, if_nametoindex("lo"));
  // 4294967296 is 2^32, one more than a 32-bit scope can hold. It must be refused, since cutting
  // it to 32 bits would give 0.
  EXPECT_EQ(tv_sockaddr_set_scope_id(&s6, "4294967296"), ERANGE);
  EXPECT_EQ(tv_sockaddr_set_scope_id(&s6, ""), EINVAL);
  EXPECT_EQ(tv_sockaddr_set_scope_id(&s6, "no-such-if0"), EINVAL);

  int eq = -1;
  // This comparison includes the port, so 5 against 6 differs; the ipaddr variant below ignores
  // it.
  tv_sock_addr_is_equal(sa(v4("1.2.3.4", 5)), sa(v4("1.2.3.4", 5)), &eq);
  EXPECT_EQ(eq, 1);
  tv_sock_addr_is_equal(sa(v4("1.2.3.4", 5)), sa(v4("1.2.3.4", 6)), &eq);
  EXPECT_EQ(eq, 0);
  tv_sock_ipaddr_is_equal(sa(v4("1.2.3.4", 5)), sa(v4("1.2.3.4", 6)), &eq);
  EXPECT_EQ(eq, 1);
  // Both are the wildcard address, but of different families, and that makes them unequal.
  tv_sock_ipaddr_is_equal(sa(v4("0.0.0.0", 5)), sa(v6("::", 5)), &eq);
  EXPECT_EQ(eq, 0);

  sockaddr_storage copy;
  sockaddr_storage lo6 = v6("::1", 9);
  EXPECT_EQ(tv_sock_copy_addr(&copy, sa(lo6), &is6), 0);
  // Compares no more than the IPv6 part, because copy was never initialized and its remaining
  // bytes are not defined.
  EXPECT_EQ(memcmp(&copy, &lo6, sizeof(sockaddr_in6)), 0);
  EXPECT_EQ(tv_sock_copy_addr(&copy, sa(none), nullptr), EINVAL);
}

TEST_F(TvSock, AddressClasses) {
  struct Case {
    sockaddr_storage addr;
    int null, loopback, mcast, priv;
  } cases[] = {
      {v4("0.0.0.0", 0), 1, 0, 0, 0},      {v6("::", 0), 1, 0, 0, 0},
      {v4("127.9.9.9", 0), 0, 1, 0, 0},    {v6("::1", 0), 0, 1, 0, 0},
      {v4("224.0.0.1", 0), 0, 0, 1, 0},    {v4("239.255.255.255", 0), 0, 0, 1, 0},
      {v4("240.0.0.1", 0), 0, 0, 0, 0},    {v6("ff02::1", 0), 0, 0, 1, 0},
      {v4("10.200.0.1", 0), 0, 0, 0, 1},   {v4("172.16.0.1", 0), 0, 0, 0, 1},
      {v4("172.31.255.1", 0), 0, 0, 0, 1}, {v4("172.32.0.1", 0), 0, 0, 0, 0},
      {v4("192.168.1.1", 0), 0, 0, 0, 1},  {v4("192.169.1.1", 0), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    char t[64];
    // The text serves the failure messages and nothing else.
    tv_sockaddr_str_to(sa(c.addr), t, sizeof t, nullptr, 2);
    EXPECT_EQ(tv_sock_is_null_ipaddr(sa(c.addr)), c.null) << t;
    EXPECT_EQ(tv_sock_is_loopback_ipaddr(sa(c.addr)), c.loopback) << t;
    EXPECT_EQ(tv_sock_is_valid_mcast_addr(sa(c.addr)), c.mcast) << t;
    int priv = -1;
    EXPECT_EQ(tv_sock_is_private_network(sa(c.addr), &priv), 0);
    EXPECT_EQ(priv, c.priv) << t;
  }
  sockaddr_storage unspec = {};
  // Storage without a family counts as a null address too.
  EXPECT_EQ(tv_sock_is_null_ipaddr(sa(unspec)), 1);
  int flag = -1;
  EXPECT_EQ(tv_sock_is_local_interface_address(sa(v4("127.0.0.1", 0)), &flag), 0);
  EXPECT_EQ(flag, 0);  // loopback is not looked up
  // Loopback counts as local here, although the interface look-up above answered 0 for the same
  // address.
  EXPECT_EQ(tv_sock_is_local_address(sa(v4("127.0.0.1", 0)), &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(tv_sock_is_local_address(sa(v4("192.0.2.254", 0)), &flag), 0);
  EXPECT_EQ(flag, 0);
}

TEST_F(TvSock, CidrTexts) {
  struct Case {
    const char* text;
    int result;
    uint32_t addr;
    unsigned prefix;
    uint64_t mask;
  } cases[] = {
      {"10.1.2.3/8", 0, 0x0A010203, 8, 0xFF000000},
      {"10.1.2.3", 0, 0x0A010203, 32, 0xFFFFFFFF},
      {"0.0.0.0/0", 0, 0, 0, 0},
      {"192.168.0.0/16", 0, 0xC0A80000, 16, 0xFFFF0000},
      {"10.01.2.3", EINVAL, 0, 0, 0},
      {"10.1.2.3/33", EINVAL, 0, 0, 0},
      {"10.1.2.3/08", EINVAL, 0, 0, 0},
      {"256.1.2.3", EINVAL, 0, 0, 0},
      {"10.1.2", EINVAL, 0, 0, 0},
      {"10.1.2.3/", EINVAL, 0, 0, 0},
      {"10.1.2.3 ", EINVAL, 0, 0, 0},
      {"1000.1.2.3", EINVAL, 0, 0, 0},
      {"", EINVAL, 0, 0, 0},
  };
  for (const auto& c : cases) {
    tv_cidr_addr a = {};
    EXPECT_EQ(tv_sock_ip_string_to_cidr_addr(&a, c.text), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(a.addr, c.addr) << c.text;
      EXPECT_EQ(a.prefix, c.prefix) << c.text;
      EXPECT_EQ(a.mask, c.mask) << c.text;
    }
  }
  // Without an output structure the call just validates the text.
  EXPECT_EQ(tv_sock_ip_string_to_cidr_addr(nullptr, "1.2.3.4/5"), 0);

  struct Match {
    const char *cidr, *addr;
    int result, match;
  } matches[] = {
      {"10.0.0.0/8", "10.255.1.1", 0, 1},   {"10.0.0.0/8", "11.0.0.1", 0, 0},
      {"0.0.0.0/0", "8.8.8.8", 0, 1},       {"192.168.1.7", "192.168.1.7", 0, 1},
      {"192.168.1.7", "192.168.1.8", 0, 0}, {"", "1.1.1.1", EINVAL, -1},
      {"10.0.0.0/8", "x", EINVAL, -1},
  };
  for (const auto& m : matches) {
    int got = -1;
    EXPECT_EQ(tv_sock_cidr_str_match(m.cidr, m.addr, &got), m.result) << m.cidr << " " << m.addr;
    EXPECT_EQ(got, m.match) << m.cidr << " " << m.addr;
  }
  int got = -1;
  EXPECT_EQ(tv_sock_cidr_int_match("172.16.0.0/12", 0xAC1F0001, &got), 0);
  EXPECT_EQ(got, 1);
}

TEST_F(TvSock, ResolutionOfNumericTexts) {
  // Numeric texts need no name service. A bare "::1" is taken as an address and not as a host with
  // port 1, so a port after an IPv6 address needs brackets. A port without a host is refused.
  struct Case {
    const char* text;
    int result, family;
    const char* addr;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:4000", 0, AF_INET, "127.0.0.1", 4000},
      {"[::1]:53", 0, AF_INET6, "::1", 53},
      {"::1", 0, AF_INET6, "::1", 0},
      {"192.0.2.9", 0, AF_INET, "192.0.2.9", 0},
      {":80", ECONNREFUSED, 0, "", 0},
      {"", ECONNREFUSED, 0, "", 0},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss = {};
    EXPECT_EQ(tv_sock_resolve_addr(c.text, &ss), c.result) << c.text;
    if (c.result != 0) continue;
    EXPECT_EQ(ss.ss_family, c.family) << c.text;
    char text[64];
    tv_sock_get_ipaddrstr(sa(ss), text, sizeof text);
    EXPECT_STREQ(text, c.addr);
    // The port field is chosen by the family that was resolved, and both variants hold it in
    // network order.
    uint16_t port = ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
    EXPECT_EQ(ntohs(port), c.port) << c.text;
  }
  sockaddr_storage ss;
  EXPECT_EQ(tv_sock_resolve_addr(nullptr, &ss), ECONNREFUSED);

  // Several resolver codes share one errno value, so the mapping cannot be reversed.
  struct Map {
    int gai, err;
  } maps[] = {{EAI_ADDRFAMILY, EAFNOSUPPORT}, {EAI_AGAIN, EAGAIN},
              {EAI_BADFLAGS, EINVAL},         {EAI_FAIL, EHOSTUNREACH},
              {EAI_FAMILY, EPROTONOSUPPORT},  {EAI_MEMORY, ENOMEM},
              {EAI_OVERFLOW, ENOMEM},         {EAI_NODATA, ECONNREFUSED},
              {EAI_NONAME, ECONNREFUSED},     {EAI_SERVICE, ECONNREFUSED},
              {EAI_SOCKTYPE, ESOCKTNOSUPPORT}};
  for (const auto& m : maps) EXPECT_EQ(tv_sockaddr_ietferror2errno(m.gai), m.err) << m.gai;
  // EAI_SYSTEM means that the reason is in errno. With errno at 0 there is no reason to pass on
  // and a generic internal error stands in for it.
  errno = 0;
  EXPECT_EQ(tv_sockaddr_ietferror2errno(EAI_SYSTEM), EINTERNAL1);
  errno = EMFILE;
  EXPECT_EQ(tv_sockaddr_ietferror2errno(EAI_SYSTEM), EMFILE);
}

TEST_F(TvSock, DescriptorsAndOptions) {
  // Relies on 4000 not being an open descriptor. A failed close leaves the variable alone, while a
  // successful one further down sets it to -1.
  tv_sock closed = 4000;
  EXPECT_EQ(tv_sock_close(&closed), EBADF);
  EXPECT_EQ(closed, 4000);

  tv_sock u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(u, 0);
  int v = 1, got = 0;
  EXPECT_EQ(tv_sock_set_reuseaddr(&u, &v), 0);
  EXPECT_EQ(tv_sock_get_reuseaddr(&u, &got), 0);
  EXPECT_EQ(got, 1);
  uint64_t buf = 65536, gotbuf = 0;
  EXPECT_EQ(tv_sock_set_rcvbuf(&u, &buf), 0);
  EXPECT_EQ(tv_sock_get_rcvbuf(&u, &gotbuf), 0);
  // Linux doubles the size it is asked for to cover its own bookkeeping, so the value read back
  // may be 131072. Testing for equality would fail.
  EXPECT_GE(gotbuf, 65536u);
  uint16_t secs = 5;
  EXPECT_EQ(tv_sock_set_linger(&u, &secs), 0);
  EXPECT_EQ(tv_sock_get_linger(&u, &got), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(tv_sock_set_ip_dontfrag(&u, &v), 0);
  EXPECT_EQ(tv_sock_get_ip_dontfrag(&u, &got), 0);
  EXPECT_EQ(got, 1);
  int ttl = 17;
  EXPECT_EQ(tv_sock_set_ip_ttl(&u, &ttl), 0);
  EXPECT_EQ(tv_sock_get_ip_ttl(&u, &got), 0);
  EXPECT_EQ(got, 17);
  EXPECT_EQ(tv_sock_get_type(&u, &got), 0);
  EXPECT_EQ(got, SOCK_DGRAM);
  // The general setter takes the raw level and option name; the dedicated getter must see the same
  // option.
  EXPECT_EQ(tv_sock_set_flag(&u, SOL_SOCKET, SO_BROADCAST, 1), 0);
  EXPECT_EQ(tv_sock_get_broadcast(&u, &got), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(tv_sock_mcast_join(&u, "not-a-group", nullptr), EINVAL);
  EXPECT_EQ(tv_sock_set_ip_mtudiscover(&u, &v), -1);
  EXPECT_EQ(tv_sock_set_ip_mtudiscover(&u, &v), -1);
  // The message is logged at most once, not once per call. None at all is accepted as well, since
  // it may already have been logged before this test began.
  EXPECT_LE(count_lines(2, "MTU discovery not implemented"), 1);
  EXPECT_EQ(tv_sock_set_priority(&u, &v), 0);

  int flags = -1;
  EXPECT_EQ(tv_sock_set_nonblocking(&u), 0);
  EXPECT_EQ(tv_sock_get_nonblocking(&u, &flags), 0);
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(tv_sock_set_blocking(&u), 0);
  EXPECT_EQ(tv_sock_get_nonblocking(&u, &flags), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(tv_sock_shutdown_rw(&u), 0);  // ENOTCONN counts as success
  EXPECT_EQ(tv_sock_close(&u), 0);
  EXPECT_EQ(u, -1);

  // TCP_NODELAY belongs to stream sockets, so the UDP socket used so far cannot serve here.
  Fd t(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(tv_sock_set_tcp_nodelay(t.ptr(), &v), 0);
  EXPECT_EQ(tv_sock_get_tcp_nodelay(t.ptr(), &got), 0);
  EXPECT_EQ(got, 1);
}

TEST_F(TvSock, LocalPairScatterGatherAndPeek) {
  tv_sock fds[2];
  ASSERT_EQ(tv_sock_pair_unix(fds, 0), 0);
  Fd a(fds[0]), b(fds[1]);
  char h[] = "head-", t[] = "tail";
  // The lengths leave out the terminators: 5 and 4 bytes make the 9 that must be reported as
  // written.
  struct iovec out[2] = {{h, 5}, {t, 4}};
  size_t n = 0;
  ASSERT_EQ(tv_sock_writev(a.ptr(), out, 2, &n), 0);
  EXPECT_EQ(n, 9u);
  int inq = 0;
  EXPECT_EQ(tv_sock_get_tcp_inq_size(b.ptr(), &inq), 0);
  EXPECT_EQ(inq, 9);
  char p1[3], p2[6];
  // Split differently from the write, to show that the borders of the pieces do not travel with
  // the data: p1 gets "hea" and p2 gets "d-tail".
  struct iovec in[2] = {{p1, 3}, {p2, 6}};
  // Peeking must leave the bytes queued; otherwise the blocking read after it would find nothing
  // and hang.
  ASSERT_EQ(tv_sock_peekv(b.ptr(), in, 2, &n), 0);
  EXPECT_EQ(n, 9u);
  ASSERT_EQ(tv_sock_readv(b.ptr(), in, 2, &n), 0);
  EXPECT_EQ(std::string(p1, 3) + std::string(p2, 6), "head-tail");
}

TEST_F(TvSock, UdpDatagramsWithArrivalTimes) {
  Fd rx(socket(AF_INET, SOCK_DGRAM, 0)), tx(socket(AF_INET, SOCK_DGRAM, 0));
  // Port 0 lets the kernel pick a free one, which getsockname then reports as the destination.
  sockaddr_storage lo = v4("127.0.0.1", 0);
  ASSERT_EQ(bind(rx.get(), sa(lo), sizeof(sockaddr_in)), 0);
  sockaddr_storage dest = {};
  socklen_t len = sizeof dest;
  getsockname(rx.get(), reinterpret_cast<sockaddr*>(&dest), &len);
  int level = 0;
  ASSERT_EQ(tv_sock_timer_level(rx.ptr(), &level), 0);
  EXPECT_EQ(level, 1);

  struct timeval before, at;
  char buf[64];
  sockaddr_storage src = {};
  // Without kernel stamps the time of day is used and the fallback logged.
  gettimeofday(&before, nullptr);
  ASSERT_EQ(tv_sock_send_udp_ts(tx.ptr(), "one", 3, 0, sa(dest), 1), 3);
  ASSERT_EQ(tv_sock_recv_udp_ts(rx.ptr(), buf, sizeof buf, 0, &src, 1, &at), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(src.ss_family, AF_INET);
  EXPECT_EQ(count_lines(4, "Warning: Extracting timestamp failed, falling back to gettimeofday"), 1);
  // Both times are turned into microseconds first. Comparing the parts separately would go wrong
  // across a second: 10.999999 is earlier than 11.000001 although its fraction is larger.
  EXPECT_GE(at.tv_sec * 1000000 + at.tv_usec, before.tv_sec * 1000000 + before.tv_usec);

  // With SO_TIMESTAMP the kernel's stamp comes with the datagram.
  int on = 1;
  ASSERT_EQ(tv_sock_set_timestamp(rx.ptr(), &on), 0);
  ASSERT_EQ(tv_sock_send_udp_ts(tx.ptr(), "two", 3, 0, sa(dest), 1), 3);
  ASSERT_EQ(tv_sock_recv_udp_ts(rx.ptr(), buf, sizeof buf, 0, nullptr, 1, &at), 3);
  // The count includes the earlier line, so 1 means that no new fallback was logged this time.
  EXPECT_EQ(count_lines(4, "Warning: Extracting timestamp failed, falling back to gettimeofday"), 1);
  EXPECT_GE(at.tv_sec, before.tv_sec);

  // Connected sockets at the other levels use plain send and receive.
  ASSERT_EQ(connect(tx.get(), sa(dest), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(tv_sock_send_udp_ts(tx.ptr(), "three", 5, 0, nullptr, 2), 5);
  ASSERT_EQ(tv_sock_recv_udp_ts(rx.ptr(), buf, sizeof buf, 0, nullptr, 3, &at), 5);
  EXPECT_EQ(std::string(buf, 5), "three");

  // The level has to be refused before any receive: the queue is empty and the call may block, so
  // it would otherwise never return.
  EXPECT_EQ(tv_sock_recv_udp_ts(rx.ptr(), buf, sizeof buf, 0, nullptr, 7, &at), -1);
  EXPECT_EQ(count_lines(4, "invalid timer precision level"), 1);
  // MSG_DONTWAIT turns the empty queue into an error at once instead of a wait.
  EXPECT_EQ(tv_sock_recv_udp_ts(rx.ptr(), buf, sizeof buf, MSG_DONTWAIT, nullptr, 2, &at), -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
