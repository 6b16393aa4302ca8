// Driver of the DM9000/DM9003 Ethernet controller in the kit's driver slot
// ussNE2000Table: chip init, interrupt handler with the receive loop and the
// filters, transmit at once or through the interface's 16-entry queue.
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"

// Gives the link supervision in net/link.cpp its handles on the Ethernet chip: link and receive
// state to watch, resets to apply, and send calls for direct and queued frames. The variables are
// plain shared globals, and some are also written from outside the driver.
extern int16_t bBus16;
extern void (*Dm9000_ReadPacketData)(uint8_t* dst, int n);
extern void (*Dm9000_WritePacketData)(const uint8_t* src, int n);
extern int16_t bEthernetLinkOk;
extern int16_t Ethernet_LinkSpeed;
extern int16_t MacType;
// SuperviseSilence sets bWaitLinkOK to 0 around Mac_Reset and then puts the old value back.
extern int16_t bWaitLinkOK, bDisablePhyWhenShutDown, bSupportFiber, bShowIsrMsg;
extern int16_t MaxPacketPerInterrupt, MaxAcceptPacketCnt;
extern int16_t bDisableMacInterrupt;
extern uint32_t Dm9000_InterruptCnt, Dm9000_InterruptRxCnt, Dm9000_InterruptTxCnt, TxPacketOkCnt;
extern uint32_t PacketInCnt, TotalPacketInCnt;
extern uint16_t MaxPacketInCnt, MaxPacketInCnt0;
extern uint32_t lSendDirectNo, lSendToBufNo;
extern uint16_t Reset8019;
// Zero means not yet set; SuperviseLinkUp seeds it and restarts it when it resets the PHY.
extern uint32_t ttMacRx;
extern uint16_t Dm9000_ProductId;

int Dm9000_DriverInit(int netno, const char* param, void* unused);
int Dm9000_DriverShut(int netno);
int Dm9000_DriverOpen(int netno, int flags);
int Dm9000_DriverClose(int netno);
int Dm9000_QueuePacket(int conno, NetMessage* m);
int Dm9000_DriverIoctl(void* handle, int request, void* arg);
void Dm9000_Isr(int netno);
int Dm9000_ReceivePackets(int netno);
void Dm9000_InitChip(int netno);
void Dm9000_WritePhy(int reg, uint16_t value);
uint16_t Dm9000_ReadPhy(int reg);
// NetTask calls this with interrupts masked, after finding the queue non-empty and
// Dm9000_CanSendPacket() nonzero.
int SendNextData(int netno);
int Dm9000_CanSendPacket();
int Dm9000_SendPacket_0(const uint8_t* frame, int len);
int Dm9000_TransmitFrame(const uint8_t* frame, int len);
void Dm9000_DelayLoop(int n);
void DisableMacInterrupt();
void EnableMacInterrupt();
int GetLinkStatus();
void Mac_Reset();
void Dm9000_Reset();
// The link-down sequence tries modes 0, 1 and 2 in turn.
void Mac_ResetPhy(int mode);
void Dm9000_ReadWords(uint8_t* dst, int n);
void Dm9000_WriteWords(const uint8_t* src, int n);
void Dm9000_ReadBytes(uint8_t* dst, int n);
void Dm9000_WriteBytes(const uint8_t* src, int n);
