// The runner's choice of the program that the system runs after the
// firmware has ended: only this project's images, as an argument list.
#include "images/runner.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(QueuedProgram, StartsOnlyTheProjectsImagesWithAnArgumentList) {
  // These arguments of the running image go between the new image's name and "--"; the words of
  // the queued line follow "--".
  const Args board = {"--state", "/tmp/s", "--port-offset", "100"};
  struct Case {
    const char* line;
    Args want;
  } const cases[] = {
      {"gw-pab5 /P9000 /M1", {"gw-pab5", "--state", "/tmp/s", "--port-offset", "100", "--", "/P9000", "/M1"}},
      {"A:\\GW-RMIO.EXE", {"gw-rmio", "--state", "/tmp/s", "--port-offset", "100", "--"}},
      {"  gw-test   /x  ", {"gw-test", "--state", "/tmp/s", "--port-offset", "100", "--", "/x"}},
      {"gw-pab4 $(reboot) ;ls", {"gw-pab4", "--state", "/tmp/s", "--port-offset", "100", "--", "$(reboot)", ";ls"}},
      {"sh -c reboot", {}},
      {"gw-pab4;reboot", {}},
      {"gw-pab10", {}},
      {"talm.exe", {}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(vb::queued_program(c.line, board), c.want) << c.line;
}

// "B:GW-PAB9.exe" loses the drive and the extension and becomes lower case. An empty result means
// no known image, as for ".com" endings.
TEST(QueuedProgram, ImageNamesIgnoreDrivePathCaseAndExtension) {
  EXPECT_EQ(vb::image_named("gw-tcp-master3"), "gw-tcp-master3");
  EXPECT_EQ(vb::image_named("B:GW-PAB9.exe"), "gw-pab9");
  EXPECT_EQ(vb::image_named("/usr/bin/gw-rtu-slave2"), "gw-rtu-slave2");
  EXPECT_EQ(vb::image_named("gw-pab4.com"), "");
  EXPECT_EQ(vb::image_named(".exe"), "");
}

}  // namespace
