#pragma once
// The quib protocol class: IPv4 or IPv6, stream type, protocol number 6 (the
// transfer library's only one). Endpoints and the resolver are Asio's IP
// templates over it, so host names resolve exactly as for TCP. Plain value;
// any thread.
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <boost/asio/ip/basic_resolver.hpp>

namespace quibio::asio {

template <class Protocol, class Executor>
class quib_stream_socket;
template <class Protocol, class Executor>
class quib_socket_acceptor;

class quib {
 public:
  using endpoint = boost::asio::ip::basic_endpoint<quib>;
  using resolver = boost::asio::ip::basic_resolver<quib>;
  using socket = quib_stream_socket<quib, boost::asio::any_io_executor>;
  using acceptor = quib_socket_acceptor<quib, boost::asio::any_io_executor>;

  static quib v4() noexcept { return quib{AF_INET}; }
  static quib v6() noexcept { return quib{AF_INET6}; }

  int family() const noexcept { return family_; }
  int type() const noexcept { return type_; }
  int protocol() const noexcept { return 6; }

  friend bool operator==(const quib& a, const quib& b) noexcept {
    return a.family_ == b.family_ && a.type_ == b.type_;
  }
  friend bool operator!=(const quib& a, const quib& b) noexcept { return !(a == b); }

 private:
  explicit quib(int family) noexcept : family_(family) {}

  int family_;
  int type_ = SOCK_STREAM;
};

}  // namespace quibio::asio
