// The stack porting layer: the kit's clock, the ephemeral-port seed, the
// interrupt installation of the network driver, the TCP/IP library identity
// and the hooks that the kit's start and stop call (declared with the kit).
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"

extern uint32_t basems;
extern int16_t Nclocktick;
extern uint16_t portnumber;

const char* GetTcpipLibName();
uint16_t GetTcpipLibVer();
void GetTcpipLibDate(char* dst);
int GetMaxSocketNo();
int TcpCloseSocket_ForNR(int s);

// Interrupt inputs by index: INT0-INT4, DMA0, DMA1.
constexpr int kIrInputs = 7;
using NetIsr = void (*)(int netno);
void IRinstall(int input, char netno, NetIsr handler);
void IRrestore(int input);
