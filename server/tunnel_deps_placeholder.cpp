// Interim definitions until the socket table, the print functions, the
// settings and the drivers land.
#include "server/tunnel_deps_placeholder.h"

int16_t port_no = 0;
// Must not exceed kMaxSocketCount, the length of the per-socket arrays below, or a loop bounded by
// it runs past their end.
int16_t MaxSocket = 32;
int16_t MasterSocketNo = 0;
uint32_t CurrentLoopTimeTicks = 0;
int16_t SocketType[kMaxSocketCount];
int16_t TcpPortIdx[kMaxSocketCount];
SocketState sst[kMaxSocketCount];
char* CmdFromClient[kMaxSocketCount];
int16_t CmdIdx[kMaxSocketCount];
int16_t CmdOutIdx[kMaxSocketCount];
uint32_t CmdReady[kMaxSocketCount];
ComSetting ComData[8];
int16_t TriggerLevel[9] = {1, 1, 1, 8, 8, 8, 8, 8, 8};

// Reports failure and leaves the buffer untouched, so a caller must test the result before it
// reads any data.
int recv(int, char*, int, int) { return -1; }
// Claims the whole length as sent, so a caller that counts sent bytes sees nothing left over.
int TalmSendSocket(int, const char*, int len) { return len; }
int RaskDisConnect(int) { return 0; }
void TalmEchoHead(int, int) {}
void TalmEchoTail(int) {}
void TalmEchoCmd(int, int, int) {}
int TcpPrint(int, int, const char*, ...) { return 0; }
void TalmSaveComData(int) {}
void SetDefaultBufferedDataTimeout(int) {}
int SetBreakMode(int, int) { return 0; }
int GetCtsControlMode(int) { return 0; }
int GetRtsControlMode(int) { return 0; }
