// The server's start-up, main loop and stop.
#include <csetjmp>
#include <cstring>

#include "board/board.h"
#include "board/display5.h"
#include "manage/http.h"
#include "manage/ping.h"
#include "manage/telnet.h"
#include "manage/udpsearch.h"
#include "modbus/forward.h"
#include "platform/kit/kit.h"
#include "platform/rom.h"
#include "serial/com1.h"
#include "server/bridge.h"
#include "server/comport.h"
#include "server/port10k.h"
#include "server/porthandlers.h"
#include "server/socktab.h"
#include "server/talm.h"
#include "server/talmtimer.h"
#include "settings/eepsettings.h"
#include "settings/options.h"
#include "user/userhooks.h"

// Zero at start means "count for yourself": TalmInitComPort replaces it with the number of fitted
// ports. Buffer sizing and port routing may therefore rely on it only after that call.
int16_t port_no;
int16_t MaxSocket = kMaxSocketCount;
int16_t Port10000 = 10000;
int16_t Port502 = 502;
int16_t Port9999 = 9999;
int16_t PortUser;
int16_t PortHttp;
int16_t PortTelnet;
int16_t bUseHttp = 1;
int16_t bUseTelnet = 1;
int16_t bForTheSameClientIP;
int16_t bPingGateway;
int16_t bTalmEnableWDT = 1;
int16_t QuitTalmer;
int16_t RestartTalmer;
int16_t ResetTalmr;
int16_t TalmError;
uint32_t CurrentLoopTimeTicks;
const char* MsgVersion;
jmp_buf jumper;
int (*DoUserOption)(char* arg);

// Count of used entries in the three tables below. AllocSocketRings also takes it as the first
// socket number that needs a ring.
int16_t MasterSocketNo;
// The three tables share one index k: 0 is the command port, 1 to port_no are the serial ports,
// and the optional services follow.
int16_t TcpPort[kPortTableSize];
int16_t TcpPortConnected[kPortTableSize];
int16_t MasterSocket[kPortTableSize];
char* CmdFromClient[kMaxSocketCount];
char* ResponseFromComport[kMaxPorts];

namespace {

constexpr uint32_t kErrorBlinkMs = 200;
constexpr int kDigitF = 15;

// Clearing each pointer after the free lets this run again, or after a partial allocation, without
// freeing a ring twice.
void FreeSocketRings() {
  for (auto& ring : CmdFromClient) {
    if (ring) farfree(ring);
    ring = nullptr;
  }
}

void FreeSerialBuffers() {
  for (auto& buf : ResponseFromComport) {
    if (buf) farfree(buf);
    buf = nullptr;
  }
}

void AddPortEntry(int port) {
  TcpPort[MasterSocketNo] = int16_t(port);
  TcpPortConnected[MasterSocketNo] = 0;
  ++MasterSocketNo;
}

// Socket numbers below MasterSocketNo get no ring, as they are taken to be the listening sockets.
// On failure the rings already given are freed and TalmError is set for FinishStop to show.
int AllocSocketRings() {
  for (int s = 0; s < MaxSocket && s < kMaxSocketCount; ++s) {
    CmdFromClient[s] = nullptr;
    if (s < MasterSocketNo) continue;
    CmdFromClient[s] = static_cast<char*>(farmalloc(kSocketRingSize));
    if (CmdFromClient[s]) continue;
    printCom_1("Error: Out of memory!(CmdFromClient)");
    FreeSocketRings();
    TalmError = 1001;
    // Lets the message leave COM1 before the stop path closes the port.
    WaitTransmitOver_1();
    return 1;
  }
  return 0;
}

int AllocSerialBuffers(int ports) {
  for (int i = 0; i < ports; ++i) {
    // A negative size is the mark left by SetInitialValue when no setting replaced it; the
    // threshold then becomes the full buffer size.
    if (ComPortBufferedDataSize[i] < 0) ComPortBufferedDataSize[i] = MaxComToTcpSize[i];
    if (ComPortBufferedDataTimeoutMode[i] == 0) SetDefaultBufferedDataTimeout(i);
    ResponseFromComport[i] = static_cast<char*>(farmalloc(uint32_t(MaxComToTcpSize[i])));
    if (ResponseFromComport[i]) continue;
    printCom_1("Error: (%d)Out of memory(size=%d)!(ResponseFromComport)", i, MaxComToTcpSize[i]);
    FreeSerialBuffers();
    FreeSocketRings();
    TalmError = 1002;
    WaitTransmitOver_1();
    return 1;
  }
  return 0;
}

// Starts the set with the listening sockets only, so MasterSocket must be filled first.
// TalmAcceptClient adds clients later.
void BuildSelectSet() {
  FD_ZERO(&rfds);
  FD_ZERO(&SocketActive);
  for (auto& st : sst) st.flag = 0;
  for (int k = 0; k < MasterSocketNo; ++k) {
    sst[MasterSocket[k]].flag = 1;
    FD_SET(MasterSocket[k], &SocketActive);
  }
}

// Serial and command ports are routed by index, the services by port number, because their index
// shifts. With port_no 2, port 502 sits at index 4, but at 3 when Port9999 is zero and gets no
// entry.
void ServeClient(int s) {
  int k = TcpPortIdx[s];
  if (k >= 1 && k <= port_no) {
    SocketToComPort(s, k - 1);
  } else if (k == 0) {
    DoPort10K(s);
  } else if (TcpPort[k] == Port9999) {
    RMIOPort(s);
  } else if (TcpPort[k] == Port502) {
    TalmPort502(s);
  } else if (TcpPort[k] == PortUser) {
    TalmPortUser(s);
  } else if (TcpPort[k] == PortHttp) {
    TalmHttp(s, 1);
  } else if (TcpPort[k] == PortTelnet) {
    TalmTelnet(s, 1);
  }
}

// Command and serial ports have nothing to start. For HTTP and Telnet the 0 marks a new
// connection, where ServeClient passes 1 for arriving data.
void RunStartHook(int k, int s) {
  if (k <= port_no) return;
  int port = TcpPort[k];
  if (port == PortHttp) {
    TalmHttp(s, 0);
  } else if (port == PortTelnet) {
    TalmTelnet(s, 0);
  } else if (port == Port502) {
    Port502Start(s);
  } else if (port == Port9999) {
    Port9999Start(s);
  } else if (port == PortUser) {
    PortUserStart(s);
  }
}

// Refuses a newcomer under the same-client lock; true when it was refused.
bool RefusedBySameClientLock(int s, int k, uint32_t peer) {
  // Must run before the newcomer is counted. With no client present the peer becomes the owner;
  // after that only its address gets in, and only on a port that has no connection yet.
  if (!bForTheSameClientIP) return false;
  if (!ClientConnections()) {
    ClientIP = peer;
    return false;
  }
  if (peer == ClientIP && !TcpPortConnected[k]) return false;
  RaskDisConnect(s);
  return true;
}

// Error 1002 shows F in position 1, then 1002 / 1000 % 10 = 1, then 0, 0 and 2.
void ShowError(int code) {
  Print("Quit with error no=%d,Press any key to quit...", code);
  SHOW5DIGITLEDWITHDOT(1, kDigitF);
  SHOW5DIGITLEDWITHDOT(2, code / 1000 % 10);
  SHOW5DIGITLEDWITHDOT(3, code / 100 % 10);
  SHOW5DIGITLEDWITHDOT(4, code / 10 % 10);
  SHOW5DIGITLEDWITHDOT(5, code % 10);
  T_StopWatchStart(&swLed);  // the LED blinks from the first 200 ms on
  // Nothing in this wait refreshes the watchdog, which is why FinishStop disables it first.
  while (!Kbhit()) {
    if (T_StopWatchGetTime(&swLed) < kErrorBlinkMs) continue;
    LedToggle();
    T_StopWatchStart(&swLed);
  }
  Getch();
}

// Stop from step 3 on: serial ports closed, then reset, return or the error.
int FinishStop(int code) {
  TalmExit();
  // A requested reset comes before the error display, so a board told to reset does not wait for a
  // key.
  if (ResetTalmr) SoftReset();
  DisableWDT();
  if (TalmError == 0) return code;
  ShowError(TalmError);
  return TalmError;
}

}  // namespace

// Must run before TalmSystemInit, whose settings overwrite these values. The -1 and the 0 at the
// end are marks that AllocSerialBuffers later turns into real defaults.
void SetInitialValue() {
  for (int i = 0; i < kMaxPorts; ++i) {
    _InBufSize[i] = 1024;
    _OutBufSize[i] = 1024;
    MaxComToTcpSize[i] = 1460;
    srts[i] = 0;
    scts[i] = 0;
    ComPortBufferedDataSize[i] = -1;
    ComPortBufferedDataTimeoutMode[i] = 0;
  }
}

// The order sets the precedence: saved settings first, then the ini file, then the command line,
// so a later source can override an earlier one.
void TalmSystemInit(int argc, char** argv) {
  bAcceptBroadcast = 0;
  GetResetTimes();
  TalmReadSavedModeFromEep();
  TalmReadBaud();
  ACKDELAY = 200;
  ReadIniFile();
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '/') {
      DoOption(argv[i]);
    } else if (DoUserOption) {
      DoUserOption(argv[i]);
    }
  }
  // Filled in after the options, so a port chosen there is kept and zero still means "not chosen".
  if (bUseHttp && PortHttp == 0) PortHttp = 80;
  if (bUseTelnet && PortTelnet == 0) PortTelnet = 23;
  Init5DigitLed();
  MsgVersion = MSG_VERSION;
}

// With ports = 2 and the default numbers, entries 0 to 2 are 10000, 10001 and 10002, followed by
// each service whose port is not zero. The table comes first because AllocSocketRings reads
// MasterSocketNo.
int InitTcpPortAndBuffer(int ports) {
  MasterSocketNo = 0;
  for (int k = 0; k <= ports; ++k) AddPortEntry(Port10000 + k);
  for (int port : {Port9999, Port502, PortUser, PortHttp, PortTelnet})
    if (port) AddPortEntry(port);
  if (AllocSocketRings()) return 1;
  return AllocSerialBuffers(ports);
}

// Runs at every network start, so a restart forgets old port owners and half-gathered commands. -1
// marks a serial port without a client socket, since 0 could be a real one.
void InitOpMode1() {
  for (int i = 0; i < port_no; ++i) {
    CurComPortSocket[i] = -1;
    ResponseIdx[i] = 0;
  }
  for (int s = 0; s < MaxSocket && s < kMaxSocketCount; ++s) {
    CmdIdx[s] = CmdOutIdx[s] = 0;
    CmdReady[s] = 0;
  }
}

void TalmTimerStart() {
  T_StopWatchStart(&swLed);
  T_StopWatchStart(&swSystem);
  T_StopWatchStart(&swTimer);
}

// The select set is built only once the stack has started, and the stopwatches start last so that
// start-up time does not count as idle time. A nonzero result makes firmware_main stop.
int TalmStartNetwork() {
  TalmReadIp(&host_ip);
  TalmReadGateway(&gateway_ip);
  if (bTalmEnableWDT) EnableWDT();
  InitOpMode1();
  int r = TalmStartTcpip();
  if (r) return r;
  BuildSelectSet();
  TalmTimerStart();
  return 0;
}

// The Telnet "restart", reached by returning from the pass that asked for it:
// every connection is closed as the peer closing it would be, so the
// counters, the same-client lock and the UDP service start from zero.
void TalmRestartNetwork() {
  // Cleared first, or the main loop would end again straight after the new start.
  RestartTalmer = 0;
  for (int s = 0; s < MaxSocket && s < kMaxSocketCount; ++s)
    if (SocketType[s] == 2) RaskDisConnect(s);
  CloseUdp();
  ResetSocketTable();
}

void TalmAcceptClient(int s) {
  int k = TcpPortIdx[s];
  sockaddr_in peer;
  std::memset(&peer, 0, sizeof peer);
  int len = sizeof peer;
  int ns = accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
  if (ns < 0) return;
  // Socket numbers index the per-socket tables, so one beyond them is closed before anything is
  // recorded.
  if (ns >= MaxSocket || ns >= kMaxSocketCount) {
    shutdown(ns, 0);
    closesocket(ns);
    return;
  }
  if (RefusedBySameClientLock(ns, k, peer.sin_addr.s_addr)) return;
  if (ulSocketTimeout) T_StopWatchStart(&swSocket[ns]);
  FD_SET(ns, &SocketActive);
  sst[ns].flag = 1;
  sst[ns].address = peer;
  ++TcpPortConnected[k];
  ++SocketConnected;
  SocketType[ns] = 2;
  // In this mode UDP is served only while no TCP client is connected; TalmMainLoopPass tests the
  // same condition.
  if (bSupportUdp > 1) {
    bAcceptBroadcast = 0;
    CloseUdp();
  }
  // The client inherits its listener's table index, by which ServeClient routes its data.
  TcpPortIdx[ns] = int16_t(k);
  RunStartHook(k, ns);
}

void TalmMainLoopPass() {
  CurrentLoopTimeTicks = GetTimeTicks();
  // Tick 0 is stored as the largest value, so a pass never works with a loop time of zero.
  if (CurrentLoopTimeTicks == 0) CurrentLoopTimeTicks = 0xFFFFFFFF;
  UserLoopFun();
  ScanComPortData();
  if (OpMode == 1) {
    CheckDataToComPort1();
  } else {
    CheckDataToComPort();
  }
  DoCheckUartMsr();
  TalmTimer();
  if (bSupportUdp == 1 || (bSupportUdp && SocketConnected == 0)) DoUdp();
  if (bPingGateway) DoPing();
  // select overwrites the set it is given, so each pass hands it a fresh copy. The zero time limit
  // makes it a poll, and the serial ports need not wait for network traffic.
  rfds = SocketActive;
  timeval limit{0, 0};
  int n = selectsocket(MaxSocket, &rfds, nullptr, nullptr, &limit);
  if (n == 0) return;
  if (n < 0) {
    _dPrint("Select socket Error!\n\r");
    return;
  }
  if (ulSystemTimeout) T_StopWatchStart(&swSystem);
  // n counts the ready sockets still to be served, which ends the scan early.
  for (int i = 0; n > 0 && i < MaxSocket && i < kMaxSocketCount; ++i) {
    if (!FD_ISSET(i, &rfds)) continue;
    if (ulSocketTimeout) T_StopWatchStart(&swSocket[i]);
    --n;
    if (SocketType[i] == 2) {
      ServeClient(i);
    } else if (SocketType[i] == 1) {
      TalmAcceptClient(i);
    }
  }
}

// The order matters: defaults, settings, serial ports (which settle port_no), then the tables
// sized by port_no. These are set up once; a Telnet restart repeats only the network start.
int firmware_main(int argc, char** argv) {
  InitLib();
  SetInitialValue();
  TalmSystemInit(argc, argv);
  TalmInitComPort();
  UserInit();
  if (InitTcpPortAndBuffer(port_no)) return FinishStop(0);
  // The restart point: a jump back here closes what the last start left open.
  if (setjmp(jumper)) ResetSocketTable();
  for (;;) {
    if (TalmStartNetwork()) return FinishStop(1);
    while (!QuitTalmer && !RestartTalmer) TalmMainLoopPass();
    // Quit wins when both flags are set in the same pass.
    if (QuitTalmer) break;
    TalmRestartNetwork();
  }
  killsockets();
  Nterm();
  return FinishStop(0);
}
