// The Modbus masters of the user modules: RTU and ASCII on a serial port,
// Modbus/TCP over up to eight outgoing connections.
#pragma once

#include <cstdint>

constexpr int kTcpMasterConnections = 8;

// Result codes of the masters beside the device's exception codes 1..255.
constexpr int16_t kMasterOk = 0;
constexpr int16_t kMasterTimeout = -2;
constexpr int16_t kMasterBadReply = -3;  // serial: a reply whose byte count or length does not fit the request
constexpr int16_t kMasterBusy = 500;
constexpr int16_t kMasterIdle = 501;
constexpr int16_t kMasterPending = 502;
constexpr int16_t kMasterOtherRequest = 503;

// --- serial masters: one pending request per port (index = port number) ------
extern int16_t giModbusRTU_Master_Busy[9];
extern uint8_t gcNetID[9];
extern uint8_t gcFunction[9];
extern int16_t giLocalMemoryBaseAddress[9];
extern int16_t giRemoteMemoryBaseAddress[9];
extern int16_t giIOCount[9];
extern uint32_t glBeginTimeTicks[9];

int16_t ModbusRTU_Master_Send(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count);
int16_t ModbusRTU_Master_Receive(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                                 int16_t count, uint32_t timeout, int16_t wait);
int16_t ModbusRTU_Master(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count,
                         uint32_t timeout, int16_t wait);
int16_t ModbusASCII_Master_Send(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                                int16_t count);
int16_t ModbusASCII_Master_Receive(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                                   int16_t count, uint32_t timeout, int16_t wait);
int16_t ModbusASCII_Master(int16_t port, uint8_t id, uint8_t function, int16_t local, int16_t remote, int16_t count,
                           uint32_t timeout, int16_t wait);

// --- Modbus/TCP master (index 0..7) --------------------------------------------
extern int16_t iMT_Connect[kTcpMasterConnections];
extern int16_t iMT_Socket_Ready[kTcpMasterConnections];
extern int16_t iMT_ActionStatus[kTcpMasterConnections];
extern char cMT_IP_Addr[kTcpMasterConnections][16];
extern uint16_t iMT_TCP_Port[kTcpMasterConnections];
extern uint32_t lMT_Connect_Timeout[kTcpMasterConnections];
extern uint32_t lMT_ReConnect_Time_Interval[kTcpMasterConnections];
extern uint32_t lMT_Start_Time_Connect[kTcpMasterConnections];
extern uint32_t lMT_TimeTick_SendTCP[kTcpMasterConnections];
extern uint32_t lMT_Response_Timeout[kTcpMasterConnections];
extern uint8_t gcNetID_TCP[kTcpMasterConnections];
extern uint8_t gcFunction_TCP[kTcpMasterConnections];
extern int16_t giLocalMemoryBaseAddress_TCP[kTcpMasterConnections];
extern int16_t giRemoteMemoryBaseAddress_TCP[kTcpMasterConnections];
extern int16_t giIOCount_TCP[kTcpMasterConnections];
// Open master connections; each is counted in the server's SocketConnected
// too, which the display, the UDP search and the same-client lock read.
extern int16_t iMT_Connected;

int16_t ModbusTCP_Init(int16_t index, const char* ip, uint16_t port, uint32_t connectTimeout,
                       uint32_t reconnectInterval);
int16_t ModbusTCP_Master2Slave(int16_t index, uint8_t id, uint8_t function, int16_t local, int16_t remote,
                               int16_t count, uint32_t responseTimeout);
int16_t ModbusTCP_Close(int16_t index);
int ModbusTCP_Connect(const char* ip, uint16_t port, uint32_t timeout);
int ModbusTCP_Receive(int socket, char* buffer, int size, uint32_t timeout);
int16_t ModbusTCP_Recover(int16_t index);
// Drops every open master connection as after an error, before the kit
// starts again with all sockets closed; each reconnects at its interval.
void ModbusTCP_ResetConnections();

// --- request PDUs and reply storage shared by the three masters ---------------
// Builds the PDU (function code on the line first) of a request into out;
// the number of bytes, or -1 when the code is not accepted, the local range
// lies outside its table or the PDU would exceed cap.
int BuildMasterPdu(uint8_t* out, int cap, uint8_t function, int16_t local, int16_t remote, int16_t count);
// The byte count a read reply must carry, -1 for a write.
int MasterReadByteCount(uint8_t function, int16_t count);
// Stores the data of a read reply into the local table.
void StoreMasterReply(uint8_t function, int16_t local, int16_t count, const uint8_t* data);
