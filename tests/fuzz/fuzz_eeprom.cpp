// A damaged EEPROM image: the server's settings of block 0 (serial
// records, modes, time-outs, name, reset count), the Modbus block 1 and the
// identity block 7 (Ethernet address, IP, mask, gateway, disk split), read
// as the server and the gateway read them at start. Each record puts bytes
// at a block and offset. What is read is within range, and a second read
// of the repaired image gives the same settings. (A record's format fields
// are not checked: only its check byte and baud rate make it valid.)
#include <csetjmp>
#include <cstring>
#include <string>

#include "board/eeprom.h"
#include "modbus/modbus.h"
#include "settings/eepsettings.h"
#include "support.h"
#include "tests/unit/board/flash_fixture.h"
#include "user/user.h"

namespace {

struct Loaded {
  ComSetting com[kComPorts];
  int16_t op, echo, broadcast, led, udp, dhcp, netid, stations;
  uint8_t end;
  uint32_t system, socket;
  char name[kModuleNameLen + 1];
  uint8_t ip[4], mask[4], gateway[4], mac[6];
  int16_t modes[kModbusPorts + 1], timeouts[kModbusPorts + 1];
  bool operator==(const Loaded& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

// The addresses as main reads them: a stored default restarts the read
// from main's restart point.
void ReadAddresses(IpAndMask* ip, IpAndMask* gw) {
  volatile int restarts = 0;
  if (setjmp(jumper) != 0) {
    restarts = restarts + 1;
    FUZZ_CHECK(restarts < 8, "restarts without end");
  }
  TalmReadIp(ip);
  TalmReadGateway(gw);
}

Loaded Load() {
  GetResetTimes();
  TalmReadSavedModeFromEep();
  TalmReadBaud();
  IpAndMask ip, gw;
  ReadAddresses(&ip, &gw);
  port_no = 8;  // every port's Modbus mode and time-out is read
  InitModbus(iMemory_DI, iMemory_DO, iMemory_AI, iMemory_AO, 100, 100, 100, 100);
  Loaded l;
  std::memset(&l, 0, sizeof l);
  std::memcpy(l.com, ComData, sizeof l.com);
  l.op = OpMode, l.echo = EchoMode, l.broadcast = bAcceptBroadcast, l.led = bLedControl, l.udp = bSupportUdp;
  l.dhcp = bUseDhcp, l.end = EndChar, l.system = ulSystemTimeout, l.socket = ulSocketTimeout;
  l.netid = iModbusNetID, l.stations = iStationPerCOMPort;
  std::memcpy(l.name, ModuleName, sizeof l.name);
  GetIp(l.ip);
  GetMask(l.mask);
  GetGateway(l.gateway);
  GetEid(l.mac);
  for (int p = 1; p <= kModbusPorts; ++p) l.modes[p] = mtModbusPort[p].iMode, l.timeouts[p] = mtModbusPort[p].iTimeout;
  return l;
}

void CheckRanges(const Loaded& l) {
  FUZZ_CHECK(std::memchr(l.name, 0, sizeof l.name) != nullptr, "name not terminated");
  for (int i = 0; i < kComPorts; ++i) {
    const ComSetting& c = l.com[i];
    uint32_t lo = i < 2 ? 2 : 16, hi = i < 2 ? 115200 : 921600;
    FUZZ_CHECK(c.baud >= lo && c.baud <= hi, "COM" + std::to_string(i + 1) + " baud " + std::to_string(c.baud));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool reset = false;
  flashtest::FlashBench* b = &fuzz::Persistent<flashtest::FlashBench>(reset);
  std::vector<uint8_t>& image = b->eeprom.bytes();
  std::fill(image.begin(), image.end(), 0xFF);
  fuzz::Records in(data, size);
  static const int kBlocks[4] = {0, 1, 7, 2};
  std::string rec;
  while (in.next(&rec)) {
    if (rec.size() < 2) continue;
    size_t at = size_t(kBlocks[uint8_t(rec[0]) % 4]) * 256 + uint8_t(rec[1]);
    for (size_t i = 2; i < rec.size() && at < image.size(); ++i) image[at++] = uint8_t(rec[i]);
  }
  reset = !fuzz::Guarded([&] {
    Loaded first = Load();
    CheckRanges(first);
    Loaded second = Load();
    FUZZ_CHECK(first == second, "the repaired image reads differently");
  });
  return 0;
}
