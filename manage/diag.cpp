/*
 * Prints connection records and network interface state to a socket as text. ShowTestMessage1
 * sends the version line, lets ShowSocketStatus1 print the records, two to a line, then adds the
 * buffer positions, a register read from the controller at that moment, and the reset counters.
 */
#include "manage/diag.h"

#include "board/lib.h"
#include "net/dm9000.h"
#include "net/link.h"
#include "platform/cpu.h"
#include "server/netcmds.h"
#include "server/talm.h"
#include "server/tcpprint.h"
#include "settings/eepsettings.h"

namespace {

constexpr int kTsrOffset = 4;

// The texts close the bracket that ShowSocketStatus1 opens: record 3 in state 1 with use 1 prints
// "[03=01:ESTABLISHED],stat=1". States 10 to 15, negative ones and those above 17 get the unknown
// text.
const char* StateText(int state) {
  static const char* const kLow[] = {"NOT_USED_YET]", "ESTABLISHED]", "FINWAIT_1]", "FINWAIT_2]", "CLOSED_WAIT]",
                                     "TIMEWAIT]",     "LAST_ACK]",    "CLOSED]",    "SYN_SENT]",  "SYN_RECEIVED]"};
  if (state >= 0 && state <= 9) return kLow[state];
  if (state == 16) return "LISTEN]";
  if (state == 17) return "ACTCONN]";
  return "!!!UnKnown STATE!!!]";
}

}  // namespace

void ShowSocketStatus1(int s) {
  for (int i = 0; i < kMaxSocketCount; ++i) {
    const ConnBlock& c = connblo[i];
    TcpPrint(s, 0, "[%02d=%02d:", i, c.state);
    TcpPuts(s, 0, StateText(c.state));
    TcpPrint(s, 0, ",stat=%x", c.use);
    TcpPuts(s, 0, i % 2 ? "\r\n" : " , ");
  }
}

void ShowTestMessage1(int s) {
  LibIdentity id = ReadLibIdentity();
  TcpPrint(s, 0, "%s\rkr52tl.lib Ver. %d.%d[%s],netkit.lib Ver. %d.%d[%s]\r\n", MsgVersion, id.lib >> 8, id.lib & 0xFF,
           id.lib_date, id.net >> 8, id.net & 0xFF, id.net_date);
  ShowSocketStatus1(s);
  const NetInterface& n = nets[0];
  TcpPrint(s, 0, "Inbuf:head=%d,tail=%d,Outbuf:head=%d,tail=%d,\r\n", n.rx_read, n.rx_write, n.tx_read, n.tx_write);
  uint8_t tsr = inp(uint16_t(n.port + kTsrOffset));
  TcpPrint(s, 1, "hwflag=%d inp(netp->port+TSR)=%02x\r 8019AS reset=%d,KR52T reset=%u\r\n", n.busy, tsr, Reset8019,
           unsigned(ResetTimes));
}
