#pragma once
// What the relay engine needs to know about the stream of one session side:
// whether it is a TLS stream, its lowest-layer socket and endpoint types, and
// the per-transport operations (half-close, close, options, connect) that act
// on that socket. Each transport specialises `transport<Protocol>` in its own
// header (tcp_transport.h; quib and UDP add theirs), so a new stream kind is a
// new specialisation, not a change of the engine. Compile-time only.
#include <cstdint>
#include <type_traits>

#include <spdlog/spdlog.h>
#include <boost/asio/ssl/stream.hpp>

#include "quibio/gateway/bridge_config.h"

namespace adaptio::s2s {

template <class Stream>
struct is_tls_stream : std::false_type {};
template <class Next>
struct is_tls_stream<boost::asio::ssl::stream<Next>> : std::true_type {};
template <class Stream>
inline constexpr bool is_tls_stream_v = is_tls_stream<Stream>::value;

// The socket beneath any TLS layer, its protocol and its endpoint type.
template <class Stream>
using lowest_layer_t = typename Stream::lowest_layer_type;
template <class Stream>
using protocol_t = typename lowest_layer_t<Stream>::protocol_type;
template <class Stream>
using endpoint_t = typename protocol_t<Stream>::endpoint;

// Everything an option pass reads of the session.
struct OptionTarget {
  std::uint32_t uid;
  spdlog::logger& log;
  const SessionConfig& config;
  // The session's copy of the forward end's TLS settings for a quib upstream
  // protected by DTLS; null otherwise.
  const quibio::gateway::ForwardAbutmentConfig* forward_config;
  bool upstream;  // the socket is the session's upstream socket
};

// Per-transport operations on a lowest-layer socket. A specialisation gives:
//   static constexpr bool reopen_per_attempt;  // a failed connect spoils the socket
//   static constexpr bool carries_end_of_stream;  // half-close and end of stream exist
//   static bool IsOpen(const Socket&);
//   static void HalfClose(Socket&);             // send direction; errors ignored
//   static void Close(Socket&, boost::system::error_code&);
//   static void SetOptions(Socket&, const OptionTarget&);  // throws on refusal
//   static void PrepareConnect(Socket&, const OptionTarget&);  // upstream only, after
//                                                             // the options; throws
//   static void Open(Socket&, const Protocol&, boost::system::error_code&);  // reopen kinds
//   static void AsyncConnect(Socket&, const Endpoint&, Handler);  // handler(ec), never inline
//   static void ReadBufferSizes(const Socket&, int& rcv, boost::system::error_code&,
//                               int& snd, boost::system::error_code&);
template <class Protocol>
struct transport;

// Whether closing a socket of `Transport` right after its half-close would end
// the stream just the same (a specialisation says so with
// `static constexpr bool close_ends_stream = true;`), so that a session about
// to close both sides skips the half-close.
template <class Transport>
inline constexpr bool closes_like_half_close = [] {
  if constexpr (requires { Transport::close_ends_stream; })
    return Transport::close_ends_stream;
  else
    return false;
}();

}  // namespace adaptio::s2s
