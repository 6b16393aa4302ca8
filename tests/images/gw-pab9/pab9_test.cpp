#include "variants/gw-pab9/pab9.h"

#include "tests/unit/user/ioboard_fixture.h"

namespace {

struct Pab9 : boardtest::IoboardTest {
  Pab9() : IoboardTest("PAB9") {}
};

TEST_F(Pab9, FourteenInputsInTheWord) {
  EXPECT_EQ(PAB9_Init(), 0);
  for (uint32_t bits : {0x0000u, 0x3FFFu, 0x2001u, 0x1555u}) {
    pab.set_inputs(bits);
    EXPECT_EQ(PAB9_Read_All_DI(), int(bits));  // bits 14 and 15 read high on the bus but are never set
  }
  EXPECT_EQ(PAB9_Read_One_DI(0), 1);
  EXPECT_EQ(PAB9_Read_One_DI(13), 0);
  EXPECT_EQ(PAB9_Read_One_DI(15), 0);
}

}  // namespace
