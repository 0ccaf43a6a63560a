// The command-line tool in two processes over loopback: a listener and a
// client reach duplex, and each side logs the probed path MTU and base RTT.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Tool, TwoProcessesReachDuplexAndLogPathMtuAndBaseRtt) {
  char dir[] = "/tmp/qio_tool_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  std::string tool = QIO_TOOL_PATH;

  // The listener prints its port first, then one line per session.
  std::string lcmd = "timeout 20 " + tool + " listen 127.0.0.1:0 --count 1 --hold 200 2>" + d + "/l.err";
  FILE* lp = popen(lcmd.c_str(), "r");
  ASSERT_NE(lp, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof line, lp), nullptr);
  std::string first = line;
  ASSERT_EQ(first.rfind("listening 127.0.0.1:", 0), 0u) << first;
  std::string port = first.substr(first.rfind(':') + 1);
  port.erase(port.find_last_not_of("\r\n") + 1);

  std::string ccmd =
      "timeout 20 " + tool + " connect 127.0.0.1:" + port + " --hold 200 >" + d + "/c.out 2>" + d + "/c.err";
  EXPECT_EQ(system(ccmd.c_str()), 0);
  std::string lout;
  while (fgets(line, sizeof line, lp)) lout += line;
  EXPECT_EQ(pclose(lp), 0);

  std::string cout_ = slurp(d + "/c.out"), cerr_ = slurp(d + "/c.err"), lerr = slurp(d + "/l.err");
  EXPECT_NE(cout_.find("duplex 127.0.0.1:" + port + " out_block=1452 in_block=1452"), std::string::npos)
      << cout_;
  EXPECT_NE(lout.find("duplex 127.0.0.1:"), std::string::npos) << lout;
  EXPECT_NE(lout.find("closed"), std::string::npos);
  for (const std::string* err : {&cerr_, &lerr}) {
    EXPECT_NE(err->find("connini write-ready pmtu=1492B brtt="), std::string::npos) << *err;
    EXPECT_NE(err->find("connini read-ready pmtu=1492B brtt="), std::string::npos) << *err;
  }
  std::string rm = "rm -rf " + d;
  system(rm.c_str());
}

}  // namespace
