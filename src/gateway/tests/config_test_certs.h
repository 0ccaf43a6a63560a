#pragma once
// Test PKI made with the openssl command at run time: a CA, a server
// certificate for localhost/127.0.0.1 and a client certificate, each key in
// its own PEM file, plus a file holding a chain and its key together.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace quibio::gateway::test {

class TestPki {
 public:
  // `san`: the server certificate's names (addresses of a test network
  // beside loopback).
  explicit TestPki(const std::string& tag, const std::string& san = "DNS:localhost,IP:127.0.0.1")
      : dir_(std::filesystem::temp_directory_path() /
             ("quibio-pki-" + tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(dir_ / "server.ext") << "subjectAltName=" << san << "\n";
    Run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -subj /CN=quibio-test-ca -days 2");
    for (const std::string name : {"server", "client"}) {
      Run("openssl req " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
          ".csr -subj /CN=" + (name == "server" ? "localhost" : "client"));
      Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem" +
          (name == "server" ? " -extfile " + d + "/server.ext" : ""));
    }
    std::ofstream combined(dir_ / "server-with-key.pem");
    combined << std::ifstream(dir_ / "server.pem").rdbuf() << std::ifstream(dir_ / "server.key").rdbuf();
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string Path(const std::string& file) const { return (dir_ / file).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("test PKI command failed: " + command);
    }
  }

  std::filesystem::path dir_;
};

}  // namespace quibio::gateway::test
