// Command-port handlers that do not belong to one serial port.
#include "server/netcmds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/display5.h"
#include "board/eeprom.h"
#include "board/lib.h"
#include "manage/filecmd.h"
#include "net/portlayer.h"
#include "platform/cpu.h"
#include "serial/uart.h"
#include "server/commands.h"
#include "server/comport.h"
#include "server/talm.h"
#include "server/tcpprint.h"
#include "settings/eepsettings.h"
#include "user/userhooks.h"

// One bit for each of 32 flags, all set at start; TalmGetResetStatus clears a bit once it has been
// read.
uint32_t ResetStatusMask = 0xFFFFFFFF;
// Socket that owns the file transfer, or -1 when there is none.
int16_t LoadFileSocket = -1;
// Selects the handler for the next command 33: 1 is file info, 2 data, 3 the check, and anything
// else a new command. Each handler returns the next state, and 0 ends the transfer.
int16_t LoadFileState;
StopWatch swLoadFile;
char* InSktBuf;
int16_t InSktLen;
char UseReturnData[kUseReturnDataSize];

namespace {

// The data block that the file transfer's owner is sending, while it arrives.
constexpr int kBlockFrameHead = 2 + kBlockHeadSize;  // "33", number, length
char BlockBuf[kBlockFrameHead + kMaxBlockData + 1];
// Bytes gathered so far in BlockBuf; 0 means the next byte must begin a block.
int BlockHave;

// Low byte first: 0x00, 0x02 is 512. The casts keep bytes above 0x7F from turning negative. Valid
// only once the head is complete.
int BlockLength() { return uint8_t(BlockBuf[4]) | (uint8_t(BlockBuf[5]) << 8); }

// The bytes of the block being gathered: its head until that is complete,
// then the whole block (a length beyond the limit is refused on its head).
int BlockNeed() {
  if (BlockHave < kBlockFrameHead || BlockLength() > kMaxBlockData) return kBlockFrameHead;
  return kBlockFrameHead + BlockLength();
}

// Includes the two command digits, so up to 80 characters may follow them.
constexpr int kDiagMaxLength = 82;
constexpr int kBlankDigit = 16;

void ReplyText(int s, int number, const char* text) {
  TalmEchoHead(s, number);
  TcpPuts(s, 0, text);
  TalmEchoTail(s);
}

void ReplyAddress(int s, int number, const uint8_t* a) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  ReplyText(s, number, text);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Four groups of three decimal digits, each 0 to 255.
bool ParseAddressGroups(const char* text, uint8_t* out) {
  for (int g = 0; g < 4; ++g) {
    const char* d = text + 3 * g;
    if (!IsDigit(d[0]) || !IsDigit(d[1]) || !IsDigit(d[2])) return false;
    int v = 100 * (d[0] - '0') + 10 * (d[1] - '0') + (d[2] - '0');
    if (v > 255) return false;
    out[g] = uint8_t(v);
  }
  return true;
}

// Commands 08, 12 and 14: "OK..Reconnect" only when the address was stored.
int ModifyAddress(CmdPacket* p, int number, int (*store)(const void*), bool needs_host_byte) {
  uint8_t a[4];
  // 14 is two command digits plus four groups of three.
  bool ok = p->length >= 14 && ParseAddressGroups(p->data + 2, a);
  if (ok && needs_host_byte && a[3] == 0) ok = false;
  // The store functions return 0 on success, and are called only with an address that passed the
  // checks.
  if (ok) ok = store(a) == 0;
  if (ok) {
    ReplyText(p->socket, number, MsgReconnect);
  } else {
    TalmEchoCmd(p->socket, number, 0);
  }
  return 0;
}

// Hexadecimal digits of text[0..count-1]; false when one is not a digit.
bool ParseHex(const char* text, int count, unsigned* out) {
  // The result is written only when each character was a hex digit, so a failed parse leaves the
  // caller's value alone. "0A1F" gives 2591.
  unsigned v = 0;
  for (int i = 0; i < count; ++i) {
    int d = HexValue(text[i]);
    if (d < 0) return false;
    v = v * 16 + unsigned(d);
  }
  *out = v;
  return true;
}

// An owner silent for 30 seconds loses its claim, so a stalled client cannot block file transfers
// for good.
bool LoadFileIsFree() { return LoadFileSocket == -1 || T_StopWatchGetTime(&swLoadFile) >= kLoadFileIdleMs; }

// "00L31" turns loopback on for COM3 and "00L30" turns it off; any last character but '1' means
// off. Bit 0x10 is the loopback bit of a 16550 modem control register.
int SetLoopback(CmdPacket* p) {
  int s = p->socket;
  char n = p->data[3];
  // The fitted count is checked too, so the registers of a port that was not opened stay
  // untouched.
  if (!IsDigit(n) || n < '3' || n > '5' || n - '0' > port_no) {
    ReplyText(s, 0, "Port error");
    return 0;
  }
  bool on = p->data[4] == '1';
  static void (*const kSet[3])(int) = {SetMCR_Bit_3, SetMCR_Bit_4, SetMCR_Bit_5};
  static void (*const kClear[3])(int) = {ClearMCR_Bit_3, ClearMCR_Bit_4, ClearMCR_Bit_5};
  (on ? kSet : kClear)[n - '3'](0x10);
  ReplyText(s, 0, MsgOk);
  return 0;
}

}  // namespace

// Other sockets are ignored, so a bystander that disconnects does not end someone else's transfer.
// The state may stay stale, as TalmLoadFile resets it for the next owner.
void TalmLoadFileRelease(int s) {
  if (s != LoadFileSocket) return;
  LoadFileSocket = -1;
  BlockHave = 0;
}

int TalmQuit(CmdPacket* p) {
  if (p->length > 0 && p->data[p->length - 1] == '\r') p->data[--p->length] = 0;
  if (p->length == 6) {
    if (std::memcmp(p->data, "00quit", 6) != 0) return 0;
    TalmEchoCmd(p->socket, 0, 1);
    // Only a flag: the running pass ends normally and firmware_main then closes the sockets, after
    // the reply has been issued.
    QuitTalmer = 1;
    return 0;
  }
  if (p->length == 5 && p->data[2] == 'L') return SetLoopback(p);
  TalmEchoCmd(p->socket, 0, 0);
  return 0;
}

int TalmVersion(CmdPacket* p) {
  ReplyText(p->socket, 1, MsgVersion ? MsgVersion : MSG_VERSION);
  return 0;
}

// Reading clears the flag: the first "0405" answers "051", the next one "050". Numbers from 32 up
// are refused because the shift below has only 32 bits.
int TalmGetResetStatus(CmdPacket* p) {
  if (p->length < 4) {
    TalmEchoCmd(p->socket, 4, 0);
    return 0;
  }
  char number[3] = {p->data[2], p->data[3], 0};
  char* end = nullptr;
  long n = std::strtol(number, &end, 10);
  if (end == number || n < 0 || n >= 32) {
    TalmEchoCmd(p->socket, 4, 0);
    return 0;
  }
  uint32_t bit = uint32_t(1) << n;
  char text[8];
  std::snprintf(text, sizeof text, "%02d%d", int(n), (ResetStatusMask & bit) ? 1 : 0);
  ResetStatusMask &= ~bit;
  ReplyText(p->socket, 4, text);
  return 0;
}

int TalmModifyIp(CmdPacket* p) { return ModifyAddress(p, 8, SetIp, true); }
int TalmModifyGateway(CmdPacket* p) { return ModifyAddress(p, 12, SetGateway, false); }
int TalmModifyMask(CmdPacket* p) { return ModifyAddress(p, 14, SetMask, false); }

int TalmGetGateway(CmdPacket* p) {
  uint8_t a[4];
  GetGateway(a);
  ReplyAddress(p->socket, 13, a);
  return 0;
}

int TalmGetMask(CmdPacket* p) {
  uint8_t a[4];
  GetMask(a);
  ReplyAddress(p->socket, 15, a);
  return 0;
}

int TalmQueryServerName(CmdPacket* p) {
  ReplyText(p->socket, 10, GetserverName());
  return 0;
}

// Returns the whole command, number included: "11abc" yields "<11abc>" between the reply's head
// and tail.
int TalmDiag(CmdPacket* p) {
  if (p->length > kDiagMaxLength) {
    TalmEchoCmd(p->socket, 11, 0);
    return 0;
  }
  TalmEchoHead(p->socket, 11);
  TcpPuts(p->socket, 0, "<");
  TcpPrintPut(p->data, p->length);
  TcpPuts(p->socket, 0, ">");
  TalmEchoTail(p->socket);
  return 0;
}

// "170300" reads I/O port 0x0300 and answers with two hex digits. This is a real bus read, so it
// can disturb devices that react to being read.
int TalmInport(CmdPacket* p) {
  unsigned port = 0;
  if (p->length < 6 || !ParseHex(p->data + 2, 4, &port)) {
    TalmEchoCmd(p->socket, 17, 0);
    return 0;
  }
  char text[4];
  std::snprintf(text, sizeof text, "%02X", inp(uint16_t(port)));
  ReplyText(p->socket, 17, text);
  return 0;
}

int TalmOutport(CmdPacket* p) {
  unsigned port = 0, value = 0;
  // Writes only when both fields parse: "1803005A" puts 0x5A on port 0x0300.
  bool ok = p->length >= 8 && ParseHex(p->data + 2, 4, &port) && ParseHex(p->data + 6, 2, &value);
  if (ok) outp(uint16_t(port), uint8_t(value));
  TalmEchoCmd(p->socket, 18, ok);
  return 0;
}

int RaskBypassCmd(CmdPacket* p) {
  // Ends the text so that UserCmd gets a C string. This may overwrite the line's end mark, which
  // is harmless because SplitLines has already recorded the later lines.
  p->data[p->length] = 0;
  UseReturnData[0] = 0;
  int r = UserCmd(p->data + 2, UseReturnData);
  // Bounds the reply even when the user code fills the buffer without a terminator.
  UseReturnData[kUseReturnDataSize - 1] = 0;
  if (r > 0) TcpPuts(p->socket, 1, UseReturnData);
  return 0;
}

int TalmLedControl(CmdPacket* p) {
  char c = p->length >= 3 ? p->data[2] : 0;
  if (c != '0' && c != '1') {
    TalmEchoCmd(p->socket, 20, 0);
    return 0;
  }
  bLedControl = int16_t(c - '0');
  if (!bLedControl)
    for (int digit = 5; digit >= 1; --digit) SHOW5DIGITLED(digit, kBlankDigit);
  TalmEchoCmd(p->socket, 20, 1);
  return 0;
}

int TalmGetMac(CmdPacket* p) {
  uint8_t m[6];
  GetEid(m);
  char text[20];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  ReplyText(p->socket, 21, text);
  return 0;
}

int TalmGetOsVer(CmdPacket* p) {
  TalmEchoHead(p->socket, 22);
  TcpPrint(p->socket, 0, "v%s", GetOsVer());
  TalmEchoTail(p->socket);
  return 0;
}

int TalmSetEchoMode(CmdPacket* p) {
  char c = p->length >= 3 ? p->data[2] : 0;
  if (c != '0' && c != '1') {
    TalmEchoCmd(p->socket, 24, 0);
    return 0;
  }
  // Set before the reply, so the answer already follows the new mode: "241" is answered with the
  // number in front, "240" without it.
  EchoMode = int16_t(c - '0');
  TalmEchoCmd(p->socket, 24, 1);
  return 0;
}

int TalmLoadFile(CmdPacket* p) {
  int s = p->socket;
  // A free slot goes to whichever socket asks, starting at state 0. This includes an owner that
  // idled too long, which must begin its transfer again. While another socket owns the slot, the
  // command is dropped without an answer.
  if (LoadFileIsFree()) {
    LoadFileSocket = int16_t(s);
    LoadFileState = 0;
    BlockHave = 0;
    T_StopWatchStart(&swLoadFile);
  }
  if (s != LoadFileSocket) return 0;
  // The file handlers receive only the socket number, so their input goes through these globals,
  // with the "33" skipped.
  InSktBuf = p->data + 2;
  InSktLen = int16_t(p->length - 2);
  switch (LoadFileState) {
    case 1:
      LoadFileState = int16_t(ReceiveFileInfo(s));
      break;
    case 2:
      LoadFileState = int16_t(ReceiveFileData(s));
      break;
    case 3:
      LoadFileState = int16_t(CheckFile(s));
      break;
    default:
      LoadFileState = int16_t(Command(s));
      break;
  }
  // Progress restarts the idle clock; state 0 gives the slot up.
  if (LoadFileState) {
    T_StopWatchStart(&swLoadFile);
  } else {
    LoadFileSocket = -1;
  }
  return 0;
}

bool TalmLoadFileTakesBlocks(int s) { return s == LoadFileSocket && LoadFileState == 2 && !LoadFileIsFree(); }

// A data block is "33", its number, its length and the data: a block goes to
// the command only when all of it has arrived, however TCP cut it. What
// follows a last block, or a segment that does not begin a block, is a
// command segment again; the rest of a refused block is dropped.
void TalmLoadFileSegment(int s, char* data, int n) {
  // Ownership and state are tested again for every block, because the command just run may have
  // ended the transfer. The remaining bytes then go back to the normal command path.
  while (n > 0) {
    // A lone '3' counts as a beginning, since its second '3' may come in the next segment.
    bool begins_block = data[0] == '3' && (n < 2 || data[1] == '3');
    if (!TalmLoadFileTakesBlocks(s) || (BlockHave == 0 && !begins_block)) {
      BlockHave = 0;
      DoPort10KSegment(s, data, n);
      return;
    }
    // Takes no more than is still needed. The first round stops at the end of the head; once the
    // length is known BlockNeed grows, and further rounds fetch the data.
    int take = BlockNeed() - BlockHave < n ? BlockNeed() - BlockHave : n;
    std::memcpy(BlockBuf + BlockHave, data, size_t(take));
    BlockHave += take;
    data += take;
    n -= take;
    if (BlockHave < BlockNeed()) continue;
    // For an oversized block only the head is dispatched, so the command sees the bad length
    // without its data.
    bool refused = BlockLength() > kMaxBlockData;
    CmdPacket p{int16_t(s), int16_t(BlockHave), BlockBuf};
    // Reset before the command runs, so the next block starts at the front of the buffer whatever
    // the command does.
    BlockHave = 0;
    TalmPort10000Cmd(&p);
    if (refused) return;
  }
}

LibIdentity ReadLibIdentity() {
  LibIdentity id{};
  GetLibDate(id.lib_date);
  GetTcpipLibDate(id.net_date);
  id.lib = GetLibVersion();
  id.net = GetTcpipLibVer();
  return id;
}

int TalmGetLibVersion(CmdPacket* p) {
  LibIdentity id = ReadLibIdentity();
  // The CPU speed selects which library names are reported. Versions hold major and minor in the
  // high and low byte: 0x0203 prints as 2.3.
  bool slow = _CpuSpeed == 80;
  TalmEchoHead(p->socket, 34);
  TcpPrint(p->socket, 0, "%s Ver. %d.%d[%s],%s Ver. %d.%d[%s]", slow ? "KR51TL.LIB" : "KR52TL.LIB", id.lib >> 8,
           id.lib & 0xFF, id.lib_date, slow ? "NETDRV32.LIB" : "NETKIT32.LIB", id.net >> 8, id.net & 0xFF, id.net_date);
  TalmEchoTail(p->socket);
  return 0;
}

int TalmGetSystemTimeTicks(CmdPacket* p) {
  TalmEchoHead(p->socket, 36);
  TcpPrint(p->socket, 0, "TIMETICKS=%lu", static_cast<unsigned long>(GetTimeTicks()));
  TalmEchoTail(p->socket);
  return 0;
}
