#pragma once
// The HTTP CONNECT exchange of a TCP lane with http_proxy_enabled: one request
// is read from a freshly accepted client, CONNECT is answered with 200 and any
// other method with 405. The request's target is ignored: where the relay goes
// is fixed by the bridge.
//
// Outside input: the whole request comes from an untrusted client. The head is
// bounded (8 KiB), the body too (1 MiB), and the exchange by a read deadline.
// Runs as a coroutine on the lane's strand; holds no shared state.
#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quibio::gateway {

// A client that never completes its request head loses its connection after this.
inline constexpr std::chrono::seconds kProxyReadTimeout{30};

// Reads one HTTP request from `stream` and answers it. Only the request's own
// bytes are consumed: whatever the client sent behind it stays queued on the
// socket and becomes the relay's first upstream data.
// Completes with (success, stream) after answering CONNECT, (EPERM in the
// generic category, stream) after answering any other method, or the error of
// the read, the parse or the write (a timeout gives timed_out) with nothing
// further written. Never throws for protocol or I/O errors. Logs the debug
// line "HTTP Proxy: Sent {} bytes response:\n{}" on the default logger.
boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>> HandleHTTPProxy(
    boost::asio::ip::tcp::socket stream,
    std::chrono::steady_clock::duration read_timeout = kProxyReadTimeout);

}  // namespace quibio::gateway
