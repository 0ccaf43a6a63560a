#pragma once
// The admin server's TLS socket: restinio's own, plus a time limit on the TLS
// handshake. restinio guards the reading of each request, but only once the
// handshake is done, so a client that connects and never sends its
// ClientHello (or stops in the middle of it) would hold a connection slot for
// good. Here the handshake gets REST_HANDSHAKE_TIMELIMIT; then the socket is
// shut down, the handshake fails and restinio closes the connection.
//
// Threads: the handshake and its timer complete on the event loop's threads;
// the timer acts through shutdown(2) on the descriptor, which is safe beside
// a pending operation on another thread. A timer outlives its connection by
// at most the time limit. Outside input: the client's bytes,
// which only OpenSSL reads.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <restinio/all.hpp>
#include <restinio/tls.hpp>

namespace quibio::gateway {

inline constexpr std::chrono::seconds REST_HANDSHAKE_TIMELIMIT{5};

// restinio's TLS socket under a type of our own, so that the handshake
// overload below is the one restinio's connections call.
class AdminTlsSocket : public restinio::impl::tls_socket_t {
 public:
  using restinio::impl::tls_socket_t::tls_socket_t;
  AdminTlsSocket(AdminTlsSocket&&) = default;
  AdminTlsSocket& operator=(AdminTlsSocket&&) = default;
};

// Found by argument-dependent lookup from restinio's connection start; the
// same as restinio's own for TLS sockets plus the time limit. The timer does
// not hold the connection: one that ends early is not kept.
template <typename Connection, typename Start_Read_CB, typename Failed_CB>
void prepare_connection_and_start_read(AdminTlsSocket& socket, Connection& con, Start_Read_CB start_read_cb,
                                       Failed_CB failed_cb) {
  // `done` is set under the mutex before the handshake's outcome is acted
  // on, so the timer never reaches a descriptor that the connection may
  // already have closed (and the system handed out again).
  struct Guard {
    std::mutex mutex;
    bool done = false;
  };
  auto guard = std::make_shared<Guard>();
  auto timer = std::make_shared<boost::asio::steady_timer>(socket.lowest_layer().get_executor(),
                                                           REST_HANDSHAKE_TIMELIMIT);
  const int fd = socket.lowest_layer().native_handle();
  timer->async_wait([timer, guard, fd](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(guard->mutex);
    if (!guard->done) ::shutdown(fd, SHUT_RDWR);
  });
  socket.async_handshake(boost::asio::ssl::stream_base::server,
                         [start_read_cb = std::move(start_read_cb), failed_cb = std::move(failed_cb),
                          con = con.shared_from_this(), guard](const boost::system::error_code& ec) {
                           {
                             std::lock_guard lock(guard->mutex);
                             guard->done = true;
                           }
                           if (!ec)
                             start_read_cb();
                           else
                             failed_cb(ec);
                         });
}

}  // namespace quibio::gateway

namespace restinio {

// The TLS context setting, as for restinio's TLS socket.
template <typename Settings>
class socket_type_dependent_settings_t<Settings, quibio::gateway::AdminTlsSocket>
    : public socket_type_dependent_settings_t<Settings, tls_socket_t> {
 protected:
  ~socket_type_dependent_settings_t() = default;

 public:
  socket_type_dependent_settings_t() = default;
  socket_type_dependent_settings_t(socket_type_dependent_settings_t&&) = default;
};

namespace impl {

// The acceptor's sockets, as for restinio's TLS socket.
template <>
class socket_supplier_t<quibio::gateway::AdminTlsSocket> {
 protected:
  template <typename Settings>
  socket_supplier_t(Settings& settings, asio_ns::io_context& io_context)
      : m_tls_context{settings.giveaway_tls_context()}, m_io_context{io_context} {
    m_sockets.reserve(settings.concurrent_accepts_count());
    while (m_sockets.size() < settings.concurrent_accepts_count())
      m_sockets.emplace_back(m_io_context, m_tls_context);
  }

  virtual ~socket_supplier_t() = default;

  quibio::gateway::AdminTlsSocket& socket(std::size_t idx) { return m_sockets.at(idx); }

  auto move_socket(std::size_t idx) {
    quibio::gateway::AdminTlsSocket res{m_io_context, m_tls_context};
    std::swap(res, m_sockets.at(idx));
    return res;
  }

  auto concurrent_accept_sockets_count() const { return m_sockets.size(); }

 private:
  std::shared_ptr<asio_ns::ssl::context> m_tls_context;
  asio_ns::io_context& m_io_context;
  std::vector<quibio::gateway::AdminTlsSocket> m_sockets;
};

}  // namespace impl
}  // namespace restinio
