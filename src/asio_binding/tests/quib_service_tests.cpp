// The binding's service: the library's log level from "quibio-c", the log
// sink's level mapping and cut, library lines reaching "quibio-c", and
// socket options set through the binding and read back.
#include "quibio/asio/quibio_socket_service.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "quib_test_util.h"
#include "quibio/asio/library.h"
#include "quibio/asio/quib.h"

namespace quibio::asio {
namespace {

using quibtest::Capture;
using quibtest::CountLines;

// The two scales run in opposite directions: for 0 to 6 the library level is 5 minus the spdlog
// level, so trace (0) gives 5 and off (6) gives -1. The value 7 is accepted as well and gives 5;
// anything outside 0 to 7 throws.
TEST(QuibLogLevels, SpdlogLevelToLibraryLevel) {
  const struct {
    int spdlog_level;
    int library_level;
  } cases[] = {{0, 5}, {1, 4}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {6, -1}, {7, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::LibraryLevelFor(c.spdlog_level), c.library_level) << c.spdlog_level;
  }
  for (int bad : {-1, 8, 100}) {
    EXPECT_THROW(detail::LibraryLevelFor(bad), std::logic_error) << bad;
  }
}

// The reverse mapping never throws: library levels outside 0 to 5, such as 7 and -1, become trace.
TEST(QuibLogLevels, LibraryLevelToSpdlogLevel) {
  const struct {
    int library_level;
    spdlog::level::level_enum level;
  } cases[] = {{0, spdlog::level::critical}, {1, spdlog::level::err},   {2, spdlog::level::warn},
               {3, spdlog::level::info},     {4, spdlog::level::debug}, {5, spdlog::level::trace},
               {7, spdlog::level::trace},    {-1, spdlog::level::trace}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::SpdlogLevelFor(c.library_level), static_cast<int>(c.level)) << c.library_level;
  }
}

// A library call that failed without an error number is still a failure.
TEST(QuibLibraryError, ZeroErrorNumberIsStillAFailure) {
  // An error_code with value 0 means success, so passing the zero on would make the failed call
  // look good to whoever checks it. EIO takes its place; other numbers go through unchanged.
  EXPECT_EQ(detail::LibraryError(0), boost::system::error_code(EIO, boost::system::system_category()));
  EXPECT_EQ(detail::LibraryError(EADDRINUSE),
            boost::system::error_code(EADDRINUSE, boost::system::system_category()));
}

// Calls the sink as the library does.
void Emit(int level, const char* fmt, ...) {
  // The sink takes a va_list, so the variable arguments are wrapped here and released only after
  // the sink has returned.
  va_list ap;
  va_start(ap, fmt);
  detail::quibio_socket_service<quib>::spdlog_sink(level, __FILE__, __LINE__, fmt, ap);
  va_end(ap);
}

TEST(QuibLogSink, LinesReachQuibioCAtMappedLevels) {
  // The capture is shared between tests, so it is emptied first to count only the lines emitted
  // here.
  Capture()->Clear();
  // At the debug level used elsewhere the logger would drop the trace line before it reached the
  // capture.
  spdlog::get("quibio-c")->set_level(spdlog::level::trace);
  Emit(0, "critical %d", 0);
  // Level 7 lies above the library's highest mapped level and must still arrive, as trace.
  Emit(7, "extra trace %s", "seven");
  Emit(2, "warning %u", 2u);
  EXPECT_EQ(CountLines("quibio-c", spdlog::level::critical, "critical 0"), 1u);
  EXPECT_EQ(CountLines("quibio-c", spdlog::level::trace, "extra trace seven"), 1u);
  EXPECT_EQ(CountLines("quibio-c", spdlog::level::warn, "warning 2"), 1u);
  spdlog::get("quibio-c")->set_level(spdlog::level::debug);
}

// Of the 5000 characters the first 4095 are kept and the other 905 are dropped; they do not
// continue on a second line.
TEST(QuibLogSink, LongLinesAreCutTo4095Characters) {
  Capture()->Clear();
  std::string long_text(5000, 'x');
  Emit(1, "%s", long_text.c_str());
  auto lines = Capture()->Lines();
  // ASSERT rather than EXPECT, because the next line indexes the first element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(4095, 'x'));
}

// A caller may log between a failing call and reading its errno, so the sink must leave the number
// as it found it, whatever the logging does inside.
TEST(QuibLogSink, KeepsTheCallersErrno) {
  errno = EDESTADDRREQ;
  Emit(1, "%s", "line");
  EXPECT_EQ(errno, EDESTADDRREQ);
}

// The library's level is taken from "quibio-c" when a service is made.
TEST(QuibService, LibraryLevelFollowsQuibioCAtConstruction) {
  auto logger = spdlog::get("quibio-c");
  Capture();
  const struct {
    spdlog::level::level_enum level;
    int library_level;
  } cases[] = {{spdlog::level::off, -1}, {spdlog::level::info, 3}, {spdlog::level::trace, 5}};
  for (const auto& c : cases) {
    logger->set_level(c.level);
    // Asio keeps one service per io_context, so a fresh context in each round forces a new
    // service, which reads the logger's level again.
    boost::asio::io_context io;
    quib::acceptor acceptor(io);
    acceptor.open(quib::v4());
    EXPECT_EQ(qio_get_log_level(), c.library_level) << static_cast<int>(c.level);
    // Changing the logger later only filters.
    logger->set_level(spdlog::level::debug);
    // Debug would map to library level 4, which no row expects, so a level that followed the
    // logger live would show up here.
    EXPECT_EQ(qio_get_log_level(), c.library_level);
  }
  logger->set_level(spdlog::level::debug);
}

// A library failure: its own log line reaches "quibio-c", the binding throws
// the library's reason.
TEST(QuibService, ListenWithoutBindLogsThroughQuibioCAndThrows) {
  Capture();
  boost::asio::io_context io;
  quib::acceptor acceptor(io);
  acceptor.open(quib::v4());
  // Cleared after open, so the count below covers only what listen logs.
  Capture()->Clear();
  try {
    acceptor.listen(128);
    FAIL() << "listen succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EDESTADDRREQ);
    // The exception text names the operation that failed as well as the reason.
    EXPECT_NE(std::string(e.what()).find("listen"), std::string::npos);
  }
  EXPECT_EQ(CountLines("quibio-c", spdlog::level::err, "must bind before listen"), 1u);
}

TEST(QuibOptions, SetAndReadBack) {
  Capture();
  boost::asio::io_context io;
  // Opened by the constructor, so there is a library socket to take the options.
  quib::socket socket(io, quib::v4());

  socket.set_option(dgram_size(1400));
  dgram_size size;
  socket.get_option(size);
  EXPECT_EQ(size.value(), 1400);

  // Accepted and ignored: the library reports its own buffer size.
  socket.set_option(send_buffer_size(4096));
  send_buffer_size snd;
  socket.get_option(snd);
  // 20 MiB, that is 20971520 bytes, and not the 4096 just requested.
  EXPECT_EQ(snd.value(), 20 * 1024 * 1024);

  socket.set_option(dtls_enabled(1));
  dtls_enabled dtls;
  socket.get_option(dtls);
  EXPECT_EQ(dtls.value(), 1);
}

TEST(QuibOptions, RefusedOptionThrowsSetOptionWithTheLibrarysNumber) {
  Capture();
  boost::asio::io_context io;
  quib::socket socket(io, quib::v4());
  using unknown = boost::asio::detail::socket_option::integer<QIO_SOL_QUIB, 17>;
  try {
    // The throwing overload is used, so the library's refusal arrives as a system_error carrying
    // its error number.
    socket.set_option(unknown(1));
    FAIL() << "set_option succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(EINVAL, boost::system::system_category()));
    EXPECT_NE(std::string(e.what()).find("set_option"), std::string::npos);
  }
}

TEST(QuibOptions, StringOptionFromFileKeepsEveryByte) {
  const std::string path = ::testing::TempDir() + "quib_option_crlf.pem";
  // The CRLF endings are the point of the test: these 42 bytes would shrink to 39 if reading
  // turned each "\r\n" into "\n".
  const std::string content = "-----BEGIN X-----\r\nAAAA\r\n-----END X-----\r\n";
  std::ofstream(path, std::ios::binary) << content;
  auto option = dtls_certificate::from_file(path);
  EXPECT_EQ(option.value(), content);
  // The size is the byte count without a terminator, which is what the library is given as the
  // option's length.
  EXPECT_EQ(option.size(quib::v4()), content.size());
  std::remove(path.c_str());

  const std::string empty_path = ::testing::TempDir() + "quib_option_empty.pem";
  std::ofstream(empty_path, std::ios::binary).flush();
  // An empty file opens normally and gives an empty option; only a file that cannot be opened
  // throws.
  EXPECT_EQ(dtls_ca::from_file(empty_path).size(quib::v4()), 0u);
  std::remove(empty_path.c_str());

  const std::string missing = ::testing::TempDir() + "no-such-file.pem";
  try {
    dtls_key::from_file(missing);
    FAIL() << "from_file succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not properly open file: " + missing);
  }
}

// DTLS material reaches the library before listen, which takes it then: a
// certificate that is no PEM makes listen fail with the library's reason.
TEST(QuibOptions, AcceptorDtlsOptionsAreTakenAtListen) {
  Capture();
  boost::asio::io_context io;
  quib::acceptor acceptor(io);
  acceptor.open(quib::v4());
  acceptor.set_option(reuse_address(true));
  acceptor.set_option(dtls_enabled(1));
  // Setting the option does not check the text, so these calls succeed. They stand outside the try
  // block, where an exception would fail the test instead of passing for the expected one.
  acceptor.set_option(dtls_certificate(std::string("not a certificate")));
  acceptor.set_option(dtls_key(std::string("not a key")));
  acceptor.bind(quibtest::Loopback(0));
  try {
    acceptor.listen(128);
    FAIL() << "listen succeeded with a broken certificate";
  } catch (const boost::system::system_error& e) {
    // The exact code is left open; the test requires only that listen fails and is named in the
    // text.
    EXPECT_TRUE(e.code().failed());
    EXPECT_NE(std::string(e.what()).find("listen"), std::string::npos);
  }
}

TEST(QuibOptions, CipherTextIsPassedAsText) {
  // The value looks like a path on purpose: the constructor must carry it as text, and only
  // from_file opens files.
  dtls_ciphers option(std::string("/etc/hosts"));
  // The string is rebuilt from pointer and length, the way the option is handed over, without
  // relying on a terminator.
  EXPECT_EQ(std::string(static_cast<const char*>(option.data(quib::v4())), option.size(quib::v4())),
            "/etc/hosts");
}

}  // namespace
}  // namespace quibio::asio
