#pragma once
// The quib socket kind of a session side (plain, or beneath TLS): half-close
// through the library, a close that never reports (abortive after a failure),
// the buffer sizes (which the library accepts and ignores), the forward end's
// DTLS material (and host name check) and the pacing rate as a locked rate
// target (a ceiling the far side cannot raise) on an upstream socket, and the
// datagram size before its connect.
//
// Threads: the session's strand (Stop included). Outside input: the PEM files
// named by the configuration, read whole for every session that applies them
// and handed to the library unparsed.
#include <sys/socket.h>

#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "quibio.h"
#include "quibio/adaptio/s2s/socket_transport.h"
#include "quibio/adaptio/s2s/stream_traits.h"
#include "quibio/asio/format.h"
#include "quibio/asio/quib.h"

namespace adaptio::s2s {

template <>
struct transport<quibio::asio::quib> {
  using Socket = quibio::asio::quib_socket<quibio::asio::quib, boost::asio::any_io_executor>;

  // One library socket serves every attempt: a failed connect leaves it
  // usable, with its bind and options.
  static constexpr bool reopen_per_attempt = false;
  // The library passes a half-close on as the peer's end of stream.
  static constexpr bool carries_end_of_stream = true;

  static bool IsOpen(const Socket& socket) { return socket.is_open(); }

  // Shuts the send direction; the result is not looked at.
  static void HalfClose(Socket& socket) {
    QIO_SOCKET handle = socket.native_handle();
    if (handle != QIO_INVALID_SOCKET) qio_shutdown(handle, 1);
  }

  // Aborts the waits, deregisters the descriptor, closes the library socket.
  static void Close(Socket& socket, boost::system::error_code& ec) { socket.close(ec); }

  // Makes the next close abortive: the far gateway's session reads a reset
  // and resets its own TCP side, so a stream cut short by a failure or a
  // reset never reads as complete there.
  static void AbortOnClose(Socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(quibio::asio::linger(true, 0), ignored);
  }

  template <class Handler>
  static void AsyncConnect(Socket& socket, const Socket::endpoint_type& endpoint, Handler&& handler) {
    socket.async_connect(endpoint, std::forward<Handler>(handler));
  }

  // The forward end's DTLS material on the upstream socket when the session
  // carries it (the accepted socket keeps its listener's), then the buffer
  // sizes. Throws system_error "set_option", or std::runtime_error for a PEM
  // file that cannot be opened.
  static void SetOptions(Socket& socket, const OptionTarget& t) {
    if (t.upstream && t.forward_config) {
      const auto& forward = *t.forward_config;
      ApplyDtls(socket, forward);
      // As for TLS forward ends: the certificate must name the first
      // configured host (the name, not the address it resolved to).
      if (forward.host_verify_enabled && !forward.hosts.empty())
        socket.set_option(quibio::asio::dtls_verify_host(forward.hosts.front()));
    }
    ApplyPacingRate(socket, t);
    socket_transport<boost::asio::ip::tcp>::SetBufferSizes(socket, t);
  }

  // A configured pacing rate caps the session as it does a TCP side: the
  // connecting socket proposes it as the rate target of both directions and
  // locks it, which makes it a ceiling: the far side may lower the rate,
  // never raise it (without one the library's 5-Gbit/s built-in applies).
  // An accepted socket's rates were settled by its handshake and the
  // library refuses them later, so there the cap is only reported.
  static void ApplyPacingRate(Socket& socket, const OptionTarget& t) {
    if (!t.config.max_pacing_rate) return;
    if (!t.upstream) {
      t.log.warn(
          "{}: max_pacing_rate applies to the quib sessions this gateway connects, not to accepted ones",
          t.uid);
      return;
    }
    t.log.info("{}:Set socket rate target={}", t.uid, *t.config.max_pacing_rate);
    socket.set_option(quibio::asio::rate_target(t.config.max_pacing_rate->value));
    socket.set_option(quibio::asio::rate_target_lock(1));
  }

  // DTLS enable and the non-empty PEM texts and cipher list, in the order the
  // library expects them. Shared with the quib lane's listening socket.
  template <class AnySocket>
  static void ApplyDtls(AnySocket& socket, const quibio::gateway::AbutmentConfig& end) {
    socket.set_option(quibio::asio::dtls_enabled(1));
    if (!end.certificate.empty())
      socket.set_option(quibio::asio::dtls_certificate::from_file(end.certificate));
    if (!end.cert_key.empty()) socket.set_option(quibio::asio::dtls_key::from_file(end.cert_key));
    if (!end.cert_chain.empty()) socket.set_option(quibio::asio::dtls_cert_chain::from_file(end.cert_chain));
    if (!end.verify.empty()) socket.set_option(quibio::asio::dtls_ca::from_file(end.verify));
    if (!end.cipher_list.empty()) socket.set_option(quibio::asio::dtls_ciphers(end.cipher_list));
  }

  // The datagram size of the upstream's sessions, before its connect.
  // Throws system_error "set_option" when the library refuses the size.
  static void PrepareConnect(Socket& socket, const OptionTarget& t) {
    if (!t.config.udp_datagram_size) return;
    t.log.debug("{}:Set socket datagram size: {}", t.uid, *t.config.udp_datagram_size);
    socket.set_option(quibio::asio::dgram_size(*t.config.udp_datagram_size));
  }

  static void ReadBufferSizes(const Socket& socket, int& rcv, boost::system::error_code& rcv_ec, int& snd,
                              boost::system::error_code& snd_ec) {
    QIO_SOCKET handle = const_cast<Socket&>(socket).native_handle();
    rcv_ec = Read(handle, SO_RCVBUF, rcv);
    snd_ec = Read(handle, SO_SNDBUF, snd);
  }

 private:
  static boost::system::error_code Read(QIO_SOCKET handle, int name, int& value) {
    value = 0;
    int length = sizeof value;
    const int r = qio_getsockopt(handle, SOL_SOCKET, name, &value, &length);
    return r == 0 ? boost::system::error_code{}
                  : boost::system::error_code(r, boost::system::system_category());
  }
};

}  // namespace adaptio::s2s
