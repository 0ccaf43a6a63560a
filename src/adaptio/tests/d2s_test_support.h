#pragma once
// Shared fixture pieces of the datagram adapter tests: hex byte strings, a
// captured "d2s" logger, and running an io_context until a condition holds
// or a deadline passes.
#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace d2s_test {

using Bytes = std::vector<std::byte>;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::byte>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline Bytes Filled(std::size_t n, unsigned char value) { return Bytes(n, static_cast<std::byte>(value)); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame: big-endian length, then the payload.
inline Bytes Frame(const Bytes& payload) {
  Bytes out{static_cast<std::byte>(payload.size() >> 8), static_cast<std::byte>(payload.size() & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Replaces the registered "d2s" logger with one that keeps its lines as
// "<level> <message>". Sockets made afterwards log into it.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    spdlog::drop("d2s");
    auto logger = std::make_shared<spdlog::logger>("d2s", sink_);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop("d2s"); }

  std::vector<std::string> Lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return lines;
  }

  bool Has(const std::string& line) const {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }

  std::size_t CountPrefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Compares datagram lists without printing every byte of large payloads.
inline ::testing::AssertionResult SameDatagrams(const std::vector<Bytes>& expected, const std::vector<Bytes>& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "expected " << expected.size() << " datagrams, got " << actual.size();
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] != actual[i]) {
      failure << "; first difference at datagram " << i << " (" << expected[i].size() << " bytes expected, "
              << actual[i].size() << " received)";
      break;
    }
  }
  return failure;
}

template <class Done>
bool RunUntil(boost::asio::io_context& io, Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace d2s_test
