// Fuzz target: the HTTP CONNECT exchange of a proxy lane. The input is what
// a client sends, delivered in pieces whose size the first byte sets; the
// exchange runs on a socket pair. Whatever it does not take as the request
// must still be queued on the socket, unchanged (those bytes are the
// relay's first upstream data), and what it took must be one whole request.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_spdlog.h"
#include "quibio/gateway/http_proxy.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// True when `bytes` is exactly one complete request.
bool one_request(const std::string& bytes) {
  http::request_parser<http::string_body> p;
  p.eager(true);
  boost::system::error_code ec;
  size_t used = 0;
  while (used < bytes.size() && !p.is_done()) {
    size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  if (!p.is_done() && !ec) p.put_eof(ec);
  return p.is_done() && used == bytes.size();
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

using Result = std::optional<std::pair<boost::system::error_code, tcp::socket>>;

// A named coroutine: g++ 12 cannot emit a coroutine lambda inside an
// extern "C" function.
asio::awaitable<void> exchange(tcp::socket server, Result& result) {
  result.emplace(co_await quibio::gateway::HandleHTTPProxy(std::move(server), std::chrono::seconds(5)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlog::quiet_spdlog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t piece = 1 + data[0] * 16;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  asio::io_context io;
  tcp::socket server(io);
  server.assign(tcp::v4(), sv[0]);
  Result result;
  asio::co_spawn(io, exchange(std::move(server), result), [](std::exception_ptr e) {
    if (e) abort();  // the exchange never throws
  });
  // The input goes in pieces while the exchange runs. Once it has ended
  // nobody reads the socket, and a tail of tiny pieces could fill its buffer:
  // the rest goes in one write, as much of it as fits.
  size_t sent = 0;
  while (sent < input.size()) {
    const bool ended = result.has_value();
    const size_t n = ended ? input.size() - sent : std::min(piece, input.size() - sent);
    const ssize_t w = send(sv[1], input.data() + sent, n, ended ? MSG_DONTWAIT : 0);
    if (w < 0 && ended && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) abort();
    sent += static_cast<size_t>(w);
    while (!result && io.poll() > 0) {
    }
  }
  shutdown(sv[1], SHUT_WR);
  io.run();
  if (!result) abort();

  const std::string delivered = input.substr(0, sent);
  const int fd = result->second.native_handle();
  const std::string left = drain(fd);
  const std::string answer = drain(sv[1]);
  if (left.size() > delivered.size() ||
      delivered.compare(delivered.size() - left.size(), left.size(), left) != 0)
    abort();
  const std::string taken = delivered.substr(0, delivered.size() - left.size());
  const bool answered = !result->first || result->first == boost::system::errc::operation_not_permitted;
  if (answered) {
    if (!one_request(taken)) abort();
    const char* want = result->first ? " 405 " : " 200 ";
    if (answer.find(want) == std::string::npos) abort();
  } else if (!answer.empty()) {
    abort();  // a failed exchange writes nothing
  }
  close(sv[1]);
  return 0;
}
