/*
 * Checks that calls taking a port number reach the two processor ports. Traffic first goes through
 * both DMA openers, and the reads, the empty result -6 and the refused settings come back as the
 * port's own functions return them. The second test covers settings and queries that COM1 and COM2
 * answer with fixed values.
 */
#include <gtest/gtest.h>

#include <string>

#include "proc_serial_fixture.h"
#include "serial/com.h"

namespace {

using Com12TablesTest = ProcSerialTest;

TEST_F(Com12TablesTest, GenericCallsReachComOneAndTwo) {
  ASSERT_EQ(InstallCom_DMA_1(115200, 8, 0, 1), 0);
  ASSERT_EQ(InstallCom_DMA_2(115200, 8, 0, 1), 0);
  EXPECT_EQ(ToComBufn(1, "one", 3), 3);
  EXPECT_EQ(ToComBufn(2, "two", 3), 3);
  EXPECT_EQ(WaitTransmitOver(1), 0);
  EXPECT_EQ(WaitTransmitOver(2), 0);
  EXPECT_EQ(hw->wire1.take_sent(), "one");
  EXPECT_EQ(hw->line2.take_sent(), "two");
  hw->wire1.feed("a");
  hw->line2.feed("b");
  run_ms(1);
  EXPECT_EQ(IsCom(1), 1);
  EXPECT_EQ(ReadCom(1), 'a');
  EXPECT_EQ(ReadCom(2), 'b');
  EXPECT_EQ(ReadCom(2), -6);
  EXPECT_EQ(SetBaudrate(2, 1), -13);
  EXPECT_EQ(SetDataFormat(1, 8, 3, 2), -3);
}

TEST_F(Com12TablesTest, NullEntriesOfComOneAndTwo) {
  ASSERT_EQ(InstallCom_1(9600, 8, 0, 1), 0);
  ASSERT_EQ(InstallCom_2(9600, 8, 0, 1), 0);
  EXPECT_EQ(GetCtsStatus(2), 1);
  EXPECT_EQ(GetDsrStatus(1), 1);
  EXPECT_EQ(GetDsrStatus(2), 1);
  EXPECT_EQ(GetMSR(2), 0);
  EXPECT_EQ(GetComFifoTriggerLevel(1), 1);
  EXPECT_EQ(SetComFifoTriggerLevel(2, 14), 0);
  EXPECT_EQ(GetComFifoTriggerLevel(2), 1);
  EXPECT_EQ(SetRtsControlMode(2, 2), 0);
  EXPECT_EQ(GetRtsControlMode(2), 0);
  // On COM1 setting the RTS mode also sets the CTS mode, so 2 reads back next; COM2 accepts the
  // same call and stays at 0.
  EXPECT_EQ(SetRtsControlMode(1, 2), 0);
  EXPECT_EQ(GetCtsControlMode(1), 2);
  EXPECT_EQ(TriggerLevel[0], 1);
  EXPECT_EQ(TriggerLevel[1], 1);
}

}  // namespace
