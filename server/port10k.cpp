/*
 * Receives segments on the command port, cuts them into lines and runs each line as a numbered
 * command. DoPort10K reads a segment and gives it to the block gatherer during a file download,
 * otherwise to DoPort10KSegment. From either path TalmPort10000Cmd turns the first two characters
 * into an index into the handler table. Handlers work directly in the receive buffer and build
 * replies with the echo helpers: head, text, then tail.
 */
#include "server/port10k.h"

#include "board/lib.h"
#include "platform/kit/kit.h"
#include "server/commands.h"
#include "server/netcmds.h"
#include "server/socktab.h"
#include "server/tcpprint.h"
#include "user/userhooks.h"

char ReadUartChar[kReadBufferSize];
const char* MsgOk = "OK";
const char* MsgError = "ERROR";
const char* MsgReconnect = "OK..Reconnect";
int16_t MaxPort10KCmdNumber = 30;

namespace {

// A line takes at least one character and a separator, so n bytes hold at most n / 2 + 1 lines:
// "a\rb\rc" is 5 bytes and 3 lines.
constexpr int kMaxLines = kMaxReceive / 2 + 1;

struct Line {
  int16_t start;
  int16_t length;
  // False when the segment ended before a CR or LF; only the last line can be so.
  bool terminated;
};

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Records every non-empty line of the segment before any runs, so that a
// handler writing behind its line cannot hide the next line's start.
int SplitLines(const char* data, int n, Line* lines) {
  int count = 0;
  int i = 0;
  while (i < n && count < kMaxLines) {
    while (i < n && IsLineEnd(data[i])) ++i;
    if (i >= n) break;
    int start = i;
    while (i < n && !IsLineEnd(data[i])) ++i;
    lines[count++] = Line{int16_t(start), int16_t(i - start), i < n};
  }
  return count;
}

void Dispatch(int s, char* data, int length) {
  CmdPacket p{int16_t(s), int16_t(length), data};
  TalmPort10000Cmd(&p);
}

int NotDefined(int s) {
  TcpPuts(s, 0, "Not defined command");
  TalmEchoTail(s);
  return -1;
}

using Handler = int (*)(CmdPacket*);
int SetBaudNoSave(CmdPacket* p) { return TalmSetBaud(p, 0); }
int SetBaudSave(CmdPacket* p) { return TalmSetBaud(p, 1); }
int SetLineNoSave(CmdPacket* p) { return TalmSetLineControl(p, 0); }
int SetLineSave(CmdPacket* p) { return TalmSetLineControl(p, 1); }
int Echo30(CmdPacket* p) {
  TalmSendSocket(p->socket, p->data, p->length);
  return 0;
}

// The position is the command number, so entries must not be moved. The count must match the limit
// of 37 in TalmPort10000Cmd.
const Handler kHandlers[38] = {
    TalmQuit,
    TalmVersion,
    SetBaudNoSave,
    SetLineNoSave,
    TalmGetResetStatus,
    TalmRTS,
    SetBaudSave,
    SetLineSave,
    TalmModifyIp,
    TalmSetRecvTimeout,
    TalmQueryServerName,
    TalmDiag,
    TalmModifyGateway,
    TalmGetGateway,
    TalmModifyMask,
    TalmGetMask,
    TalmGetComStatus,
    TalmInport,
    TalmOutport,
    RaskBypassCmd,
    TalmLedControl,
    TalmGetMac,
    TalmGetOsVer,
    TalmUserBinaryCmd,
    TalmSetEchoMode,
    TalmReply,
    TalmSetup,
    TalmBreak,
    TalmFlowControl,
    TalmGetStatus,
    Echo30,
    TalmSetUartTriggerLevel,
    TalmSetBufferTriggerLevel,
    TalmLoadFile,
    TalmGetLibVersion,
    TalmClearCom,
    TalmGetSystemTimeTicks,
    TalmGetMsr,
};

}  // namespace

int DoPort10K(int s) {
  int n = recv(s, ReadUartChar, kMaxReceive, 0);
  // Zero means the peer closed and a negative value an error; both end the connection.
  if (n <= 0) {
    RaskDisConnect(s);
    return 1;
  }
  // Tested before any line splitting, because block data may contain CR and LF.
  if (TalmLoadFileTakesBlocks(s)) {
    TalmLoadFileSegment(s, ReadUartChar, n);
    return 1;
  }
  DoPort10KSegment(s, ReadUartChar, n);
  return 1;
}

void DoPort10KSegment(int s, char* data, int n) {
  if (n >= 2 && data[1] == '3' && (data[0] == '3' || data[0] == '2')) {
    Dispatch(s, data, n);  // binary payload: CR and LF are data
    return;
  }
  // Keeps the limit at one or more, so a segment can run at least its first command.
  if (MaxPort10KCmdNumber <= 0) MaxPort10KCmdNumber = 1;
  static Line lines[kMaxLines];
  int count = SplitLines(data, n, lines);
  int ran = 0;
  for (int i = 0; i < count; ++i) {
    // The limit stops only terminated lines: at 30, a 31st line with its CR is dropped with all
    // that follows, while an unterminated last one still runs.
    if (lines[i].terminated && ran >= MaxPort10KCmdNumber) return;
    Dispatch(s, data + lines[i].start, lines[i].length);
    ++ran;
  }
}

int TalmPort10000Cmd(CmdPacket* p) {
  RefreshWDT();
  if (p->length < 2 || (p->length == 2 && p->data[1] == '\r')) return NotDefined(p->socket);
  auto* d = reinterpret_cast<uint8_t*>(p->data);
  // 528 is 11 * 48, the share of the two ASCII zeros: "17" gives 490 + 55 - 528 = 17.
  int number = 10 * d[0] + d[1] - 528;
  if (number < 0 || number > 37) return NotDefined(p->socket);
  // Commands 30 and 33 carry raw data, in which a final CR belongs to the payload.
  if (d[p->length - 1] == '\r' && number != 30 && number != 33) {
    --p->length;
    p->data[p->length] = 0;
  }
  kHandlers[number](p);
  return 0;
}

void TalmEchoHead(int s, int number) {
  if (EchoMode) TcpPrint(s, 0, "%02d", number);
}

// Called even when EndChar is off, because this piece passes 1 where the earlier pieces of a reply
// pass 0.
void TalmEchoTail(int s) { TcpPuts(s, 1, EndChar ? EndStr : ""); }

void TalmEchoCmd(int s, int number, int ok) {
  if (unsigned(number) >= 100) return;
  TalmEchoHead(s, number);
  TcpPuts(s, 0, ok ? MsgOk : MsgError);
  TalmEchoTail(s);
}
