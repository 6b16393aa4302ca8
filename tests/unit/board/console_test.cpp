/*
 * Exercises the console library in three groups: splitting a line into Argc and Argv, key input
 * through the ROM's queue, and text output to the console or a serial transmitter. The splitting
 * tests need no board; the others take a powered-up ROM from BoardTest and run on its virtual
 * clock. The delimiter set and bLfMode are globals, so tests that change them also put them back.
 */
#include "board/console.h"

#include <string>
#include <vector>

#include "tests/unit/board/fixture.h"

namespace {

using boardtest::BoardTest;
using vb::kMs;

std::vector<std::string> args() { return std::vector<std::string>(Argv, Argv + Argc); }

TEST(CmdToArg, SplitsAtTheDelimiters) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  std::string sixty;
  std::vector<std::string> fifty;
  // Sixty one-letter words go in but only the first 50 are expected, which pins the limit on
  // arguments.
  for (int i = 0; i < 60; ++i) {
    sixty += std::string(1, char('a' + i % 26)) + " ";
    if (i < 50) fifty.push_back(std::string(1, char('a' + i % 26)));
  }
  const Case cases[] = {
      {"  /P10000,,/M1\r", {"/P10000", "/M1"}},
      {sixty, fifty},
      {"", {}},
      {" ,\t\r ", {}},
      {"a\nb\tc", {"a\nb", "c"}},  // LF is no delimiter
      {"load A talm.ini", {"load", "A", "talm.ini"}},
  };
  for (const Case& c : cases) {
    // The parser takes a writable buffer, so it gets a copy and c.line stays whole for the failure
    // message.
    std::string line = c.line;
    EXPECT_EQ(CmdToArg(line.data()), int(c.want.size())) << c.line;
    EXPECT_EQ(args(), c.want) << c.line;
  }
}

TEST(CmdToArg, UsesTheDelimiterSetUntilReset) {
  ResetDelimiter();
  static const char colon[] = ":";
  SetDelimiter(colon);
  SetDelimiter(nullptr);  // changes nothing
  std::string line = "a:b c::d";
  EXPECT_EQ(CmdToArg(line.data()), 3);
  // With only the colon set, the space stays inside "b c", and the double colon makes no empty
  // argument.
  EXPECT_EQ(args(), (std::vector<std::string>{"a", "b c", "d"}));
  ResetDelimiter();
  line = "a:b c";
  // Back on the default set the colon is ordinary text, so the arguments are "a:b" and "c". The
  // reset also keeps the colon from reaching later tests.
  EXPECT_EQ(CmdToArg(line.data()), 2);
}

TEST(CsvStrToArg, SplitsAtCommasAndCutsTheLastFieldAtCr) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // Sixty commas would give sixty empty fields; the count stops at 50.
  std::string commas(60, ',');
  const Case cases[] = {
      {"a,,b,\r\n", {"a", "", "b"}},  // the empty last field is not counted
      {"x\r\n", {"x"}},
      {"", {}},
      {"\r\n", {}},
      {"a,b", {"a", "b"}},
      {",", {""}},
      {"a,b\rc,d", {"a", "b\rc", "d"}},  // only the last field is cut at CR
      {"1,2\r3", {"1", "2"}},
      {commas, std::vector<std::string>(50, "")},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(CsvStrToArg(line.data()), int(c.want.size())) << c.line;
    EXPECT_EQ(args(), c.want) << c.line;
  }
  EXPECT_EQ(CsvStrToArg(nullptr), 0);
  // A null line also clears the count left by the last case.
  EXPECT_EQ(Argc, 0);
}

TEST(AsciiToHex, GivesDigitValuesAndZeroOtherwise) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'F', 15}, {'g', 0}, {' ', 0}};
  for (auto [c, v] : cases) EXPECT_EQ(ascii_to_hex(c), v) << c;
}

TEST_F(BoardTest, KbhitNeverGivesZeroForAWaitingKey) {
  EXPECT_EQ(Kbhit(), 0);
  // A key word with a low byte of 0 is reported one lower, 0x4800 as 0x47FF, while Getch still
  // returns the true word.
  struct Case {
    uint16_t key, kbhit;
  } const cases[] = {{0x4800, 0x47FF}, {0x1E61, 0x1E61}, {0x0100, 0x00FF}};
  for (auto& c : cases) {
    ASSERT_TRUE(rom.push_key(c.key));
    EXPECT_EQ(Kbhit(), c.kbhit);
    EXPECT_EQ(Kbhit(), c.kbhit);  // a test takes nothing
    EXPECT_EQ(Getch(), c.key);
    EXPECT_EQ(Kbhit(), 0);
  }
}

TEST_F(BoardTest, GetchWaitsOnTheBoardClockForAKey) {
  // The key arrives from a board event, so Getch has to let virtual time pass or it would never
  // see one.
  board.schedule_in(5 * kMs, [this] { rom.push_key('k'); });
  vb::Time start = board.now();
  EXPECT_EQ(Getch(), 'k');
  EXPECT_GE(board.now() - start, 5 * kMs);
  EXPECT_LE(board.now() - start, 6 * kMs);
  EXPECT_GE(rom.ticks(), 5u);  // ticks went on during the wait
}

void print_dot() {
  static int n = 0;
  // Prints on the third call only. The counter is static and is not reset between tests.
  if (n++ == 2) Putch('.');
}

TEST_F(BoardTest, ATickHookMayUseTheConsoleDuringAKeyWait) {
  ASSERT_EQ(TimerOpen(), 0);
  InstallUserTimer(print_dot);
  board.schedule_in(5 * kMs, [this] { rom.push_key(0x2E63); });
  REGS r{};
  r.h.ah = 0x00;
  r.x.bx = 0x1234;  // the waiting call's registers are its own
  // The hook's Putch runs while this call is still waiting, so the check of bx below shows that
  // the nested output did not disturb it.
  EXPECT_EQ(int86(0x16, &r, &r), 0x2E63);
  EXPECT_EQ(r.x.bx, 0x1234);
  EXPECT_EQ(console_out(), ".");
  TimerClose();
}

TEST_F(BoardTest, PushedBackKeysQueueInOrderUpToTheQueueSize) {
  for (char c : std::string("run")) EXPECT_EQ(UngetchI(uint8_t(c)), 0);
  EXPECT_EQ(Getch(), 'r');
  EXPECT_EQ(Getch(), 'u');
  EXPECT_EQ(Getch(), 'n');
  // The three reads above emptied the queue, so this count is its full capacity.
  size_t taken = 0;
  while (UngetchI('x') == 0) ++taken;
  EXPECT_GE(taken, 128u);
  EXPECT_EQ(taken, vb::Rom::kKeyQueueSize);
  EXPECT_EQ(UngetchI('y'), 1);  // full
}

int push_command_and_end(int, char**) {
  for (char c : std::string("gw-pab5 /P9000\r")) UngetchI(uint8_t(c));
  for (char c : std::string("ab")) UngetchI(uint8_t(c));
  // Ends the program from inside with code 3, leaving the queued keys behind.
  rom_exit(3);
}

int read_two_keys(int, char** argv) {
  // The declarators are evaluated left to right, so a gets the first key.
  uint16_t a = Getch(), b = Getch();
  return a == 'a' && b == 'b' && std::string(argv[0]) == "second" ? 0 : 1;
}

TEST_F(BoardTest, ThePushBackQueueSurvivesTheProgramsEnd) {
  EXPECT_EQ(rom.run_program(push_command_and_end, {"first"}), 3);
  // Taking the command line removes the keys up to the CR, leaving "ab" for the second program to
  // read.
  EXPECT_EQ(rom.take_command_line(), std::optional<std::string>("gw-pab5 /P9000"));
  EXPECT_EQ(rom.take_command_line(), std::nullopt);  // "ab" has no CR
  EXPECT_EQ(rom.run_program(read_two_keys, {"second"}), 0);
}

TEST_F(BoardTest, ConsoleOutputGoesThroughInterrupt29) {
  Putch('a');
  Puts("b\nc");
  bLfMode = 1;
  Print("%d\n", 42);
  bLfMode = 0;
  Print("x\n");
  // Only the Print made with bLfMode at 1 turns LF into CR LF; Puts and the later Print send LF
  // alone.
  EXPECT_EQ(console_out(), "ab\nc42\r\nx\n");
  console_out().clear();
  EXPECT_EQ(DummyPrint("%s", "quiet"), 5);
  EXPECT_EQ(console_out(), "");
}

TEST_F(BoardTest, FormattedTextIsCutAt255Characters) {
  std::string long_text(400, 'z');
  EXPECT_EQ(Print("%s!", long_text.c_str()), 255);
  EXPECT_EQ(console_out(), std::string(255, 'z'));
  EXPECT_EQ(DummyPrint("%s%s", long_text.c_str(), long_text.c_str()), 255);
  // A short text after the cut ones shows that the limit leaves nothing behind.
  EXPECT_EQ(Print("%d", 7), 1);
}

// The COM1 transmitter as DPUTCH sees it: ready after a few status reads.
class Com1Transmitter : public vb::IoDevice {
 public:
  explicit Com1Transmitter(vb::Board& board) {
    board.map_io(0xFF82, 0xFF82, this);
    board.map_io(0xFF84, 0xFF84, this);
  }
  // Ready on every third read, so a sender that polls before each character makes three reads for
  // it: 25 characters, 75 reads.
  uint16_t io_read(uint16_t) override { return ++reads % 3 == 0 ? 0x0040 : 0x0000; }
  void io_write(uint16_t, uint16_t v) override { sent += char(v); }
  std::string sent;
  int reads = 0;
};

TEST_F(BoardTest, DebugPrinterWaitsForTheTransmitterAndIsBounded) {
  Com1Transmitter com1(board);
  EXPECT_EQ(_dPrint("Ninit() failed! errno=%d\n", -5), 25);
  EXPECT_EQ(com1.sent, "Ninit() failed! errno=-5\n");  // no CR added
  EXPECT_EQ(com1.reads, 25 * 3);
  com1.sent.clear();
  std::string long_text(300, 'q');
  EXPECT_EQ(_dPrint("%s", long_text.c_str()), 255);
  EXPECT_EQ(com1.sent, std::string(255, 'q'));
  // The device is a local that dies before the board, so its ports must be unmapped first.
  board.unmap_io(&com1);
}

}  // namespace
