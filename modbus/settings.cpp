// Modbus settings in EEPROM block 1, the per-port records and the start of
// the gateway.
#include "board/lib.h"
#include "modbus/modbus.h"
#include "platform/kit/kit.h"

// Keeps the gateway settings in EEPROM and mirrors them in globals and per-port records that the
// request handling works from. Reading a stored count, mode or timeout also repairs an unusable
// value; writing checks itself by reading back; the Set_ functions skip the write when EEPROM
// already holds the value and update RAM only after a successful write. InitModbus loads the lot:
// version stamp first, then the port count, then one record per port, and last the table sizes
// that later limit Modbus_Memory_Size.
ModbusPortInfo mtModbusPort[kModbusPorts + 1];

int16_t iModbusNetID = 1;
int16_t iStationPerCOMPort = 10;
int16_t iTotalCOMPort = 0;
int16_t iDebugPort = 0;
int16_t iConsolePort = 0;
int16_t iEnableUpLinkPort = 502;
// Ports count from 1, so element 0 is spare. initPort derives the value from the baud rate; the
// serial slaves stop collecting a request when no byte has come for this long, or for twice as
// long in ASCII mode.
int16_t iModbusRTU_Blank[kModbusPorts + 1];

uint8_t* iMemory_MB_DI = nullptr;
uint8_t* iMemory_MB_DO = nullptr;
int16_t* iMemory_MB_AI = nullptr;
int16_t* iMemory_MB_AO = nullptr;
int16_t gMemory_Size_DI = 0, gMemory_Size_DO = 0, gMemory_Size_AI = 0, gMemory_Size_AO = 0;

uint32_t lCRCError = 0, lTimeoutError = 0;
const uint8_t MBus_Lib_Major = 1, MBus_Lib_Minor = 7, MBus_Lib_Reversion = 2;
const int16_t iMBus_Lib_Version = 172;
const char MBTCP_Lib_Date[] = "May 26 2011";

namespace {

constexpr int kAddrStamp = 0;
constexpr int kAddrNetID = 2;
constexpr int kAddrStations = 3;
constexpr int16_t kDefaultTimeout = 200;
constexpr int16_t kTimeoutMin = 5, kTimeoutMax = 5000, kTimeoutErased = 3855;

// The tables' real sizes, learnt at InitModbus; the bounds never exceed them.
int16_t realSizeDI = 0, realSizeDO = 0, realSizeAI = 0, realSizeAO = 0;

// Each port has a stride of four bytes: port 1 keeps its mode at 16 and its timeout word at 17 and
// 18, port 2 starts at 20.
int modeAddr(int16_t port) { return 12 + 4 * port; }
int timeoutAddr(int16_t port) { return 13 + 4 * port; }

int16_t readByte(int addr) {
  int v = EE_RandomRead(kModbusEepromBlock, addr);
  // A failed read looks the same as a stored 255, so callers cannot tell the two apart.
  return v < 0 ? 255 : static_cast<int16_t>(v & 0xFF);
}

void writeByte(int addr, int value) {
  EE_WriteEnable();
  EE_RandomWrite(kModbusEepromBlock, addr, value & 0xFF);
  EE_WriteProtect();
}

// The low byte comes first, as in writeWord. A failed read gives -1, which both the timeout check
// and the version check refuse.
int16_t readWord(int addr) {
  uint8_t b[2] = {0xFF, 0xFF};
  if (EE_MultiRead(kModbusEepromBlock, addr, 2, b) != 0) return -1;
  return static_cast<int16_t>(b[0] | (b[1] << 8));
}

void writeWord(int addr, int16_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
  EE_WriteEnable();
  EE_MultiWrite(kModbusEepromBlock, addr, 2, b);
  EE_WriteProtect();
}

// 3855 lies inside the range of 5 to 5000 but is refused too, so Read_ModbusTimeout replaces it
// with 200.
bool validTimeout(int16_t ms) { return ms >= kTimeoutMin && ms <= kTimeoutMax && ms != kTimeoutErased; }

int16_t clampTimeout(int16_t ms) { return ms < kTimeoutMin ? kTimeoutMin : ms > kTimeoutMax ? kTimeoutMax : ms; }

void freeSlots(int16_t port) {
  for (int k = 0; k < kCommandBuffers; ++k) mtModbusPort[port].iStatus[k] = 0;
}

// Keeps at most one port in the given exclusive mode (debug or console) and
// returns the port that holds it, 0 for none.
int16_t settleExclusiveMode(int16_t port, int16_t mode, int16_t exclusive, int16_t* result) {
  int16_t holder = 0;
  for (int16_t i = 1; i <= iTotalCOMPort; ++i) {
    ModbusPortInfo& info = mtModbusPort[i];
    // Only a port that has just taken this mode displaces another holder; for other modes the loop
    // merely searches. A displaced port falls back to COM_Talmer in EEPROM and RAM, and its slots
    // are freed before it is enabled again.
    if (mode == exclusive && i != port && info.iMode == exclusive) {
      *result = Write_COMEnableMode(i, COM_Talmer);
      info.iMode = COM_Talmer;
      freeSlots(i);
      EnableCom(i);
    }
    if (info.iMode == exclusive) holder = i;
  }
  return holder;
}

// Indexed by the mode number, so the order must follow the values of the COM_ modes. Both
// arguments, %d and %lu, must stay in each line because printPortTable passes them to whichever is
// chosen.
const char* const kModeLines[] = {
    "COM%d ===> Talmer     Baudrate=%lu\n\r",          "COM%d ===> Modbus/RTU Gateway    Baudrate=%lu\n\r",
    "COM%d ===> Programming     Baudrate=%lu\n\r",     "COM%d ===> ModbusRTU_Slave    Baudrate=%lu\n\r",
    "COM%d ===> Debug     Baudrate=%lu\n\r",           "COM%d ===> Console   Baudrate=%lu\n\r",
    "COM%d ===> ModbusASCII_Slave   Baudrate=%lu\n\r",
};

void printPortTable() {
  for (int16_t p = 1; p <= iTotalCOMPort; ++p) {
    int16_t mode = mtModbusPort[p].iMode;
    // Read_COMEnableMode lets stored values below 10 through, so a mode without a line in the
    // table has to be skipped here.
    if (mode < 0 || mode > COM_ModbusASCII_Slave) continue;
    printCom(iDebugPort, kModeLines[mode], p, static_cast<unsigned long>(ComData[p - 1].baud));
  }
}

// Brings the port's line settings, record and gap into step with ComData, which counts from 0
// while ports count from 1. Reading mode and timeout may also write defaults to EEPROM. If several
// ports are stored as debug ports, the last one initialised wins.
void initPort(int16_t p) {
  RefreshWDT();
  const ComSetting& cs = ComData[p - 1];
  SetBaudrate(p, cs.baud);
  SetDataFormat(p, cs.data_bits, cs.parity, cs.stop_bits);
  ModbusPortInfo& info = mtModbusPort[p];
  info.iMode = Read_COMEnableMode(p);
  if (info.iMode > 0) DisableCom(p);
  info.iIndex = 0;
  freeSlots(p);
  if (info.iMode == COM_Debug) iDebugPort = p;
  info.iTimeout = Read_ModbusTimeout(p);
  iModbusRTU_Blank[p] = ModbusRTUGap(cs.baud);
}

// A missing table or a negative size counts as empty, so no bound is ever set above 0 for it.
int16_t sizeOf(const void* table, int16_t size) { return table == nullptr || size < 0 ? 0 : size; }

}  // namespace

int16_t Read_NetID() { return readByte(kAddrNetID); }

int16_t Write_NetID(int16_t id) {
  writeByte(kAddrNetID, id);
  // Only the low byte is stored, so the comparison is masked: 300 is stored as 44 and still counts
  // as written.
  return Read_NetID() == (id & 0xFF) ? 0 : -1;
}

int16_t Set_NetID(int16_t id) {
  if (Read_NetID() == id) return 0;
  int16_t r = Write_NetID(id);
  if (r == 0) iModbusNetID = id;
  return r;
}

int16_t Get_Modbus_Lib_Ver_FromEEPROM() {
  int16_t stamp = readWord(kAddrStamp);
  // A stamp outside 130 to 999 is reported as 0, which differs from iMBus_Lib_Version and so makes
  // InitModbus write a new one.
  return stamp >= 130 && stamp <= 999 ? stamp : 0;
}

int16_t Set_Modbus_Lib_Ver_ToEEPROM(int16_t stamp) {
  writeWord(kAddrStamp, stamp);
  return Get_Modbus_Lib_Ver_FromEEPROM() == stamp ? 0 : -1;
}

int16_t Read_StationPerCOMPort() {
  int16_t n = readByte(kAddrStations);
  if (n == 0) {
    writeByte(kAddrStations, 10);
    n = 10;
  }
  return n;
}

int16_t Write_StationPerCOMPort(int16_t n) {
  writeByte(kAddrStations, n);
  // Writing 0 returns -1, because the read-back replaces a stored 0 with 10.
  return Read_StationPerCOMPort() == (n & 0xFF) ? 0 : -1;
}

int16_t Set_StationPerCOMPort(int16_t n) {
  n &= 0xFF;
  if (Read_StationPerCOMPort() == n) return 0;
  int16_t r = Write_StationPerCOMPort(n);
  if (r == 0) iStationPerCOMPort = n;
  return r;
}

int16_t Read_COMEnableMode(int16_t port) {
  int16_t mode = readByte(modeAddr(port));
  if (mode >= 10) {
    writeByte(modeAddr(port), COM_ModbusRTU_Gateway);
    mode = COM_ModbusRTU_Gateway;
  }
  return mode;
}

int16_t Write_COMEnableMode(int16_t port, int16_t mode) {
  if (mode > 10 || mode < 0) mode = COM_ModbusRTU_Gateway;
  writeByte(modeAddr(port), mode);
  return Read_COMEnableMode(port) == mode ? 0 : -1;
}

// EEPROM is written and verified before the record changes, so a failed write leaves the running
// mode as it was. A mode that is already stored returns 0 at once, without touching the slots or
// the port.
int16_t Set_COMEnableMode(int16_t port, int16_t mode) {
  if (port < 1 || port > kModbusPorts || mode < COM_Talmer || mode > COM_ModbusASCII_Slave) return -1;
  if (Read_COMEnableMode(port) == mode) return 0;
  int16_t result = Write_COMEnableMode(port, mode);
  if (result != 0) return -1;
  mtModbusPort[port].iMode = mode;
  iDebugPort = 0;
  iConsolePort = 0;
  iEnableUpLinkPort = 502;
  iDebugPort = settleExclusiveMode(port, mode, COM_Debug, &result);
  iConsolePort = settleExclusiveMode(port, mode, COM_Console, &result);
  freeSlots(port);
  if (mode == COM_Talmer)
    EnableCom(port);
  else
    DisableCom(port);
  return result;
}

int16_t Read_ModbusTimeout(int16_t port) {
  int16_t ms = readWord(timeoutAddr(port));
  if (!validTimeout(ms)) {
    writeWord(timeoutAddr(port), kDefaultTimeout);
    ms = kDefaultTimeout;
  }
  return ms;
}

int16_t Write_ModbusTimeout(int16_t port, int16_t ms) {
  ms = clampTimeout(ms);
  writeWord(timeoutAddr(port), ms);
  return Read_ModbusTimeout(port) == ms ? 0 : -1;
}

int16_t Set_ModbusTimeout(int16_t port, int16_t ms) {
  if (Read_ModbusTimeout(port) == ms) return 0;
  int16_t r = Write_ModbusTimeout(port, ms);
  // The record takes the clamped value that went to EEPROM: a request for 9000 becomes 5000 in
  // both.
  if (r == 0) mtModbusPort[port].iTimeout = clampTimeout(ms);
  return r;
}

// Slower lines need a longer silence before a frame counts as ended. A baud rate that is not
// listed gets 15, the value for 9600.
int16_t ModbusRTUGap(uint32_t baud) {
  switch (baud) {
    case 2400:
      return 50;
    case 4800:
      return 28;
    case 9600:
      return 15;
    case 19200:
      return 9;
    case 38400:
      return 7;
    case 57600:
      return 5;
    case 115200:
      return 3;
    default:
      return 15;
  }
}

// Changes the four bounds together or not at all: one size of 0 or less leaves them as they are.
// With a real size of 100, asking for 150 gives 100 and asking for 40 gives 40.
void Modbus_Memory_Size(int16_t di, int16_t dout, int16_t ai, int16_t ao) {
  if (di <= 0 || dout <= 0 || ai <= 0 || ao <= 0) return;
  gMemory_Size_DI = di < realSizeDI ? di : realSizeDI;
  gMemory_Size_DO = dout < realSizeDO ? dout : realSizeDO;
  gMemory_Size_AI = ai < realSizeAI ? ai : realSizeAI;
  gMemory_Size_AO = ao < realSizeAO ? ao : realSizeAO;
}

int16_t InitModbus(uint8_t* di, uint8_t* dout, int16_t* ai, int16_t* ao, int16_t diSize, int16_t doSize, int16_t aiSize,
                   int16_t aoSize) {
  iMemory_MB_DI = di;
  iMemory_MB_DO = dout;
  iMemory_MB_AI = ai;
  iMemory_MB_AO = ao;
  RefreshWDT();
  InitLib();
  // A missing or different stamp puts the net ID back to 1; the other stored settings stay. This
  // has to come before the net ID is loaded below.
  if (Get_Modbus_Lib_Ver_FromEEPROM() != iMBus_Lib_Version) {
    Set_Modbus_Lib_Ver_ToEEPROM(iMBus_Lib_Version);
    Write_NetID(1);
  }
  // Only the ports that the server opened are served.
  iTotalCOMPort = port_no < 0 ? 0 : port_no > kModbusPorts ? kModbusPorts : port_no;
  iModbusNetID = Read_NetID();
  iStationPerCOMPort = Read_StationPerCOMPort();
  for (int16_t p = 1; p <= iTotalCOMPort; ++p) initPort(p);
  // Printing waits until the ports are set up, because the debug port may be the last one and the
  // table shows modes read in initPort.
  if (iDebugPort != 0) printPortTable();
  realSizeDI = gMemory_Size_DI = sizeOf(di, diSize);
  realSizeDO = gMemory_Size_DO = sizeOf(dout, doSize);
  realSizeAI = gMemory_Size_AI = sizeOf(ai, aiSize);
  realSizeAO = gMemory_Size_AO = sizeOf(ao, aoSize);
  ACKDELAY = 200;
  return 0;
}
