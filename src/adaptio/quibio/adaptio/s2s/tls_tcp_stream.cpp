// The OpenSSL side of tls_tcp_stream: a BIO over the non-blocking socket and
// the steps that call OpenSSL until it needs the socket, with its errors
// mapped to the codes Asio's own TLS stream reports.
// Runs on the stream's executor; one thread at a time per stream. Outside
// input: the peer's bytes, read by OpenSSL through the BIO.
#include "quibio/adaptio/s2s/tls_tcp_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

namespace adaptio::s2s {
namespace tls_detail {
namespace {

// OpenSSL's record buffer with read-ahead: one receive takes several records
// of a bulk stream instead of one system call per record (or two without
// read-ahead: header, then body).
constexpr std::size_t kReadBufferSize = 64 * 1024;

Core::BioState& StateOf(BIO* bio) { return *static_cast<Core::BioState*>(BIO_get_data(bio)); }

// The descriptor, switched to non-blocking mode the first time (sockets the
// daemon makes are so already; Asio's own are not until Asio needs it).
int Fd(BIO* bio) {
  auto& socket = StateOf(bio).core->socket;
  if (!socket.native_non_blocking()) {
    boost::system::error_code ignored;  // a failure shows in the call that follows
    socket.native_non_blocking(true, ignored);
  }
  return socket.native_handle();
}

// After a short receive the socket is empty: report "retry" without asking the
// kernel again; the stream then waits for readability, which re-checks.
int BioRead(BIO* bio, char* data, int size) {
  auto& state = StateOf(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (state.drained) {
    BIO_set_retry_read(bio);
    return -1;
  }
  for (;;) {
    const ssize_t n = ::recv(Fd(bio), data, static_cast<std::size_t>(size), 0);
    if (n > 0) {
      if (n < size) state.drained = true;
      return static_cast<int>(n);
    }
    if (n == 0) {
      state.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state.drained = true;
      BIO_set_retry_read(bio);
    } else {
      state.error = errno;
    }
    return -1;
  }
}

// MSG_NOSIGNAL: a peer that has gone reports EPIPE here instead of raising
// SIGPIPE in whatever process embeds the stream.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  for (;;) {
    const ssize_t n = ::send(Fd(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      BIO_set_retry_write(bio);
    else
      StateOf(bio).error = errno;
    return -1;
  }
}

long BioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return StateOf(bio).eof ? 1 : 0;
    default: return 0;
  }
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quibio tls socket");
    if (!m || BIO_meth_set_read(m, BioRead) != 1 || BIO_meth_set_write(m, BioWrite) != 1 ||
        BIO_meth_set_ctrl(m, BioCtrl) != 1)
      return static_cast<BIO_METHOD*>(nullptr);
    return m;
  }();
  return method;
}

boost::system::system_error OpenSslFailure(const char* what) {
  return boost::system::system_error(
      boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
      what);
}

int Clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

Core::Core(socket_type s, SSL* ssl_object) : socket(std::move(s)), ssl(ssl_object) {
  bio.core = this;
  BIO_METHOD* method = SocketBioMethod();
  BIO* b = method ? BIO_new(method) : nullptr;
  if (!b) {
    SSL_free(ssl);
    throw OpenSslFailure("BIO_new");
  }
  BIO_set_data(b, &bio);
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b);
  // Writes may return after whole records and be resumed from a buffer that
  // moved; idle connections hold no record buffers.
  SSL_set_mode(
      ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadBufferSize);
}

Core::~Core() { SSL_free(ssl); }

namespace {

// The code of a failed OpenSSL call, as Asio's TLS stream reports it: the
// peer's close alert is end of stream, a transport that ended without it is
// truncation, a failing socket its system error, anything else OpenSSL's
// first queued error in the TLS category.
boost::system::error_code MapError(SSL* ssl, int ssl_error, const Core::BioState& bio) {
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN: return boost::asio::error::eof;
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return boost::asio::ssl::error::stream_truncated;
      return boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
    }
    case SSL_ERROR_SYSCALL:
      if (bio.error != 0) return boost::system::error_code(bio.error, boost::system::system_category());
      if (bio.eof && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0)
        return boost::asio::ssl::error::stream_truncated;
      return boost::asio::ssl::error::unspecified_system_error;
    default: return boost::asio::ssl::error::unspecified_system_error;
  }
}

// Sorts the outcome of a failed call: the socket it needs, or its error.
StepResult Failed(SSL* ssl, int ret, Core::BioState& bio) {
  StepResult r;
  const int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_WANT_READ)
    r.want = Want::read;
  else if (e == SSL_ERROR_WANT_WRITE)
    r.want = Want::write;
  else
    r.ec = MapError(ssl, e, bio);
  return r;
}

}  // namespace

// Before each OpenSSL call: its error queue is the thread's, shared with every
// other stream the thread runs, and SSL_get_error reads it.
void Core::ClearErrors() {
  ERR_clear_error();
  bio.error = 0;
}

StepResult Core::Read(void* data, std::size_t size) {
  StepResult r;
  if (deferred_read_error) {
    r.ec = std::exchange(deferred_read_error, {});
    return r;
  }
  if (size == 0) return r;
  auto* p = static_cast<unsigned char*>(data);
  read_blocked = false;
  for (;;) {
    ClearErrors();
    std::size_t n = 0;
    const int ok = SSL_read_ex(ssl, p + r.bytes, static_cast<std::size_t>(Clamp(size - r.bytes)), &n);
    if (ok == 1) {
      r.bytes += n;
      if (r.bytes == size) return r;
      continue;
    }
    StepResult f = Failed(ssl, 0, bio);
    if (f.want == Want::read) read_blocked = true;
    if (f.ec == boost::asio::error::eof && close_wait) close_wait->cancel();  // a close waits for this
    if (r.bytes == 0) return f;
    // The bytes first; an error comes with the next read.
    if (f.ec) deferred_read_error = f.ec;
    return r;
  }
}

StepResult Core::Write(const void* data, std::size_t size) {
  StepResult r;
  const auto* p = static_cast<const unsigned char*>(data);
  while (r.bytes < size) {
    ClearErrors();
    std::size_t n = 0;
    const int ok = SSL_write_ex(ssl, p + r.bytes, static_cast<std::size_t>(Clamp(size - r.bytes)), &n);
    if (ok == 1) {
      r.bytes += n;
      continue;
    }
    StepResult f = Failed(ssl, 0, bio);
    if (r.bytes == 0) return f;
    if (f.want == Want::nothing) return f;  // an error, with bytes already gone: report the error
    return r;
  }
  return r;
}

StepResult Core::Handshake() {
  ClearErrors();
  const int ret = SSL_do_handshake(ssl);
  if (ret == 1) {
    // Read-ahead may hold the peer's first records already.
    read_blocked = false;
    return StepResult{};
  }
  StepResult f = Failed(ssl, ret, bio);
  if (f.want == Want::read) read_blocked = true;
  return f;
}

StepResult Core::SendClose() {
  ClearErrors();
  // Called only until the alert is out: a further call would read, and drop
  // application data that the peer sends before its own alert.
  const int ret = SSL_shutdown(ssl);
  if (ret >= 0) return StepResult{};
  StepResult f = Failed(ssl, ret, bio);
  if (f.want == Want::read) f.want = Want::nothing;  // sent; the reads take the peer's alert
  return f;
}

boost::asio::steady_timer& Core::CloseWait() {
  if (!close_wait) {
    close_wait.emplace(socket.get_executor());
    close_wait->expires_at(boost::asio::steady_timer::time_point::max());
  }
  return *close_wait;
}

bool Core::PeerClosed() const { return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0; }

}  // namespace tls_detail

tls_tcp_stream::tls_tcp_stream(next_layer_type socket, SSL* ssl) {
  try {
    core_ = std::make_unique<tls_detail::Core>(std::move(socket), ssl);
  } catch (const std::bad_alloc&) {
    SSL_free(ssl);  // the core was never made; it frees `ssl` itself on its own failures
    throw;
  }
}

tls_tcp_stream::tls_tcp_stream(next_layer_type socket, boost::asio::ssl::context& context)
    : tls_tcp_stream(std::move(socket), [&] {
        SSL* ssl = SSL_new(context.native_handle());
        if (!ssl) throw tls_detail::OpenSslFailure("SSL_new");
        return ssl;
      }()) {}

tls_tcp_stream::tls_tcp_stream(tls_tcp_stream&&) noexcept = default;
tls_tcp_stream& tls_tcp_stream::operator=(tls_tcp_stream&&) noexcept = default;
tls_tcp_stream::~tls_tcp_stream() = default;

}  // namespace adaptio::s2s
