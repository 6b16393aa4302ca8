// The Modbus gateway: settings in EEPROM block 1, the per-port records with
// their command buffers, the memory-table binding, CRC and LRC, and the
// request processor of the local slave.
#pragma once

#include <cstdint>

#include "board/timebase.h"
#include "modbus/deps.h"
#include "modbus/master.h"
#include "user/userhooks.h"

// Operation modes of a serial port.
enum COMEnableMode : int16_t {
  COM_Talmer = 0,
  COM_ModbusRTU_Gateway = 1,
  COM_Programming = 2,
  COM_ModbusRTU_Slave = 3,
  COM_Debug = 4,
  COM_Console = 5,
  COM_ModbusASCII_Slave = 6,
};

constexpr int kModbusPorts = 8;
constexpr int kCommandBuffers = 4;
constexpr int kCommandBufferSize = 256;
constexpr int kModbusEepromBlock = 1;
constexpr int16_t kModbusDefaultTableSize = 100;

struct ModbusPortInfo {
  int16_t iMode;
  int16_t iSocket[kCommandBuffers];
  int16_t iUpLinkPort[kCommandBuffers];
  int16_t iStatus[kCommandBuffers];
  int16_t iLength[kCommandBuffers];
  int16_t iTimeout;
  StopWatch swResponse;
  int16_t iIndex;
  uint8_t cCommandBuffer[kCommandBuffers][kCommandBufferSize];
};

extern ModbusPortInfo mtModbusPort[kModbusPorts + 1];

extern int16_t iModbusNetID;
extern int16_t iStationPerCOMPort;
extern int16_t iTotalCOMPort;
extern int16_t iDebugPort;
extern int16_t iConsolePort;
extern int16_t iEnableUpLinkPort;
extern int16_t iModbusRTU_Blank[kModbusPorts + 1];

extern uint8_t* iMemory_MB_DI;
extern uint8_t* iMemory_MB_DO;
extern int16_t* iMemory_MB_AI;
extern int16_t* iMemory_MB_AO;
extern int16_t gMemory_Size_DI, gMemory_Size_DO, gMemory_Size_AI, gMemory_Size_AO;

extern uint32_t lCRCError, lTimeoutError;
extern const uint8_t MBus_Lib_Major, MBus_Lib_Minor, MBus_Lib_Reversion;
extern const int16_t iMBus_Lib_Version;
extern const char MBTCP_Lib_Date[];

// Settings in EEPROM block 1.
int16_t Read_NetID();
int16_t Write_NetID(int16_t id);
int16_t Set_NetID(int16_t id);
int16_t Get_Modbus_Lib_Ver_FromEEPROM();
int16_t Set_Modbus_Lib_Ver_ToEEPROM(int16_t stamp);
int16_t Read_StationPerCOMPort();
int16_t Write_StationPerCOMPort(int16_t n);
int16_t Set_StationPerCOMPort(int16_t n);
int16_t Read_COMEnableMode(int16_t port);
int16_t Write_COMEnableMode(int16_t port, int16_t mode);
int16_t Set_COMEnableMode(int16_t port, int16_t mode);
int16_t Read_ModbusTimeout(int16_t port);
int16_t Write_ModbusTimeout(int16_t port, int16_t ms);
int16_t Set_ModbusTimeout(int16_t port, int16_t ms);

// Narrows the table bounds; a count of 0 or less anywhere changes nothing.
void Modbus_Memory_Size(int16_t di, int16_t dout, int16_t ai, int16_t ao);
// Binds the user module's tables (with their entry counts) and reads the
// settings of every served port.
int16_t InitModbus(uint8_t* di, uint8_t* dout, int16_t* ai, int16_t* ao, int16_t diSize = kModbusDefaultTableSize,
                   int16_t doSize = kModbusDefaultTableSize, int16_t aiSize = kModbusDefaultTableSize,
                   int16_t aoSize = kModbusDefaultTableSize);
int16_t ModbusRTUGap(uint32_t baud);

// CRC-16 of RTU frames into CRCLo/CRCHi, LRC of ASCII frames.
extern uint8_t CRCLo, CRCHi;
extern const uint8_t ModbusCRCTableHi[256];
extern const uint8_t ModbusCRCTableLo[256];
void Modbus_GetCRC(const uint8_t* data, uint16_t count);
uint8_t LRC(const uint8_t* data, uint16_t count);
// Whether a function code is the exception reply (bit 7) of one the gateway
// serves: 1 to 6, 15, 16.
bool IsModbusException(uint8_t function);
// A frame sent on a serial port in its framing, its check appended in place
// (the frame has room for it): RTU with its CRC, ASCII as ":", the hex
// digits of the frame and its LRC, CR LF.
void SendModbusRtuFrame(int16_t port, uint8_t* frame, int16_t length);
void SendModbusAsciiFrame(int16_t port, uint8_t* frame, int16_t length);

// The request processor: Modbus/TCP reads from port 502, or one serial
// frame (behind a 6-byte header) while iEnableUpLinkPort names a slave port.
extern CmdPacket ModbusRTURequest;
extern uint8_t WriteUartChar[1500];
extern int16_t iModbusRequest_Fun, iModbusRequest_Addr, iModbusRequest_IOCount;
int TalmCmdModbus(CmdPacket* p);
// Accept hook of port 502: a new connection starts with no partial request.
void Port502Start(int socket);

// Hooks of the user module.
void Modbus_Request_Event(char* data, int16_t* length);
void Modbus_Response_Event(char* data, int16_t* length);

// Forwarding steps and serial slaves, one call per port in its turn.
void SendModbusRequest(int16_t port);
void CheckResponseTimeout(int16_t port);
int16_t CheckModbusResponse(int16_t port);
void SendModbusResponse(int16_t port);
void CheckModbusRTURequest(int16_t port);
void CheckModbusASCIIRequest(int16_t port);
// A Modbus/TCP connection ended: its waiting requests are freed and a reply
// still on its way to it is dropped.
void ReleaseModbusSocket(int16_t socket);
