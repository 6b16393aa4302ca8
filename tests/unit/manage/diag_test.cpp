// The connection reports over a real kit connection.
#include "manage/diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/kit/kit_api.h"
#include "server/tcpprint.h"
#include "tests/unit/server/config_fixture.h"

namespace {

// Checks the text of the connection reports against a table of known contents. SetUp lets the base
// fixture start first, saves the 32 kit records and replaces them with four planted ones and 28
// zeroed ones. The tests then compare exact text read back through the client. TearDown puts the
// saved records back before the base fixture's own teardown runs.
struct DiagFixture : configtest::ConfigFixture {
  kit::ConnBlock saved[32];
  void SetUp() override {
    ConfigFixture::SetUp();
    std::copy(kit::connblo, kit::connblo + 32, saved);
    for (auto& c : kit::connblo) c = kit::ConnBlock{};
    const uint8_t records[4][2] = {{1, 16}, {1, 1}, {1, 17}, {2, 12}};  // in-use byte, TCP state
    for (int i = 0; i < 4; ++i) {
      kit::connblo[i].use = records[i][0];
      kit::connblo[i].state = records[i][1];
    }
  }
  void TearDown() override {
    std::copy(saved, saved + 32, kit::connblo);
    ConfigFixture::TearDown();
  }
};

TEST_F(DiagFixture, ConnectionReportPairsTheRecords) {
  ShowSocketStatus1(client.kit_socket);
  TcpFlush();
  std::string out = client.read();
  // An entry is index=state:name, then the in-use byte as stat; the first line, with two entries
  // and its CR LF, is 52 characters long.
  EXPECT_EQ(out.substr(0, 52), "[00=16:LISTEN],stat=1 , [01=01:ESTABLISHED],stat=1\r\n");
  EXPECT_NE(out.find("[02=17:ACTCONN],stat=1 , [03=12:!!!UnKnown STATE!!!],stat=2\r\n"), std::string::npos);
  EXPECT_NE(out.find("[30=00:NOT_USED_YET],stat=0 , [31=00:NOT_USED_YET],stat=0\r\n"), std::string::npos);
  // 32 records, two to a line, give 16 line feeds.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 16);
}

TEST_F(DiagFixture, FullReportEndsWithTheInterfaceState) {
  ShowTestMessage1(client.kit_socket);
  std::string out = client.read();
  EXPECT_NE(out.find("\rkr52tl.lib Ver. 2.14[Oct 24 2018],netkit.lib Ver. 1.30[Jul 28 2014]\r\n[00=16:"),
            std::string::npos);
  EXPECT_NE(out.find("\r\nInbuf:head=0,tail=0,Outbuf:head=0,tail=0,\r\nhwflag=0 inp(netp->port+TSR)="),
            std::string::npos);
  EXPECT_NE(out.find("\r 8019AS reset=0,KR52T reset="), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
}

}  // namespace
