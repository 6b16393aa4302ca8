/*
 * Checks that the settings block in the chip, the running variables and the serial ports stay in
 * step. block1() gives the stored bytes directly, so a test can plant values before init() loads
 * them or look at what a setter has stored. Setters write, read back and return 0 or -1, and the
 * running value follows only a setting that was accepted.
 */
#include "fixture.h"
#include "server/comport.h"

namespace {

using Settings = GatewayFixture;

// Each port has four bytes from 12 + 4 * port: the mode, then the timeout with its low byte first.
// For COM2 the mode is at 20 and the timeout at 21 and 22.
int16_t storedTimeout(uint8_t* b, int port) { return static_cast<int16_t>(b[13 + 4 * port] | (b[14 + 4 * port] << 8)); }

TEST_F(Settings, ErasedBlockGetsItsDefaults) {
  // A start value other than 200 shows that init() sets it.
  ACKDELAY = 5;
  init();
  uint8_t* b = block1();
  EXPECT_EQ(b[0] | (b[1] << 8), 172);
  EXPECT_EQ(iModbusNetID, 1);
  EXPECT_EQ(iStationPerCOMPort, 255);
  EXPECT_EQ(iTotalCOMPort, kOpenPorts);  // the ports the server opened, not a new probe
  for (int p = 1; p <= kOpenPorts; ++p) {
    EXPECT_EQ(b[12 + 4 * p], 1) << p;
    EXPECT_EQ(mtModbusPort[p].iMode, COM_ModbusRTU_Gateway);
    EXPECT_EQ(storedTimeout(b, p), 200);
    EXPECT_EQ(mtModbusPort[p].iTimeout, 200);
    EXPECT_EQ(_ComEnableStatus[p - 1], 0);
    EXPECT_EQ(iModbusRTU_Blank[p], 3);
  }
  EXPECT_EQ(b[12 + 4 * 6], 0xFF) << "a port the server did not open is left alone";
  EXPECT_EQ(ACKDELAY, 200);
  EXPECT_EQ(gMemory_Size_AO, 100);
}

TEST_F(Settings, PortsAreProgrammedFromTheirSettings) {
  // ComData counts from 0, so this is COM4.
  ComData[3] = ComSetting{19200, 7, 1, 2, 0};
  init();
  EXPECT_EQ(wire(4).settings, (vb::LineSettings{19200, 7, 'E', 2}));
  EXPECT_EQ(iModbusRTU_Blank[4], 9);
}

TEST_F(Settings, StoredStampKeepsTheNetId) {
  // The stamp 172 marks the block as already set up, so init() keeps the stored Net ID instead of
  // writing the default 1.
  block1()[0] = 172;
  block1()[1] = 0;
  block1()[2] = 7;
  init();
  EXPECT_EQ(iModbusNetID, 7);
}

// A refused value does not stay in the chip: the read-back replaces it with a default, 10
// stations, 200 ms or mode 1, and the setter sees the difference and returns -1.
TEST_F(Settings, ValidatedReadsRewriteDefaults) {
  EXPECT_EQ(Set_StationPerCOMPort(0), -1);
  EXPECT_EQ(block1()[3], 10);
  EXPECT_EQ(Write_ModbusTimeout(2, 3855), -1);
  EXPECT_EQ(storedTimeout(block1(), 2), 200);
  EXPECT_EQ(Write_COMEnableMode(1, 10), -1);
  EXPECT_EQ(block1()[16], 1);
  chip.set_absent(true);
  // An absent chip reads as 0xFF, so the read-back after storing 3 cannot match.
  EXPECT_EQ(Read_NetID(), 255);
  EXPECT_EQ(Set_NetID(3), -1);
}

// Values outside 5 to 5000 are moved to the nearer limit and count as success.
TEST_F(Settings, TimeoutOutOfRangeKeepsTheClampedValue) {
  init();
  EXPECT_EQ(Set_ModbusTimeout(1, 9000), 0);
  EXPECT_EQ(storedTimeout(block1(), 1), 5000);
  EXPECT_EQ(mtModbusPort[1].iTimeout, 5000);
  EXPECT_EQ(Set_ModbusTimeout(1, 1), 0);
  EXPECT_EQ(mtModbusPort[1].iTimeout, 5);
}

TEST_F(Settings, DebugAndConsoleAreHeldByOnePortAtMost) {
  // Both ports are stored as debug, and init() gives the role to COM3, the later one.
  block1()[12 + 4 * 1] = 4;
  block1()[12 + 4 * 3] = 4;
  init();
  EXPECT_EQ(iDebugPort, 3);
  std::string table = serialOut(3);
  EXPECT_NE(table.find("COM1 ===> Debug     Baudrate=115200\n\r"), std::string::npos) << table;
  EXPECT_NE(table.find("COM2 ===> Modbus/RTU Gateway    Baudrate=115200\n\r"), std::string::npos);
  EXPECT_EQ(Set_COMEnableMode(1, COM_Debug), 0);  // already stored: nothing changes
  EXPECT_EQ(mtModbusPort[3].iMode, COM_Debug);
  // A real change takes the role from every other port that holds it, and the displaced ports go
  // to the tunnel in the store as well.
  EXPECT_EQ(Set_COMEnableMode(2, COM_Debug), 0);
  EXPECT_EQ(mtModbusPort[1].iMode, COM_Talmer);
  EXPECT_EQ(mtModbusPort[3].iMode, COM_Talmer);
  EXPECT_EQ(block1()[16], 0);
  EXPECT_EQ(_ComEnableStatus[1 - 1], 1);
  EXPECT_EQ(iDebugPort, 2);
  EXPECT_EQ(Set_COMEnableMode(4, COM_Console), 0);
  EXPECT_EQ(Set_COMEnableMode(1, COM_Console), 0);
  EXPECT_EQ(iConsolePort, 1);
  EXPECT_EQ(mtModbusPort[4].iMode, COM_Talmer);
  EXPECT_EQ(iDebugPort, 2);
}

// A slot still marked as used would belong to the old mode, so a change frees it. The tunnel
// status is 1 only while the port is in tunnel mode, and a refused mode changes neither the
// running nor the stored one.
TEST_F(Settings, ModeChangeFreesSlotsAndSwitchesTheTunnel) {
  init();
  mtModbusPort[2].iStatus[1] = 2;
  EXPECT_EQ(Set_COMEnableMode(2, COM_Talmer), 0);
  EXPECT_EQ(mtModbusPort[2].iStatus[1], 0);
  EXPECT_EQ(_ComEnableStatus[2 - 1], 1);
  EXPECT_EQ(Set_COMEnableMode(2, COM_ModbusRTU_Slave), 0);
  EXPECT_EQ(_ComEnableStatus[2 - 1], 0);
  for (int bad : {-1, 7, 9, 10, 200}) {
    EXPECT_EQ(Set_COMEnableMode(2, static_cast<int16_t>(bad)), -1) << bad;
    EXPECT_EQ(mtModbusPort[2].iMode, COM_ModbusRTU_Slave);
    EXPECT_EQ(block1()[20], 3);
  }
}

// The arguments are the sizes of DI, DO, AI and AO. Zero leaves a size alone: had it been applied
// to AI, the later 30 could not have taken effect. 500 is above the present 100 and is ignored.
TEST_F(Settings, MemorySizeOnlyNarrows) {
  init();
  Modbus_Memory_Size(100, 100, 0, 100);
  EXPECT_EQ(gMemory_Size_DO, 100);
  Modbus_Memory_Size(10, 20, 30, 500);
  EXPECT_EQ(gMemory_Size_DI, 10);
  EXPECT_EQ(gMemory_Size_DO, 20);
  EXPECT_EQ(gMemory_Size_AI, 30);
  EXPECT_EQ(gMemory_Size_AO, 100);
}

TEST_F(Settings, GapFollowsTheBaudRate) {
  // Slower lines need longer gaps. 1200 has no entry of its own and gets 15, the same as 9600.
  const std::pair<uint32_t, int16_t> gaps[] = {{2400, 50}, {4800, 28}, {9600, 15},  {19200, 9},
                                               {38400, 7}, {57600, 5}, {115200, 3}, {1200, 15}};
  for (auto [baud, gap] : gaps) EXPECT_EQ(ModbusRTUGap(baud), gap) << baud;
}

}  // namespace
