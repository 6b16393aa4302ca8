// The setup page over a real kit connection and the EEPROM model: the form's
// parameters, the record repair, the reset request, and requests split over
// segments or interleaved with another connection.
#include "manage/http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/eeprom.h"
#include "net/hosttable.h"
#include "server/talm.h"
#include "tests/unit/server/config_fixture.h"

namespace {

const char kHeader[] = "HTTP/1.0 200 OK\r\nServer: KR52T\r\nContent-type: text/html\r\n\r\n";

std::vector<uint8_t> Record(uint32_t baud, uint8_t data, uint8_t parity, uint8_t stop) {
  std::vector<uint8_t> r = {uint8_t(baud), uint8_t(baud >> 8), uint8_t(baud >> 16), uint8_t(baud >> 24), data, parity,
                            stop};
  uint8_t sum = 0;
  for (uint8_t b : r) sum = uint8_t(sum + b);
  r.push_back(sum);
  return r;
}

struct HttpFixture : configtest::ConfigFixture {
  int16_t saved_ports = port_no;
  NetDataRow host{};
  NetDataRow gateway{};
  std::vector<std::unique_ptr<KitPeer>> peers;

  void SetUp() override {
    ConfigFixture::SetUp();
    port_no = 4;
    QuitTalmer = ResetTalmr = 0;
    bTalmEnableWDT = 0;
    const uint8_t ip[4] = {192, 168, 255, 1}, mask[4] = {255, 255, 0, 0}, gw[4] = {192, 168, 0, 1};
    std::memcpy(host.ip, ip, 4);
    std::memcpy(host.mask, mask, 4);
    std::memcpy(gateway.ip, gw, 4);
    NetHost = &host;
    NetGateway = &gateway;
    SetIp(ip);
    SetMask(mask);
    SetGateway(gw);
    for (int p = 1; p <= 4; ++p) StoreRecord(p, Record(9600, 8, 0, 1));
  }
  void TearDown() override {
    for (auto& p : peers) {
      SocketType[p->kit_socket] = 0;
      sst[p->kit_socket].flag = 0;
      p->close();
    }
    for (auto& r : http) r.state = 0;
    port_no = saved_ports;
    QuitTalmer = ResetTalmr = 0;
    bTalmEnableWDT = 1;
    NetHost = NetGateway = nullptr;
    ConfigFixture::TearDown();
  }

  void StoreRecord(int port, const std::vector<uint8_t>& rec) {
    std::copy(rec.begin(), rec.end(), block0() + 16 * (port - 1));
  }
  std::vector<uint8_t> StoredRecord(int port) {
    return std::vector<uint8_t>(block0() + 16 * (port - 1), block0() + 16 * (port - 1) + 8);
  }

  KitPeer& Connect() {
    peers.push_back(std::make_unique<KitPeer>());
    KitPeer& p = *peers.back();
    EXPECT_TRUE(p.open());
    SocketType[p.kit_socket] = 2;
    sst[p.kit_socket].flag = 1;
    TalmHttp(p.kit_socket, 0);
    return p;
  }
  void Send(KitPeer& p, const std::string& segment) {
    p.write(segment);
    TalmHttp(p.kit_socket, 1);
  }
  // The request in the given segments, each read by its own receive.
  std::string Request(const std::vector<std::string>& segments) {
    KitPeer& p = Connect();
    for (const std::string& s : segments) Send(p, s);
    return p.read(50);
  }
  std::string Post(const std::string& body) {
    return Request({"POST /setup.cgi HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
  }
};

TEST_F(HttpFixture, PostOfTheFormStoresTheRecordAndTheAddress) {
  std::string page =
      Request({"POST /setup.cgi HTTP/1.0\r\nHost: m\r\n\r\n"
               "COM=2&baud=19200&data=8&parity=0&stop=1&IP=192.168.0.5&MASK=255.255.0.0"
               "&GATEWAY=192.168.0.1"});
  EXPECT_EQ(page.rfind(kHeader, 0), 0u);
  EXPECT_EQ(StoredRecord(2), (std::vector<uint8_t>{0x00, 0x4B, 0x00, 0x00, 8, 0, 1, 0x54}));
  EXPECT_EQ(StoredRecord(1), Record(9600, 8, 0, 1));
  uint8_t ip[4];
  GetIp(ip);
  EXPECT_EQ(std::vector<uint8_t>(ip, ip + 4), (std::vector<uint8_t>{192, 168, 0, 5}));
  EXPECT_NE(page.find("<td><b>192.168.255.1</b></td><td><input type=\"text\" size=\"12\" name=\"IP\" "
                      "value=\"192.168.0.5\">"),
            std::string::npos);
  EXPECT_NE(page.find("COM2:19200,8,N,1<br>"), std::string::npos);
  EXPECT_NE(page.find("<option selected value=\"2\">COM2</option>"), std::string::npos);
  EXPECT_NE(page.find("<option selected value=\"19200\">19200</option>"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 9), "</html>\r\n");
  EXPECT_EQ(QuitTalmer, 0);
}

TEST_F(HttpFixture, ParametersThatChangeNothing) {
  const std::vector<uint8_t> before(block0(), block0() + 64);
  uint8_t ip[4];
  struct Case {
    const char* body;
    const char* on_page;  // the page names what it refused, or nothing
  };
  const Case cases[] = {
      {"baud=4800&COM=1", ""},  // before any COM
      {"ip=1.2.3.4", ""},
      {"COM=1&baud=12345&data=9&parity=5&stop=3", "baud=12345 data=9 parity=5 stop=3"},
      {"COM=9&baud=4800", "COM=9"},  // COM5 and up are not in a four-port form
      {"IP=300.1.1.1&MASK=1.2.3", "IP=300.1.1.1 MASK=1.2.3"},
      {"COM=1&baud=<b>", "baud=&lt;b&gt;"},
  };
  for (const Case& c : cases) {
    std::string page = Post(c.body);
    EXPECT_EQ(page.rfind(kHeader, 0), 0u) << c.body;
    size_t note = page.find("Not changed (not a value of the form): ");
    if (*c.on_page) {
      EXPECT_NE(page.find(std::string("Not changed (not a value of the form): ") + c.on_page + "</b>"),
                std::string::npos)
          << c.body;
    } else {
      EXPECT_EQ(note, std::string::npos) << c.body;
    }
    EXPECT_EQ(std::vector<uint8_t>(block0(), block0() + 64), before) << c.body;
    GetIp(ip);
    EXPECT_EQ(ip[3], 1) << c.body;
  }
}

TEST_F(HttpFixture, RecordRepair) {
  std::vector<uint8_t> bad = Record(19200, 8, 0, 1);
  bad[7] ^= 1;
  StoreRecord(1, bad);
  StoreRecord(3, bad);
  std::string page = Request({"GET / HTTP/1.0\r\n"});
  // The plain page selects COM1: both damaged records become the default
  // and are stored.
  EXPECT_EQ(StoredRecord(1), Record(9600, 8, 0, 1));
  EXPECT_EQ(StoredRecord(3), Record(9600, 8, 0, 1));
  EXPECT_NE(page.find("COM1:9600,8,N,1<br>COM2:9600,8,N,1<br>COM3:9600,8,N,1<br>"), std::string::npos);
  // A selected port's damaged record is the default in memory only.
  StoreRecord(2, bad);
  page = Post("COM=2");
  EXPECT_NE(page.find("COM2:9600,8,N,1<br>"), std::string::npos);
  EXPECT_EQ(StoredRecord(2), bad);
  // A stored parity outside the list prints as "?" and is offered as it is.
  StoreRecord(4, Record(9600, 8, 7, 1));
  page = Post("COM=4");
  EXPECT_NE(page.find("COM4:9600,8,?,1<br>"), std::string::npos);
  EXPECT_NE(page.find("<select name=\"parity\"><option selected value=\"7\">7</option><option value=\"0\">None"),
            std::string::npos);
}

// A setting outside the form's lists is the selected option of its list, so
// a browser sends it back and a form that changes only the address keeps it.
TEST_F(HttpFixture, SettingOutsideTheListsSurvivesTheForm) {
  StoreRecord(1, Record(300, 6, 0, 1));
  std::string page = Request({"GET / HTTP/1.0\r\n"});
  EXPECT_NE(page.find("<select name=\"baud\"><option selected value=\"300\">300</option><option value=\"115200\">"),
            std::string::npos);
  EXPECT_NE(page.find("<select name=\"data\"><option selected value=\"6\">6</option><option value=\"7\">7</option>"),
            std::string::npos);
  EXPECT_NE(page.find("<option selected value=\"0\">None</option>"), std::string::npos);
  page = Post("IP=192.168.255.7&MASK=255.255.0.0&GATEWAY=192.168.0.1&COM=1&baud=300&data=6&parity=0&stop=1");
  EXPECT_EQ(StoredRecord(1), Record(300, 6, 0, 1));
  EXPECT_EQ(page.find("Not changed"), std::string::npos);
  uint8_t ip[4];
  GetIp(ip);
  EXPECT_EQ(ip[3], 7);
  // Another port does not take a value outside the list.
  page = Post("COM=2&baud=300&data=6");
  EXPECT_NE(page.find("Not changed (not a value of the form): baud=300 data=6"), std::string::npos);
  EXPECT_EQ(StoredRecord(2), Record(9600, 8, 0, 1));
}

// What the EEPROM does not take is named on the page.
TEST_F(HttpFixture, StoresTheEepromRefusesAreNamed) {
  chip.set_absent(true);
  std::string page = Post("IP=192.168.255.9&COM=2&baud=19200");
  chip.set_absent(false);
  // The other ports' records read as damaged, and their repair is not stored either.
  EXPECT_NE(page.find("Not stored (the EEPROM did not take it): IP=192.168.255.9 COM1 COM3 COM4 COM2"),
            std::string::npos);
  page = Post("COM=2&baud=19200");
  EXPECT_EQ(page.find("Not stored"), std::string::npos);
  EXPECT_EQ(StoredRecord(2), Record(19200, 8, 0, 1));
}

TEST_F(HttpFixture, ResetOnlyWithOne) {
  Post("reset=0");
  EXPECT_EQ(QuitTalmer, 0);
  EXPECT_EQ(ResetTalmr, 0);
  std::string page = Post("reset=1");
  EXPECT_EQ(page.rfind(kHeader, 0), 0u);  // the page comes first
  EXPECT_EQ(QuitTalmer, 1);
  EXPECT_EQ(ResetTalmr, 1);
}

TEST_F(HttpFixture, SplitAndInterleavedRequestsGiveTheOnePage) {
  const std::string request = "POST /setup.cgi HTTP/1.0\r\nContent-Length: 15\r\n\r\nCOM=3&baud=2400";
  std::string whole = Request({request});
  ASSERT_NE(whole.find("<option selected value=\"2400\">2400</option>"), std::string::npos);
  StoreRecord(3, Record(9600, 8, 0, 1));
  EXPECT_EQ(Request({request.substr(0, 5), request.substr(5, 30), request.substr(35)}), whole);
  // A GET whose query ends at its headers is answered at the blank line.
  KitPeer& a = Connect();
  KitPeer& b = Connect();
  Send(a, "GET /setup.cgi?COM=4 HT");
  Send(b, "GET /x?COM=2&baud=600 HTTP/1.0\r\nAccept: */*\r\n");
  Send(a, "TP/1.0\r\nAccept: */*\r\n");
  EXPECT_EQ(a.read(5), "");
  Send(a, "\r\n");
  Send(b, "\r\n");
  std::string pa = a.read(50), pb = b.read(50);
  EXPECT_NE(pa.find("<option selected value=\"4\">COM4</option>"), std::string::npos);
  EXPECT_NE(pb.find("<option selected value=\"2\">COM2</option>"), std::string::npos);
  EXPECT_EQ(StoredRecord(2), Record(600, 8, 0, 1));
}

TEST_F(HttpFixture, OtherMethodsAndOversizedRequestsGetNoPage) {
  EXPECT_EQ(Request({"HEAD / HTTP/1.0\r\n\r\n"}), "");
  EXPECT_EQ(Request({"get / HTTP/1.0\r\n\r\n"}), "");
  std::string huge = "GET /?" + std::string(5000, 'a') + " HTTP/1.0\r\n";
  EXPECT_EQ(Request({huge.substr(0, 1400), huge.substr(1400, 1400), huge.substr(2800, 1400), huge.substr(4200)}), "");
}

TEST_F(HttpFixture, ManyPiecesStayWithinTheArgumentTable) {
  std::string query = "COM=2";
  for (int i = 0; i < 300; ++i) query += "&x=" + std::to_string(i);
  query += "&baud=1200";  // beyond the table: not taken
  std::string request = "GET /setup.cgi?" + query + " HTTP/1.0\r\n\r\n";
  std::vector<std::string> segments;
  for (size_t at = 0; at < request.size(); at += 1000) segments.push_back(request.substr(at, 1000));
  std::string page = Request(segments);
  EXPECT_EQ(page.rfind(kHeader, 0), 0u);
  EXPECT_EQ(StoredRecord(2), Record(9600, 8, 0, 1));
}

TEST(CheckAndUpdate, ReadsFourNumbers) {
  uint8_t a[4] = {1, 2, 3, 4};
  EXPECT_EQ(CheckAndUpdate("1.2.3.4", a), 0);
  EXPECT_EQ(CheckAndUpdate("1.2.3", a), 0);
  EXPECT_EQ(CheckAndUpdate("1.2.3.256", a), 0);
  EXPECT_EQ(CheckAndUpdate("10.0.0.7", a), 1);
  EXPECT_EQ(a[0], 10);
  EXPECT_EQ(a[3], 7);
}

}  // namespace
