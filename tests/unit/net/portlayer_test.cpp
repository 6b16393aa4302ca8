// The stack porting layer: clock, port seed, library identity, interrupt
// installation.
#include "net/portlayer.h"

#include <gtest/gtest.h>

#include "board/timebase.h"
#include "platform/board.h"
#include "platform/devices/pic.h"
#include "tests/unit/board/eeprom_board.h"

namespace {

struct PortLayerTest : EepromBoard {};

TEST_F(PortLayerTest, PortSeedMovesOnByOneAndStaysAbove1023) {
  const uint16_t cases[][2] = {{65535, 1024}, {0, 1024}, {1022, 1024}, {1023, 1024}, {5000, 5001}};
  for (auto [seed, next] : cases) {
    EE_WriteEnable();
    ASSERT_EQ(EE_MultiWrite(kEeBlockIdentity, kEePortBase, 2, &seed), 0);
    basems = 77;
    ASSERT_EQ(Ninitsupp(), 0);
    EXPECT_EQ(portnumber, next) << seed;
    EXPECT_EQ(basems, 0u);
    uint16_t stored = 0;
    ASSERT_EQ(EE_MultiRead(kEeBlockIdentity, kEePortBase, 2, &stored), 0);
    EXPECT_EQ(stored, next) << seed;
  }
}

TEST_F(PortLayerTest, ClockWrapsWithTheTickCounter) {
  *TimeTicks = 0xFFFFFFF0u;
  SetTimeMS(0x20);
  EXPECT_EQ(TimeMS(), 0x10u);
  SetTimeMS(0);
}

TEST_F(PortLayerTest, LibraryIdentity) {
  char date[16];
  std::memset(date, 'x', sizeof date);
  GetTcpipLibDate(date);
  EXPECT_STREQ(date, "Jul 28 2014");
  EXPECT_EQ(date[12], 'x');
  EXPECT_EQ(GetTcpipLibVer(), 0x011E);
  EXPECT_STREQ(GetTcpipLibName(), "netdrv32.LIB");
  EXPECT_EQ(GetMaxSocketNo(), 32);
}

int g_calls, g_netno;
bool g_enabled_inside;
void Handler(int netno) {
  ++g_calls;
  g_netno = netno;
  g_enabled_inside = get_flags() & kCpuFlagIF;
}
// A device that clears its cause on the second call.
void ClearingHandler(int netno) {
  Handler(netno);
  if (g_calls == 2) vb::Board::get().pic().set_line(vb::Irq::Int3, false);
}

TEST_F(PortLayerTest, InstallAndRestoreLeaveVectorAndControlAsTheyWere) {
  isr_t old = getvect(0x0C);
  uint16_t control = inpw(0xFF38);
  IRinstall(0, 3, Handler);
  EXPECT_NE(getvect(0x0C), old);
  EXPECT_EQ(inpw(0xFF38), 0x17);
  IRinstall(0, 3, Handler);  // again, without a restore
  IRrestore(0);
  EXPECT_EQ(getvect(0x0C), old);
  EXPECT_EQ(inpw(0xFF38), control);
}

TEST_F(PortLayerTest, TrampolineCallsTheHandlerThenEndsTheInterrupt) {
  g_calls = 0;
  IRinstall(3, 5, ClearingHandler);  // INT3, level-triggered
  board.pic().set_line(vb::Irq::Int3, true);
  board.run_until(board.now() + vb::kUs);
  // A level input that stays active is taken again after the end of
  // interrupt; the handler is left to enable interrupts itself.
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(g_netno, 5);
  EXPECT_FALSE(g_enabled_inside);
  EXPECT_EQ(inpw(0xFF2C), 0);  // nothing left in service
  IRrestore(3);
}

}  // namespace
