// The HTTP CONNECT exchange of a proxy lane. The request is parsed with
// Beast's parser, but the socket is never read past the request: each round
// peeks at what has arrived, lets the parser take what it can, and then reads
// from the socket only the bytes the request is known to own. A client that
// pipelines its first application bytes behind the CONNECT head therefore
// loses nothing; they are the relay's first upstream bytes.
//
// Runs on the lane's strand as a coroutine; the socket is untrusted input.
#include "quibio/gateway/http_proxy.h"

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

// g++ 12 pairs Asio's coroutine frame operator delete with the wrong
// allocation function when it inlines a frame (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quibio::gateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using RequestParser = http::request_parser<http::string_body>;

// The parser's head limit (its default). The parser must also see a chunk
// line and the trailer whole, and bounds neither: those are held to it too.
constexpr std::size_t kHeadLimit = 8192;

struct Outcome {
  error_code ec;
  std::size_t bytes_sent = 0;
  unsigned status = 0;
  bool answered = false;  // the whole response was written
};

// Reads and discards `count` bytes that are known to be queued on the socket.
asio::awaitable<error_code> Consume(tcp::socket& socket, std::size_t count) {
  std::array<char, 4096> scratch;
  while (count > 0) {
    error_code ec;
    const std::size_t got =
        socket.receive(asio::buffer(scratch.data(), std::min(count, scratch.size())), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    if (ec == asio::error::eof || (!ec && got == 0)) co_return http::error::partial_message;
    if (ec) co_return ec;
    count -= got;
  }
  co_return error_code{};
}

// Feeds the parser until one request is complete, reading only its bytes.
asio::awaitable<error_code> ReadRequest(tcp::socket& socket, RequestParser& parser) {
  // Request bytes already read from the socket that the parser has not yet
  // taken (an incomplete head, chunk line or trailer); at most kHeadLimit.
  std::string pending;
  std::array<char, 8192> peeked;
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    const std::size_t n = socket.receive(asio::buffer(peeked), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec && ec != asio::error::eof) co_return ec;
    if (n == 0)  // the client closed its sending direction
      co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;

    std::string combined = pending;
    combined.append(peeked.data(), n);
    std::size_t used = 0;
    while (used < combined.size() && !parser.is_done()) {
      // Beast asserts when it is given a chunked body's last chunk again in
      // fewer than five bytes. "0\r\n\r\n" is the shortest ending, so
      // waiting for five never holds back a complete request.
      if (parser.is_header_done() && parser.chunked() && combined.size() - used < 5) break;
      const std::size_t taken = parser.put(asio::buffer(combined.data() + used, combined.size() - used), ec);
      used += taken;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return ec;
      if (taken == 0) break;
    }
    if (parser.is_done()) {
      // The request ends inside what was peeked: take exactly its share.
      co_return co_await Consume(socket, used - std::min(used, pending.size()));
    }
    // The request goes on past everything peeked, so all of it is the request's.
    if (ec = co_await Consume(socket, n); ec) co_return ec;
    pending = combined.substr(used);
    if (pending.size() > kHeadLimit) co_return http::error::header_limit;
  }
}

asio::awaitable<Outcome> Exchange(tcp::socket& socket) {
  RequestParser parser;  // default limits: 8 KiB head (kHeadLimit), 1 MiB body
  Outcome out;
  out.ec = co_await ReadRequest(socket, parser);
  if (out.ec) co_return out;

  const auto& request = parser.get();
  const bool connect = request.method() == http::verb::connect;
  http::response<http::empty_body> response{connect ? http::status::ok : http::status::method_not_allowed,
                                            request.version()};
  out.status = static_cast<unsigned>(response.result_int());
  out.bytes_sent =
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, out.ec));
  out.answered = !out.ec;
  if (out.answered && !connect)
    out.ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted);
  co_return out;
}

}  // namespace

asio::awaitable<std::pair<error_code, tcp::socket>> HandleHTTPProxy(
    tcp::socket stream, std::chrono::steady_clock::duration read_timeout) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  stream.non_blocking(true, ec);
  if (ec) co_return std::pair{ec, std::move(stream)};

  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(read_timeout);
  auto raced = co_await (Exchange(stream) || deadline.async_wait(asio::use_awaitable));

  Outcome out;
  if (raced.index() == 0) {
    out = std::get<0>(raced);
  } else {
    out.ec = asio::error::timed_out;
  }
  error_code ignored;
  stream.non_blocking(false, ignored);

  if (out.answered) {
    spdlog::default_logger_raw()->debug("HTTP Proxy: Sent {} bytes response:\n{}", out.bytes_sent,
                                        out.status);
  }
  co_return std::pair{out.ec, std::move(stream)};
}

}  // namespace quibio::gateway
