#pragma once
// Option types of quib sockets and acceptors: the byte-string option that
// carries DTLS material, and the named options the gateway sets. Plain
// values; any thread. Outside input: PEM files named by the configuration,
// passed to the library byte for byte.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/detail/socket_option.hpp>

#include "quibio.h"

namespace quibio::asio {
namespace detail::socket_option {

// The level and name of a library option, as Boost.Asio asks for them.
template <int Level, int Name>
struct named_option {
  template <class Protocol>
  int level(const Protocol&) const {
    return Level;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return Name;
  }
};

// A string of arbitrary bytes, handed over as pointer and length without a
// terminator.
template <int Level, int Name>
class string_option : public named_option<Level, Name> {
 public:
  string_option() = default;
  explicit string_option(std::string value) : value_(std::move(value)) {}

  // The whole content of the file at `path`, every byte as it stands (no
  // line-ending changes). Throws std::runtime_error "Could not properly open
  // file: <path>" when the file cannot be opened.
  static string_option from_file(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (in.fail() || in.bad()) throw std::runtime_error("Could not properly open file: " + path);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return string_option(std::move(content));
  }

  const std::string& value() const { return value_; }

  template <class Protocol>
  const void* data(const Protocol&) const {
    return value_.data();
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return value_.size();
  }

 private:
  std::string value_;
};

// An unsigned 64-bit value (the library's rates, in bits per second).
template <int Level, int Name>
class u64_option : public named_option<Level, Name> {
 public:
  u64_option() = default;
  explicit u64_option(std::uint64_t value) : value_(value) {}

  std::uint64_t value() const { return value_; }

  template <class Protocol>
  const void* data(const Protocol&) const {
    return &value_;
  }
  template <class Protocol>
  std::size_t size(const Protocol&) const {
    return sizeof value_;
  }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace detail::socket_option

// The options of quib sides.
using reuse_address = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEADDR>;
using send_buffer_size = boost::asio::detail::socket_option::integer<SOL_SOCKET, SO_SNDBUF>;
using receive_buffer_size = boost::asio::detail::socket_option::integer<SOL_SOCKET, SO_RCVBUF>;
// On with 0 s: the socket's close is abortive, its peer reads a reset
// (connection_reset) instead of the end of stream. The library refuses a
// time above 0: no close waits.
using linger = boost::asio::detail::socket_option::linger<SOL_SOCKET, SO_LINGER>;
// The rate target (bits per second) a connecting socket proposes for both
// directions of its sessions.
using rate_target = detail::socket_option::u64_option<QIO_SOL_QUIB, QIO_OPT_RATE_TARGET>;
// Non-zero on a connecting socket: its rate target is also a ceiling that
// neither the server's offer nor its later rate updates can raise.
using rate_target_lock = boost::asio::detail::socket_option::integer<QIO_SOL_QUIB, QIO_OPT_RATE_TARGET_LOCK>;
using dgram_size = boost::asio::detail::socket_option::integer<QIO_SOL_QUIB, QIO_OPT_DGRAM_SIZE>;
using dtls_enabled = boost::asio::detail::socket_option::integer<QIO_SOL_QUIB, QIO_OPT_DTLS_ENABLED>;
using dtls_certificate = detail::socket_option::string_option<QIO_SOL_QUIB, QIO_OPT_DTLS_CERTIFICATE>;
using dtls_key = detail::socket_option::string_option<QIO_SOL_QUIB, QIO_OPT_DTLS_KEY>;
using dtls_ciphers = detail::socket_option::string_option<QIO_SOL_QUIB, QIO_OPT_DTLS_CIPHERS>;
using dtls_cert_chain = detail::socket_option::string_option<QIO_SOL_QUIB, QIO_OPT_DTLS_CERT_CHAIN>;
using dtls_ca = detail::socket_option::string_option<QIO_SOL_QUIB, QIO_OPT_DTLS_CA>;
// The host name (or address text) a DTLS client requires in the server's
// certificate.
using dtls_verify_host = detail::socket_option::string_option<QIO_SOL_QUIB, QIO_OPT_DTLS_VERIFY_HOST>;

}  // namespace quibio::asio
