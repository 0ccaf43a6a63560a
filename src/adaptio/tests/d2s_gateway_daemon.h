// The built daemon for the datagram adapter's black-box tests.
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quibio/test/support.h"

namespace d2s_test {

// The daemon on `toml`; ready once its signal handler is armed, which comes
// after its bridges are started. Stopped with SIGTERM at the end.
class Daemon {
 public:
  Daemon(const quibio::test::TempDir& dir, const std::string& toml)
      : process_(quibio::test::StartGateway(dir, toml)) {
    ready_ = process_->WaitForSignalHandler(SIGTERM, std::chrono::seconds(30));  // only bounds a hang
  }
  ~Daemon() {
    if (process_->Running()) {
      EXPECT_EQ(0, process_->Stop(SIGTERM, std::chrono::seconds(10))) << process_->Stdout();
    }
  }
  bool ready() const { return ready_; }
  quibio::test::Process& process() { return *process_; }

 private:
  std::unique_ptr<quibio::test::Process> process_;
  bool ready_ = false;
};

}  // namespace d2s_test
