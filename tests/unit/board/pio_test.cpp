/*
 * Checks the pin calls at three levels: the register bits they write, the line levels that devices
 * see, and the interrupt mask held meanwhile. Pins 0 to 15 and 16 to 31 have separate mode,
 * direction and data registers, and a pin's bit is its number modulo 16. Tests that record pin
 * changes first bring the pins to a known level and then clear the record, since the set-up is
 * heard as well. The interrupt test shares two globals with its service routine, which takes no
 * arguments.
 */
#include "board/pio.h"

#include "platform/devices/pic.h"
#include "platform/devices/pio.h"
#include "tests/unit/board/fixture.h"

namespace {

using boardtest::BoardTest;
using boardtest::MaskSpy;

struct PinRegs {
  uint16_t mode_lo, dir_lo, mode_hi, dir_hi, data_lo, data_hi;
  bool operator==(const PinRegs&) const = default;
};
// The values must follow the member order of PinRegs, which is not the order of the addresses: the
// data registers 0xFF74 and 0xFF7A come last.
PinRegs pin_regs() { return {inpw(0xFF70), inpw(0xFF72), inpw(0xFF76), inpw(0xFF78), inpw(0xFF74), inpw(0xFF7A)}; }

TEST_F(BoardTest, SetPioDirSetsTheModeAndDirectionBits) {
  struct Case {
    int pin, mode;
    uint16_t mode_reg, dir_reg, bit;
    bool mode_bit, dir_bit;
  } const cases[] = {
      {20, 0, 0xFF76, 0xFF78, 1u << 4, true, false}, {3, 3, 0xFF70, 0xFF72, 1u << 3, false, false},
      {5, 1, 0xFF70, 0xFF72, 1u << 5, false, true},  {30, 2, 0xFF76, 0xFF78, 1u << 14, true, true},
      {0, 0, 0xFF70, 0xFF72, 1u << 0, true, false},  {31, 3, 0xFF76, 0xFF78, 1u << 15, false, false},
  };
  for (auto& c : cases) {
    // Start from the opposite of what the case sets.
    outpw(c.mode_reg, c.mode_bit ? 0x0000 : 0xFFFF);
    // Exactly one bit may then change in each register. For pin 20 in mode 0 the mode register
    // goes from 0 to 0x0010 and the direction register from 0xFFFF to 0xFFEF.
    outpw(c.dir_reg, c.dir_bit ? 0x0000 : 0xFFFF);
    SetPioDir(c.pin, c.mode);
    EXPECT_EQ(inpw(c.mode_reg), c.mode_bit ? c.bit : uint16_t(~c.bit)) << "pin " << c.pin << " mode " << c.mode;
    EXPECT_EQ(inpw(c.dir_reg), c.dir_bit ? c.bit : uint16_t(~c.bit)) << "pin " << c.pin << " mode " << c.mode;
    EXPECT_EQ(board.pio().mode(c.pin), c.mode);
  }
}

// A pin number cut down to its low bits would go unnoticed by the caller: 32 would change pin 0.
// The snapshot covers all six registers, so a change to any other pin shows too.
TEST_F(BoardTest, OutOfRangePinsAndModesChangeNothing) {
  PinRegs before = pin_regs();
  SetPioDir(40, 0);
  SetPioDir(32, 0);
  SetPioDir(-1, 0);
  SetPioDir(3, 4);
  SetPio(32, 1);
  SetPio(-3, 0);
  TogglePio(33);
  SetPioHighLow(32);
  EXPECT_EQ(pin_regs(), before);
}

// GetPio returns the pin's bit in place, not 0 or 1: pins 9 and 25 both give 0x0200, pin 16 gives
// 0x0001. Callers may only test for zero or non-zero.
TEST_F(BoardTest, GetPioReadsLatchesOfOutputsAndLevelsOfInputs) {
  int device;
  struct Case {
    const char* what;
    int pin, mode;
    int set;     // SetPio level, -1 for none
    int driven;  // a device drives the line: 0, 1, or vb::Pio::kRelease
    bool pull_up;
    uint16_t want;
  } const cases[] = {
      {"output high", 25, 0, 1, vb::Pio::kRelease, true, 0x0200},
      {"output low", 25, 0, 0, vb::Pio::kRelease, true, 0},
      {"input pulled up", 9, 1, -1, vb::Pio::kRelease, true, 0x0200},
      {"input pulled down", 9, 1, -1, vb::Pio::kRelease, false, 0},
      {"input driven low", 9, 2, -1, 0, true, 0},
      {"input driven high", 9, 2, -1, 1, false, 0x0200},
      {"pin 16", 16, 0, 1, vb::Pio::kRelease, true, 0x0001},
  };
  for (auto& c : cases) {
    board.pio().set_pull(c.pin, c.pull_up);
    board.pio().drive(c.pin, &device, c.driven);
    SetPioDir(c.pin, c.mode);
    if (c.set >= 0) SetPio(c.pin, c.set);
    EXPECT_EQ(GetPio(c.pin), c.want) << c.what;
    // Four rows use pin 9, so a level still driven from one row would decide the next.
    board.pio().drive(c.pin, &device, vb::Pio::kRelease);
  }
}

TEST_F(BoardTest, PulsesReachTheDevicesInOrderInsideOneMaskedSection) {
  std::vector<std::pair<int, bool>> seen;
  for (int pin : {4, 25, 26}) board.pio().listen(pin, [&](int p, bool l) { seen.push_back({p, l}); });
  for (int pin : {4, 25, 26}) {
    SetPioDir(pin, 0);
    SetPio(pin, 0);
  }
  // Setting the pins up also reached the listeners; those events are not part of the expected
  // order.
  seen.clear();
  MaskSpy spy(board, &board.pio(), 0xFF70, 0xFF7A);
  SetPioHighLow(25);
  SetPio(4, 1);
  // Pin 4 is already high from the line before, so the low and the high of this pulse are both
  // seen as changes. It ends high, which makes the final toggle a change to low.
  SetPioLowHigh(4);
  ClockHighLow();
  ClockHighLow_1();
  ClockHigh();
  ClockLow();
  TogglePio(4);
  EXPECT_TRUE(spy.all_masked());
  const std::vector<std::pair<int, bool>> want = {
      {25, true},  {25, false}, {4, true},   {4, false}, {4, true},   {26, true},
      {26, false}, {26, true},  {26, false}, {26, true}, {26, false}, {4, false},
  };
  EXPECT_EQ(seen, want);
  board.unmap_io(&spy);
  board.map_io(0xFF70, 0xFF7A, &board.pio());
}

int g_int0_calls;
bool g_taken_inside;
void int0_isr() {
  ++g_int0_calls;
  // Ends the interrupt by its type, the same 0x0C its vector is installed at. Without this the
  // controller would hold back the next request.
  outpw(0xFF22, 0x000C);
}

TEST_F(BoardTest, AnInterruptRaisedDuringAPinChangeIsTakenAfterIt) {
  g_int0_calls = 0;
  setvect(0x0C, int0_isr);
  outpw(0xFF38, 0x0005);  // INT0: edge, unmasked, priority 5
  board.pio().listen(10, [&](int, bool level) {
    // A device answers the pin change with an interrupt request.
    board.pic().set_line(vb::Irq::Int0, level);
    // Runs while SetPio is still at work, so a non-zero count means that the routine got in before
    // the pin change was finished.
    g_taken_inside = g_int0_calls != 0;
  });
  SetPioDir(10, 0);
  SetPio(10, 0);
  // The flag above only tests for non-zero, so the count has to be 0 before the change that
  // matters.
  g_int0_calls = 0;
  SetPio(10, 1);
  EXPECT_FALSE(g_taken_inside);  // not inside the masked section
  EXPECT_EQ(g_int0_calls, 1);    // and not lost
  // Takes the line low so that the next high is a new edge. From here on g_taken_inside says
  // nothing, because the count is already 1.
  SetPio(10, 0);
  disable();
  SetPio(10, 1);  // called with interrupts masked: still pending
  EXPECT_EQ(g_int0_calls, 1);
  enable();
  EXPECT_EQ(g_int0_calls, 2);
}

TEST_F(BoardTest, NamedPinsDriveTheirPins) {
  struct Family {
    int pin;
    void (*dir)(int);
    void (*high)();
    void (*low)();
    uint16_t (*get)();
  } const families[] = {
      {14, SetDio14Dir, SetDio14High, SetDio14Low, GetDio14}, {4, SetDio4Dir, SetDio4High, SetDio4Low, GetDio4},
      {9, SetDio9Dir, SetDio9High, SetDio9Low, GetDio9},      {11, SetTi0Dir, SetTi0High, SetTi0Low, GetTi0},
      {1, SetTo1Dir, SetTo1High, SetTo1Low, GetTo1},
  };
  // Calling through pointers puts each name through the same steps, so a function wired to the
  // wrong pin fails on its mode, bit or level.
  for (auto& f : families) {
    f.dir(0);
    EXPECT_EQ(board.pio().mode(f.pin), 0) << f.pin;
    f.high();
    EXPECT_EQ(f.get(), uint16_t(1u << (f.pin & 15))) << f.pin;
    EXPECT_TRUE(board.pio().level(f.pin));
    f.low();
    EXPECT_EQ(f.get(), 0) << f.pin;
    f.dir(1);
    EXPECT_EQ(board.pio().mode(f.pin), 1) << f.pin;
  }
}

// Pin 24 low selects the RAM, high the flash. The mode is the raw pin bit, 1 << 8 = 0x0100, and
// SetHighRam takes any non-zero value as high, so a saved mode can be handed back unchanged.
TEST_F(BoardTest, HighRamWindowFollowsPio24) {
  EnableHighRam();
  EXPECT_EQ(board.pio().mode(24), 0);
  EXPECT_EQ(GetHighRamMode(), 0);
  DisableHighRam();
  uint16_t mode = GetHighRamMode();
  EXPECT_EQ(mode, 0x0100);
  SetHighRam(0);
  EXPECT_FALSE(board.pio().level(24));
  SetHighRam(mode);
  EXPECT_TRUE(board.pio().level(24));

  int saved = Pio_HighRam;
  // 32 is no valid pin. The mode must then read as 1, the state without RAM in front, although no
  // pin is read. The old number is put back because the variable is global.
  Pio_HighRam = 32;  // a board without the window
  EXPECT_EQ(GetHighRamMode(), 1);
  Pio_HighRam = saved;
}

}  // namespace
