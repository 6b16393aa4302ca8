// The Telnet console over a real kit connection: the option negotiation,
// line editing, the "/" commands, numbered commands, one session at a time
// and the idle time-out on the board's virtual clock.
#include "manage/telnet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/eeprom.h"
#include "platform/kit/kit_api.h"
#include "server/comport.h"
#include "server/talm.h"
#include "tests/unit/server/config_fixture.h"

namespace {

std::string g_driver_log;
template <int P>
int FakeBaud(uint32_t b) {
  g_driver_log += "baud" + std::to_string(P) + "=" + std::to_string(b) + " ";
  return 0;
}
template <int P>
int FakeFormat(int d, int p, int s) {
  g_driver_log += "fmt" + std::to_string(P) + "=" + std::to_string(d) + std::to_string(p) + std::to_string(s) + " ";
  return 0;
}
const ComBaudFn kBaud[9] = {FakeBaud<0>, FakeBaud<1>, FakeBaud<2>, FakeBaud<3>, FakeBaud<4>,
                            FakeBaud<5>, FakeBaud<6>, FakeBaud<7>, FakeBaud<8>};
const ComFormatFn kFormat[9] = {FakeFormat<0>, FakeFormat<1>, FakeFormat<2>, FakeFormat<3>, FakeFormat<4>,
                                FakeFormat<5>, FakeFormat<6>, FakeFormat<7>, FakeFormat<8>};

const std::string kWillEcho = "\xFF\xFB\x01", kWillSga = "\xFF\xFB\x03";

struct TelnetFixture : configtest::ConfigFixture {
  int16_t saved_ports = port_no;
  const ComBaudFn* saved_baud = _SetBaudrate_;
  const ComFormatFn* saved_format = _SetDataFormat_;
  ComSetting saved_com[kComPorts];
  std::string prompt;

  void SetUp() override {
    ConfigFixture::SetUp();
    std::copy(ComData, ComData + kComPorts, saved_com);
    port_no = 4;
    OpMode = 0;
    _SetBaudrate_ = kBaud;
    _SetDataFormat_ = kFormat;
    g_driver_log.clear();
    for (int i = 0; i < 4; ++i) ComData[i] = {115200, 8, 0, 1, 0};
    const uint8_t ip[4] = {192, 168, 255, 1}, mask[4] = {255, 255, 0, 0}, gw[4] = {192, 168, 0, 1};
    SetIp(ip);
    SetMask(mask);
    SetGateway(gw);
    TelnetCmdPacket.socket = -1;
    TelnetOptionState = 0;
    bTelnetEchoMode = 1;
    RestartTalmer = 0;
    prompt = std::string("\r\n") + GetserverName() + ">";
  }
  void TearDown() override {
    std::copy(saved_com, saved_com + kComPorts, ComData);
    port_no = saved_ports;
    _SetBaudrate_ = saved_baud;
    _SetDataFormat_ = saved_format;
    TelnetCmdPacket.socket = -1;
    bTelnetEchoMode = 1;
    RestartTalmer = 0;
    ConfigFixture::TearDown();
  }

  void Open() {
    ASSERT_EQ(TalmTelnet(client.kit_socket, 0), 1);
    ASSERT_EQ(client.read(), kWillEcho);
  }
  std::string Send(const std::string& bytes) {
    client.write(bytes);
    TalmTelnet(client.kit_socket, 1);
    return client.read();
  }
  void Advance(uint32_t ms) { board.run_until(board.now() + ms * vb::kMs); }
  // A session past the negotiation, as a client that refused the echo
  // offer by typing at once.
  void OpenPlain() {
    Open();
    TelnetOptionState = 0;
  }
};

struct Step {
  std::string send, reply;
};

TEST_F(TelnetFixture, NegotiationTable) {
  const std::string version = "v3.2.25[06/18/2008]";
  const std::vector<std::vector<Step>> scripts = {
      // accepts the echo offer, then answers the suppress-go-ahead offer
      {{"\xFF\xFD\x01", kWillSga}, {"\xFF\xFD\x03", "<prompt>"}, {"01\r", "01\r\n" + version + "<prompt>"}},
      // refuses the echo offer: no echo from then on
      {{"\xFF\xFE\x01", "<prompt>"}, {"01\r", version + "<prompt>"}},
      // other options are ignored while the echo answer is awaited
      {{"\xFF\xFB\x1F", ""}, {"\xFF\xFD\x01", kWillSga}, {"01\r", "01\r\n" + version + "<prompt>"}},
      // a raw client that types at once
      {{"01\r", "01\r\n" + version + "<prompt>"}},
      // commands inside a segment are stripped wherever they stand
      {{"0\xFF\xFB\x1F"
        "1\xFF\xFA\x18\x01\xFF\xF0\r",
        "01\r\n" + version + "<prompt>"}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    TelnetCmdPacket.socket = -1;
    bTelnetEchoMode = 1;
    Open();
    for (const Step& st : scripts[i]) {
      std::string want = st.reply;
      if (size_t p = want.find("<prompt>"); p != std::string::npos) want.replace(p, 8, prompt);
      EXPECT_EQ(Send(st.send), want) << "script " << i;
    }
  }
}

TEST_F(TelnetFixture, LineEditing) {
  const std::string version = "v3.2.25[06/18/2008]";
  const std::string ver = version + "\r\nOS version:" + GetOsVer() + prompt;
  OpenPlain();
  // BS and DEL (the Backspace key of most terminals) both erase; the echo
  // takes the character off the screen, and an erase on an empty line
  // echoes nothing.
  for (const std::string erase : {"\b", "\x7F"}) {
    EXPECT_EQ(Send("/vex" + erase + "r\r"), "/vex\b \br\r\n" + ver) << int(erase[0]);
    EXPECT_EQ(Send(erase + erase + "01x"), "01x");  // a line in several segments
    EXPECT_EQ(Send(erase + "\r"), "\b \b\r\n" + version + prompt);
  }
  EXPECT_EQ(Send("/verxx\b\x7F\r"), "/verxx\b \b\b \b\r\n" + ver);
  EXPECT_EQ(Send("\n"), "");                       // the LF of a CR LF sent apart starts no line
  std::string line = "01" + std::string(83, 'x');  // complete at 80 characters
  EXPECT_EQ(Send(line), line.substr(0, 80) + version + prompt);
  EXPECT_EQ(Send("\r"), "\r\n" + prompt);  // an empty line goes nowhere
}

TEST_F(TelnetFixture, SlashCommands) {
  const Step cases[] = {
      {"/ip", "Ip=192.168.255.1\r\nMASK=255.255.0.0\r\nGATEWAY=192.168.0.1"},
      {"/ip=10.0.0.5", "Ip=10.0.0.5"},
      {"/ip=10.0.0", "Ip=10.0.0.5"},
      {"/ip=10.0.0.300", "Ip=10.0.0.5"},
      {"/ip=10.0.x.6", "Ip=10.0.0.5"},
      {"/MASK=255.255.255.0", "MASK=255.255.255.0"},
      {"/gateway=10.0.0.1", "GATEWAY=10.0.0.1"},
      {"/com4=9600,n,8,1", "\r\nCOM4=9600,8,N,1"},
      {"/com5=9600", "The MAX COM PORT number is COM4"},
      {"/com0=19200", "\r\nCOM1=19200,8,N,1\r\nCOM2=19200,8,N,1\r\nCOM3=19200,8,N,1\r\nCOM4=19200,8,N,1"},
      {"/com1 9600", "Unknown command."},
      {"/com1=921600", "\r\nCOM1: setting refused, nothing changed\r\nCOM1=19200,8,N,1"},
      {"/com2=m", "\r\nCOM2: setting refused, nothing changed\r\nCOM2=19200,8,N,1"},
      {"/com3=300,5,o,2", "\r\nCOM3=300,5,O,2"},
      {"/com3=921600:E", "\r\nCOM3=921600,5,E,2"},
      {"/m=1", "Operation Mode=1(/M1)"},
      {"/m0", "Operation Mode=0(/M0)"},
      {"/m", "Operation Mode=0(/M0)"},
      {"/m1", "Operation Mode=1(/M1)"},
      {"/nothing", "Unknown command."},
      {"/", ""},
      {"/echo=off", "ECHO OFF"},
  };
  OpenPlain();
  for (const Step& c : cases) {
    std::string echo = bTelnetEchoMode ? c.send + "\r\n" : "";
    EXPECT_EQ(Send(c.send + "\r"), echo + c.reply + prompt) << c.send;
  }
  EXPECT_EQ(bTelnetEchoMode, 0);
  uint8_t ip[4];
  GetIp(ip);
  EXPECT_EQ(ip[0], 10);
  EXPECT_EQ(ip[3], 5);
  // Saved where something changed, applied through the server's call tables.
  EXPECT_EQ(block0()[16 * 3 + 1], 19200 >> 8);
  EXPECT_EQ(block0()[16 * 2 + 4], 5);
  EXPECT_NE(g_driver_log.find("baud4=9600 "), std::string::npos);
  EXPECT_NE(g_driver_log.find("fmt3=522 "), std::string::npos);
  EXPECT_EQ(g_driver_log.find("baud1=921600"), std::string::npos);
  EXPECT_EQ(Send("/quit\r"), "");
  EXPECT_EQ(TelnetCmdPacket.socket, -1);
  EXPECT_EQ(kit::test::host_fd(client.kit_socket), -1);
}

TEST_F(TelnetFixture, OneSessionUntilItHasBeenIdleLongEnough) {
  OpenPlain();
  KitPeer second;
  ASSERT_TRUE(second.open());
  EXPECT_EQ(TalmTelnet(second.kit_socket, 0), 0);  // refused at once
  EXPECT_EQ(kit::test::host_fd(second.kit_socket), -1);
  second.kit_socket = -1;
  second.close();
  Advance(P23TimeOut - 1000);
  Send("0");  // input restarts the idle time
  Advance(P23TimeOut - 1000);
  CheckTelnetTimeout();
  EXPECT_EQ(TelnetCmdPacket.socket, client.kit_socket);
  KitPeer third;
  ASSERT_TRUE(third.open());
  Advance(1000);
  EXPECT_EQ(TalmTelnet(third.kit_socket, 0), 1);  // takes over
  EXPECT_EQ(third.read(), kWillEcho);
  EXPECT_EQ(kit::test::host_fd(client.kit_socket), -1);
  Advance(P23TimeOut);
  CheckTelnetTimeout();  // the idle session is closed
  EXPECT_EQ(TelnetCmdPacket.socket, -1);
  EXPECT_EQ(kit::test::host_fd(third.kit_socket), -1);
  third.kit_socket = -1;
  third.close();
}

}  // namespace
