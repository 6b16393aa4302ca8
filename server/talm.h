// The server's start-up, main loop and stop: its settings and flags, the
// port table and the buffers made once at start.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "settings/eepsettings.h"

constexpr int kMaxPorts = 8;
constexpr int kMaxSocketCount = 32;
constexpr int kPortTableSize = 15;
constexpr int kSocketRingSize = 1400;
#define MSG_VERSION "v3.2.25[06/18/2008]"

extern int16_t port_no;
extern int16_t MaxSocket;
extern int16_t Port10000;
extern int16_t Port502;
extern int16_t Port9999;
extern int16_t PortUser;
extern int16_t PortHttp;
extern int16_t PortTelnet;
extern int16_t bUseHttp;
extern int16_t bUseTelnet;
extern int16_t bForTheSameClientIP;
extern int16_t bPingGateway;
extern int16_t bTalmEnableWDT;
extern int16_t QuitTalmer;
// Non-zero returns the main loop to its restart point after the pass.
extern int16_t RestartTalmer;
extern int16_t ResetTalmr;
extern int16_t TalmError;
extern uint32_t CurrentLoopTimeTicks;
extern const char* MsgVersion;
extern jmp_buf jumper;
extern int (*DoUserOption)(char* arg);

extern int16_t MasterSocketNo;
extern int16_t TcpPort[kPortTableSize];
extern int16_t TcpPortConnected[kPortTableSize];
extern int16_t MasterSocket[kPortTableSize];
extern char* CmdFromClient[kMaxSocketCount];
extern char* ResponseFromComport[kMaxPorts];

void SetInitialValue();
void InstallSocketCloseHooks();
void TalmSystemInit(int argc, char** argv);
int InitTcpPortAndBuffer(int ports);
void InitOpMode1();
void TalmTimerStart();
void FreeTcpPortBuffers();
// One pass of the main loop.
void TalmMainLoopPass();
// The accept path of listening socket s.
void TalmAcceptClient(int s);
// Start-up steps 8 to 13 (after the restart point): 0 ok, else the network
// start's failure code.
int TalmStartNetwork();
// Closes every connection and the UDP socket before a return to the restart point.
void TalmRestartNetwork();
