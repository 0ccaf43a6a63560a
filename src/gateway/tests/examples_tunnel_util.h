#pragma once
// The tunnel examples as a user runs them: examples/tunnel-x.toml and
// examples/tunnel-y.toml (or their DTLS variants) started as two daemons on
// loopback. The files are used as they stand, with the logging file beside
// them; only their three ports are moved to free ones, and the DTLS keys are
// made with the README's openssl recipe under the names the files give.
// Needs QUIBIO_EXAMPLES_DIR. Every wait is bounded.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quib_tunnel_test_util.h"

namespace tunnel_test {

inline std::string ReadExample(const std::string& name) {
  std::ifstream in(std::string(QUIBIO_EXAMPLES_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the one line `port = <from>` of `text`; fails the test when the
// example no longer has exactly one, so a change of its ports shows here.
inline void MovePort(std::string& text, const std::string& file, int from, std::uint16_t to) {
  const std::string line = fmt::format("\nport = {}\n", from);
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << file << " has no line \"port = " << from << "\"";
  ASSERT_EQ(text.find(line, at + 1), std::string::npos) << file << " has two lines \"port = " << from << "\"";
  text.replace(at, line.size(), fmt::format("\nport = {}\n", to));
}

// The ports the examples use: X's TCP lane, Y's quib lane, the server.
constexpr int kExampleXPort = 18090, kExampleYPort = 18091, kExampleServerPort = 18000;

// The README's recipe for the DTLS examples' keys (a CA, Y's certificate
// naming 127.0.0.1, X's), run once per test program: file name -> content.
inline const std::map<std::string, std::string>& DtlsKeys() {
  static const std::map<std::string, std::string> keys = [] {
    quibio::test::TempDir dir;
    const auto r = quibio::test::RunProgram(
        {"/bin/bash", "-ec",
         "cd \"$1\"\n"
         "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
         "openssl req -x509 $ec -days 825 -subj /CN=tunnel-ca -keyout ca.key -out ca.pem\n"
         "openssl req $ec -subj /CN=gateway-y -keyout y.key -out y.csr\n"
         "printf 'subjectAltName=IP:127.0.0.1\\n' > y.ext\n"
         "openssl x509 -req -in y.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile y.ext -out "
         "y.pem\n"
         "openssl req $ec -subj /CN=gateway-x -keyout x.key -out x.csr\n"
         "openssl x509 -req -in x.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -out x.pem\n",
         "keys", dir.path().string()},
        60s);
    std::map<std::string, std::string> files;
    if (r.status != 0) {
      ADD_FAILURE() << "openssl recipe failed:\n" << r.err;
      return files;
    }
    for (const char* name : {"ca.pem", "x.pem", "x.key", "y.pem", "y.key"})
      files[name] = quibio::test::ReadFile(dir.path() / name);
    return files;
  }();
  return keys;
}

// The two example daemons, Y forwarding to `server_port` on loopback.
struct ExamplePair {
  std::uint16_t x_port = 0;      // X's TCP lane, where clients connect
  std::unique_ptr<Daemon> y, x;  // X stops first
  std::string Output() const { return "--- X:\n" + x->Output() + "\n--- Y:\n" + y->Output(); }
};

// Starts Y, then X, from the plain or the DTLS example files, each ready
// when this returns.
inline void StartExamplePair(bool dtls, std::uint16_t server_port, ExamplePair& pair) {
  pair.x_port = FreePort();
  const std::uint16_t y_port = FreePort();
  const std::string x_file = dtls ? "tunnel-x-dtls.toml" : "tunnel-x.toml";
  const std::string y_file = dtls ? "tunnel-y-dtls.toml" : "tunnel-y.toml";
  std::string x_toml = ReadExample(x_file), y_toml = ReadExample(y_file);
  ASSERT_NO_FATAL_FAILURE(MovePort(x_toml, x_file, kExampleXPort, pair.x_port));
  ASSERT_NO_FATAL_FAILURE(MovePort(x_toml, x_file, kExampleYPort, y_port));
  ASSERT_NO_FATAL_FAILURE(MovePort(y_toml, y_file, kExampleYPort, y_port));
  ASSERT_NO_FATAL_FAILURE(MovePort(y_toml, y_file, kExampleServerPort, server_port));

  std::map<std::string, std::string> x_files{{"logging.toml", ReadExample("logging.toml")}};
  std::map<std::string, std::string> y_files = x_files;
  if (dtls) {
    const auto& keys = DtlsKeys();
    ASSERT_EQ(keys.size(), 5u);
    for (const char* name : {"ca.pem", "x.pem", "x.key"})
      x_files[std::string("certs/") + name] = keys.at(name);
    for (const char* name : {"ca.pem", "y.pem", "y.key"})
      y_files[std::string("certs/") + name] = keys.at(name);
  }
  pair.y = std::make_unique<Daemon>(y_toml, y_files);
  ASSERT_TRUE(pair.y->Ready()) << pair.y->Output();
  pair.x = std::make_unique<Daemon>(x_toml, x_files);
  ASSERT_TRUE(pair.x->Ready()) << pair.x->Output();
}

}  // namespace tunnel_test
