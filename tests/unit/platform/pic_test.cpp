// The interrupt controller model: priorities, masks, in-service and nesting,
// specific and non-specific end of interrupt, edge and level inputs.
#include "platform/devices/pic.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/board.h"
#include "platform/cpu.h"
#include "platform/rom_board.h"

namespace {

struct PicTest : ::testing::Test {
  vb::Board board;
  vb::Rom rom{board};
  void SetUp() override {
    rom.power_up();
    log.clear();
    nested_raise = nullptr;
  }
  static std::string log;
  static void (*nested_raise)();
};
std::string PicTest::log;
void (*PicTest::nested_raise)();

vb::Pic& pic() { return vb::Board::get().pic(); }

// INT0 (priority 5) enables interrupts and lets the test raise another
// source inside it; it ends with a specific EOI.
void int0_isr() {
  PicTest::log += "<0";
  enable();
  if (PicTest::nested_raise) PicTest::nested_raise();
  disable();
  outpw(0xFF22, 0x000C);
  PicTest::log += "0>";
}
void int1_isr() {
  PicTest::log += "<1";
  outpw(0xFF22, 0x8000);  // non-specific
  PicTest::log += "1>";
}
void int3_isr() {
  PicTest::log += "<3";
  outpw(0xFF22, 0x000F);
  PicTest::log += "3>";
}
void no_eoi_isr() { PicTest::log += "n"; }

void install() {
  setvect(0x0C, int0_isr);
  setvect(0x0D, int1_isr);
  setvect(0x0F, int3_isr);
  outpw(0xFF38, 0x0005);  // INT0 priority 5
  outpw(0xFF3A, 0x0002);  // INT1 priority 2
  outpw(0xFF3E, 0x0006);  // INT3 priority 6
}

void edge(vb::Irq src) {
  pic().set_line(src, true);
  pic().set_line(src, false);
}

TEST_F(PicTest, AHigherPrioritySourceNestsAndALowerOneWaits) {
  install();
  nested_raise = [] {
    edge(vb::Irq::Int3);  // lower priority: waits for INT0's end
    inp(0x80);
    EXPECT_EQ(log, "<0");
    edge(vb::Irq::Int1);  // higher: taken at the next platform call
    inp(0x80);
    EXPECT_EQ(log, "<0<11>");
    EXPECT_EQ(inpw(0xFF2C), 1u << 3);  // only INT0 in service again
  };
  edge(vb::Irq::Int0);
  inp(0x80);
  EXPECT_EQ(log, "<0<11>0><33>");
  EXPECT_EQ(inpw(0xFF2C), 0);
}

TEST_F(PicTest, NonSpecificEoiEndsTheHighestPriorityInService) {
  disable();
  outpw(0xFF2C, (1u << 3) | (1u << 4));  // INT0 (5) and INT1 (2) in service
  outpw(0xFF38, 0x0005);
  outpw(0xFF3A, 0x0002);
  outpw(0xFF22, 0x8000);
  EXPECT_EQ(inpw(0xFF2C), 1u << 3);
  outpw(0xFF22, 0x000C);  // specific
  EXPECT_EQ(inpw(0xFF2C), 0);
  enable();
}

TEST_F(PicTest, AHandlerWithoutEoiBlocksItsSourceUntilTheEoi) {
  setvect(0x0C, no_eoi_isr);
  outpw(0xFF38, 0x0005);
  edge(vb::Irq::Int0);
  inp(0x80);
  edge(vb::Irq::Int0);
  inp(0x80);
  EXPECT_EQ(log, "n");
  outpw(0xFF22, 0x000C);
  EXPECT_EQ(log, "nn");
}

TEST_F(PicTest, MasksAndThePriorityMaskHoldRequests) {
  install();
  struct Case {
    const char* what;
    uint16_t port, value;  // the mask that holds INT0
  } const cases[] = {
      {"control register mask bit", 0xFF38, 0x000D},
      {"mask register", 0xFF28, 1u << 3},
      {"priority mask", 0xFF2A, 0x0004},
  };
  for (auto& c : cases) {
    log.clear();
    outpw(c.port, c.value);
    edge(vb::Irq::Int0);
    inp(0x80);
    EXPECT_EQ(log, "") << c.what;
    EXPECT_NE(inpw(0xFF2E) & (1u << 3), 0) << c.what;  // requested
    // Lift the mask: the latched edge is taken once.
    outpw(0xFF38, 0x0005);
    outpw(0xFF28, 0x0000);
    outpw(0xFF2A, 0x0007);
    EXPECT_EQ(log, "<00>") << c.what;
  }
  outpw(0xFF28, 0xFFFF);  // every source masked
  EXPECT_EQ(inpw(0xFF32) & 0x0008, 0x0008);
  EXPECT_EQ(inpw(0xFF44) & 0x0008, 0x0008);
}

TEST_F(PicTest, LevelInputsFollowTheLineEdgeInputsLatch) {
  install();
  outpw(0xFF28, 1u << 3);  // INT0 masked
  outpw(0xFF38, 0x0015);   // level
  pic().set_line(vb::Irq::Int0, true);
  pic().set_line(vb::Irq::Int0, false);  // gone before it was unmasked
  outpw(0xFF28, 0);
  EXPECT_EQ(log, "");
  outpw(0xFF28, 1u << 3);
  outpw(0xFF38, 0x0005);  // edge
  edge(vb::Irq::Int0);
  edge(vb::Irq::Int0);  // a second edge while one is latched is lost
  outpw(0xFF28, 0);
  EXPECT_EQ(log, "<00>");
}

TEST_F(PicTest, PollRegisterAcknowledges) {
  install();
  disable();
  edge(vb::Irq::Int1);
  EXPECT_EQ(inpw(0xFF26), 0x8000 | 0x0D);  // poll status: no acknowledge
  EXPECT_EQ(inpw(0xFF24), 0x8000 | 0x0D);  // poll: goes in service
  EXPECT_EQ(inpw(0xFF2C), 1u << 4);
  EXPECT_EQ(inpw(0xFF24), 0);
  outpw(0xFF22, 0x000D);
  enable();
  EXPECT_EQ(log, "");
}

int g_timer2_isr;
void timer2_counter() {
  ++g_timer2_isr;
  outpw(0xFF22, 0x0008);  // the timers' EOI
}

TEST_F(PicTest, Timer2RaisesType13EveryMillisecondAndLosesTicksWhileMasked) {
  g_timer2_isr = 0;
  setvect(0x13, timer2_counter);
  board.run_until(board.now() + 10 * vb::kMs);
  EXPECT_EQ(g_timer2_isr, 10);
  disable();
  board.run_until(board.now() + 5 * vb::kMs);
  enable();  // five ticks came, one request was latched
  EXPECT_EQ(g_timer2_isr, 11);
  board.run_until(board.now() + 3 * vb::kMs);
  EXPECT_EQ(g_timer2_isr, 14);
}

}  // namespace
