// golden.h - test helpers: run the independent Python encoders kept beside
// the tests (golden_tlv.py, golden_pkt.py) and return their bytes.
#ifndef SDK_TESTS_GOLDEN_H
#define SDK_TESTS_GOLDEN_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sdktest {

inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Output of a Python script with the arguments; empty on failure.
inline std::string run_script(const std::string& script, const std::string& args) {
  std::string cmd = "python3 " + script + " " + args;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// "name hex" lines into a map.
inline std::map<std::string, std::vector<uint8_t>> cases_from(const std::string& text) {
  std::map<std::string, std::vector<uint8_t>> m;
  std::istringstream in(text);
  std::string name, hex;
  while (in >> name >> hex) m[name] = from_hex(hex);
  return m;
}

#ifdef SDK_GOLDEN_PKT
// Packet layouts from golden_pkt.py, by case name.
inline std::map<std::string, std::vector<uint8_t>> pkt_cases() {
  return cases_from(run_script(SDK_GOLDEN_PKT, "cases"));
}
#endif

#ifdef SDK_GOLDEN_SCRIPT
// Output of golden_tlv.py with the arguments; empty on failure.
inline std::string run_golden(const std::string& args) { return run_script(SDK_GOLDEN_SCRIPT, args); }

inline std::map<std::string, std::vector<uint8_t>> golden_cases() { return cases_from(run_golden("cases")); }

// Proposal and offer of one negotiation, from one run of the encoder.
inline std::pair<std::vector<uint8_t>, std::vector<uint8_t>> golden_pair(const std::string& json) {
  std::istringstream in(run_golden("pair " + shell_quote(json)));
  std::string p, o;
  in >> p >> o;
  return {from_hex(p), from_hex(o)};
}
#endif

}  // namespace sdktest

#endif
