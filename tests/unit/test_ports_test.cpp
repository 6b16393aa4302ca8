// The tests' port leases: outside the ephemeral range, never shared between
// the leases of one process or of two processes.
#include "tests/unit/test_ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

TEST(TestPorts, LeasesStayOutsideTheEphemeralRangeAndApart) {
  int lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    ASSERT_EQ(std::fscanf(f, "%d %d", &lo, &hi), 2);
    std::fclose(f);
  }
  const std::vector<int> ports = {23, 502, 10000, 52520, 54321};
  std::set<int> seen;
  for (int i = 0; i < 5; ++i) {
    int off = testports::Lease(ports);
    ASSERT_GE(off, 0);
    for (int p : ports) {
      int port = off + p;
      EXPECT_TRUE(port >= 1024 && port <= 65535 && (port < lo || port > hi)) << port;
      EXPECT_TRUE(seen.insert(port).second) << "leased twice: " << port;
    }
  }
}

// The end-to-end tests' helper, in a process of its own, sees this
// process's lease and leases another port.
TEST(TestPorts, TheEndToEndHelperCannotTakeALeasedPort) {
  int mine = testports::Port();
  ASSERT_GT(mine, 0);
  EXPECT_FALSE(testports::Take({mine}));  // not twice in this process either
  std::string e2e = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/unit/")) + "/e2e";
  std::string script = "import sys; sys.path.insert(0, '" + e2e +
                       "'); import gwtest; "
                       "other = gwtest.lease((0,)); "
                       "sys.exit(0 if not gwtest._lock(" +
                       std::to_string(mine) + ") and other != " + std::to_string(mine) + " else 1)";
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\"";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
