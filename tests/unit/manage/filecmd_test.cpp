// Command 33 through the command port on the flash model: the text
// sub-commands, the block download with its errors, blocks cut into several
// segments, the CRC check on what the flash holds, and "run".
#include "manage/filecmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "board/board.h"
#include "server/netcmds.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "settings/eepsettings.h"
#include "tests/unit/board/flash_fixture.h"
#include "tests/unit/server/kit_peer.h"

namespace {

// Drives command 33 as a client would: bytes are written to a connection, the command port handles
// them once, and the reply is read back. The helpers build the binary blocks: block 0 carries the
// file header, later ones a number, a length and data. A download is a load command, block 0, then
// data blocks from 1 until the announced size is reached, with the checksum computed here compared
// against what was stored. The download state is global, so SetUp resets it and TearDown releases
// it.
uint16_t Crc(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= uint16_t(c << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// Low byte first: 16 becomes 10 00 in hex. The zero byte is kept because the string is built from
// a list of characters, not from a C string.
std::string Le16(unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// The header's year counts from 1980, so 46 is listed as 2026; minutes and seconds stay zero. A
// name longer than the field is cut.
std::string Block0(const std::string& name, size_t size, uint16_t crc) {
  FxFileHeader h{};
  std::memcpy(h.fname, name.data(), std::min(name.size(), sizeof h.fname));
  h.year = 46;
  h.month = 12;
  h.day = 26;
  h.hour = 10;
  h.size = uint32_t(size);
  h.CRC16 = crc;
  return "33" + Le16(0) + std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

std::string Block(unsigned number, const std::string& data) {
  return "33" + Le16(number) + Le16(unsigned(data.size())) + data;
}

struct FileCommands : ::testing::Test {
  flashtest::FlashBench bench;
  KitPeer client;

  void SetUp() override {
    ASSERT_TRUE(client.open());
    int s = client.kit_socket;
    SocketType[s] = 2;
    TcpPortIdx[s] = 0;
    sst[s].flag = 1;
    EchoMode = 0;
    EndChar = 0;
    SetEndStr();
    // A test that stopped in mid-download would otherwise leave its state to the next one, whose
    // first command would be taken as block data.
    LoadFileSocket = -1;
    LoadFileState = 0;
    QuitTalmer = 0;
    DownloadBlockNo = 0;
  }
  void TearDown() override {
    // Runs after a failed assertion too, so a download still pending on this socket is dropped
    // before the socket is given up.
    TalmLoadFileRelease(client.kit_socket);
    SocketType[client.kit_socket] = 0;
    sst[client.kit_socket].flag = 0;
    client.close();
    QuitTalmer = 0;
  }
  // One received segment, as the command port takes it.
  std::string send(const std::string& bytes) {
    // Nothing runs in the background here: one write, one pass of the command port, one read. An
    // empty result means that this segment produced no answer.
    client.write(bytes);
    DoPort10K(client.kit_socket);
    return client.read();
  }
  void download(const std::string& name, const std::string& data, uint16_t crc, const std::string& last_reply) {
    ASSERT_EQ(send("33load a " + std::to_string(data.size()) + "\r"), "OK\n");
    ASSERT_EQ(send(Block0(name, data.size(), crc)), "OK:block 0,File info\n");
    size_t done = 0;
    unsigned n = 1;
    // The loop body runs at least once because an empty file still needs its block 1, with length
    // 0, to finish. The final verdict comes in the same reply as the last block's OK.
    do {
      std::string part = data.substr(done, kMaxBlockData);
      std::string reply = send(Block(n, part));
      done += part.size();
      std::string ok = "OK:block=" + std::to_string(n) + "," + std::to_string(part.size()) + "\n";
      ASSERT_EQ(reply, done < data.size() ? ok : ok + last_reply) << n;
      ++n;
    } while (done < data.size());
  }
  // Reads the flash through the segment and offset in the file's header, so the test compares what
  // was really stored and not what was sent.
  std::string stored(const char* name) {
    const FxFileHeader* h = GetFileInfoByName_AB(0, name);
    if (!h) return "<none>";
    const char* p = static_cast<const char*>(MK_FP(h->seg, h->off));
    return std::string(p, h->size);
  }
};

TEST_F(FileCommands, DownloadListAndDelete) {
  EXPECT_EQ(send("33fileno\r"), "0 458720\n");
  EXPECT_EQ(send("33fileno b\r"), "0 0\n");
  EXPECT_EQ(send("33DIR b\r"), "There is no disk B on the system\r\n");
  std::string data;
  // 3000 bytes do not fit in one block, so this download also checks the numbering of later
  // blocks.
  for (int i = 0; i < 3000; ++i) data += char('a' + i % 26);
  download("prog.exe", data, Crc(data), "File download OK.\n");
  download("empty", "", 0, "File download OK.\n");
  EXPECT_EQ(stored("prog.exe"), data);
  // A file costs its data plus a 32-byte header: 458720 - 3032 - 32 = 455656, the same figure the
  // listing ends with.
  EXPECT_EQ(send("33fileno\r"), "2 " + std::to_string(458720 - 32 - 3000 - 32) + "\n");
  // The addresses follow from the sizes: 8002:0000 plus 0xBB8 is 80BD:0008, and the next file's
  // data starts 32 bytes later, behind its header, at 80BF:0008.
  EXPECT_EQ(send("33dir\r"),
            "There are 2 file(s) in disk A\r\n"
            "( 0)prog.exe     12/26/2026 10:00:00   3000[00BB8]8002:0000-80BD:0008\r\n"
            "( 1)empty        12/26/2026 10:00:00      0[00000]80BF:0008-80BF:0008\r\n"
            "Free space=455656 bytes\r\n");
  EXPECT_EQ(send("33del\r"), "USE: 33del disk\n");
  EXPECT_EQ(send("33del a\r"), "Delete file(s) in disk A OK.\n");
  EXPECT_EQ(send("33del a\r"), "There is no files in disk A\n");
  EXPECT_EQ(send("33del b\r"), "Error:System without disk B\n");
  EXPECT_EQ(send("33nosuch\r"), "");
  EXPECT_EQ(LoadFileSocket, -1);
}

TEST_F(FileCommands, BlockErrorsEndTheDownload) {
  // An empty block means that block 0 itself must be refused. A full block 0 is 36 bytes, of which
  // the 34 after "33" are counted, so cutting it to 35 leaves one too few. The last case announces
  // 10 bytes in the load command but a huge size in the header, which shows that the header's size
  // is checked as well.
  struct Case {
    const char* what;
    std::string load, block0, block, reply;
  } cases[] = {
      {"short block 0", "33load a 10\r", Block0("f", 10, 0).substr(0, 35), "", "Error:block size must be 34\n"},
      {"block 0 numbered 1", "33load a 10\r", "33" + Le16(1) + Block0("f", 10, 0).substr(4), "",
       "Error:block number must be 0\n"},
      {"second block first", "33load a 10\r", Block0("f", 10, 0), Block(2, "0123456789"), "Error:block=1,10\n"},
      {"more than announced", "33load a 10\r", Block0("f", 10, 0), Block(1, "0123456789X"), "Error:block=1,11\n"},
      {"beyond the limit", "33load a 2000\r", Block0("f", 2000, 0), Block(1, std::string(1457, 'x')),
       "Error:block=1,1457\n"},
      {"file beyond the disk", "33load a 10\r", Block0("f", 999999999, 0), "", "Not enough space\n"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(send(c.load), "OK\n") << c.what;
    std::string reply = send(c.block0);
    if (!c.block.empty()) {
      ASSERT_EQ(reply, "OK:block 0,File info\n") << c.what;
      reply = send(c.block);
    }
    EXPECT_EQ(reply, c.reply) << c.what;
    // Whatever the error, the download must end completely: block count back at 0 and no socket
    // owning it, so the next line is read as a command.
    EXPECT_EQ(DownloadBlockNo, 0) << c.what;
    EXPECT_EQ(LoadFileSocket, -1) << c.what;
    EXPECT_EQ(send("01\r"), "v3.2.25[06/18/2008]") << c.what;  // back to commands
  }
  // Here the load command refuses the size itself, before any block is sent.
  EXPECT_EQ(send("33load a 999999999\r"), "Not enough space\n");
  EXPECT_EQ(send("33load a\r"), "USE: load disk filesize\n");
  EXPECT_EQ(GetFileNo_AB(0), 0);
  download("after", "1456", Crc("1456"), "File download OK.\n");  // aborted bytes are skipped
  EXPECT_EQ(stored("after"), "1456");
}

TEST_F(FileCommands, CrcMismatchHidesTheFile) {
  // Flipping one bit of the right checksum makes sure that it differs.
  download("bad.exe", "some code", uint16_t(Crc("some code") ^ 1), "File download CRC error.\n");
  EXPECT_EQ(GetFileNo_AB(0), 0);
  EXPECT_EQ(stored("bad.exe"), "<none>");
  download("good.exe", "some code", Crc("some code"), "File download OK.\n");
  // The count is 1, not 2: the failed file stays hidden even after another is stored behind it.
  EXPECT_EQ(GetFileNo_AB(0), 1);
}

// However TCP cuts a data block, it runs once it is whole; its bytes never
// run as command lines, and what follows the last block is a command again.
TEST_F(FileCommands, BlocksCutIntoSegmentsAreReassembled) {
  // The data holds a complete command line, "01" and a CR, which would answer with the version if
  // it were run.
  std::string data = "AB\r01\r0123456789";
  ASSERT_EQ(send("33load a " + std::to_string(data.size()) + "\r"), "OK\n");
  ASSERT_EQ(send(Block0("cut", data.size(), Crc(data))), "OK:block 0,File info\n");
  std::string block = Block(1, data);
  // The 22-byte block is cut at its awkward places: inside "33", between the two length bytes, and
  // between "01" and its CR.
  EXPECT_EQ(send(block.substr(0, 1)), "");
  EXPECT_EQ(send(block.substr(1, 4)), "");
  // Releasing a socket that does not own the download must leave the collected bytes alone.
  TalmLoadFileRelease(client.kit_socket + 1);  // another client's connection closes
  EXPECT_EQ(send(block.substr(5, 6)), "");     // "01\r" must not answer the version
  // This segment ends the block and carries a real command behind it, so three answers come back
  // in one read.
  EXPECT_EQ(send(block.substr(11) + "01\r"), "OK:block=1,16\nFile download OK.\nv3.2.25[06/18/2008]");
  EXPECT_EQ(stored("cut"), data);
}

TEST_F(FileCommands, RunQueuesTheCommandLineWhole) {
  vb::Rom& rom = *bench.rom;
  EXPECT_EQ(send("33run\r"), "USE: 33run filename\n");
  EXPECT_EQ(send("33run gw-pab5 /P20000 /2\r\n"), "");
  EXPECT_EQ(QuitTalmer, 1);
  auto line = rom.take_command_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "gw-pab5 /P20000 /2 \n");  // the trailing LF is a word of its own
  rom.keys().clear();
  QuitTalmer = 0;
  // A refused line must not ask the program to quit, or it would end with nothing queued to run.
  EXPECT_EQ(send("33run gw-pab5 " + std::string(300, 'x') + "\r"), "Error:command line too long\n");
  EXPECT_EQ(QuitTalmer, 0);
  EXPECT_TRUE(rom.keys().empty());
}

// A line too long for the queue takes out only its own keys: what was queued
// before it (typed at the console, with its key words) stays, in order.
TEST_F(FileCommands, RunTooLongKeepsTheKeysQueuedBeforeIt) {
  vb::Rom& rom = *bench.rom;
  rom.keys().clear();
  const std::deque<uint16_t> typed = {'d', 'i', 'r', 0x1C0D, 0x3B00};
  rom.keys() = typed;
  EXPECT_EQ(send("33run gw-pab5 " + std::string(300, 'x') + "\r"), "Error:command line too long\n");
  EXPECT_EQ(QuitTalmer, 0);
  EXPECT_EQ(rom.keys(), typed);
  // A queue filled up to the last key: the line's keys that fitted go again.
  rom.keys().clear();
  // With 250 keys waiting there is no room for all of "prog123", so the line fails partway and
  // must be undone.
  for (int i = 0; i < 250; ++i) rom.keys().push_back(uint16_t('a' + i % 26));
  std::deque<uint16_t> before = rom.keys();
  EXPECT_EQ(send("33run prog123\r"), "Error:command line too long\n");
  EXPECT_EQ(rom.keys(), before);
  // A line that fits goes behind them.
  rom.keys() = typed;
  EXPECT_EQ(send("33run prog\r"), "");
  EXPECT_EQ(QuitTalmer, 1);
  QuitTalmer = 0;
  // Five new keys: the four letters of "prog" and one more that ends the line.
  ASSERT_EQ(rom.keys().size(), typed.size() + 5);
  EXPECT_EQ(std::deque<uint16_t>(rom.keys().begin(), rom.keys().begin() + 5), typed);
  rom.keys().clear();
}

}  // namespace
