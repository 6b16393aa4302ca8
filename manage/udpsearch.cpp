// UDP search and configuration: the module answers "MOLVENKR52T" requests
// on port 52520 with broadcasts to port 54321.
#include "manage/udpsearch.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "board/console.h"
#include "board/eeprom.h"
#include "platform/kit/kit.h"
#include "server/config_needs_placeholder.h"
#include "server/port10k.h"
#include "server/socktab.h"
#include "settings/eepsettings.h"

// Runs a polled service that lets a host find the module on the network and change its settings.
// Each DoUdp call either opens the socket or takes at most one request, splits it into Argc and
// Argv, and answers a search or a configure command. Requests and replies share the buffer
// ReadUartChar, so a request's words must be used before its reply is written. Settings are parsed
// completely before the EEPROM is touched, and a stored configuration restarts the module after
// its reply. ProcessIpMaskGatewayMac offers the same address parsing and storing to other callers.
int16_t UdpSocket = -1;

namespace {

constexpr char kKeyword[] = "MOLVENKR52T";

// What a configure request asks to store.
struct ConfigRequest {
  // Set by the first address that does not parse; Configure then stores nothing from this request.
  bool failed = false;
  bool has_ip = false, has_mask = false, has_gateway = false, has_mac = false, has_alias = false, has_dhcp = false;
  uint8_t ip[4] = {}, mask[4] = {}, gateway[4] = {}, mac[6] = {};
  // Points into the Argv word instead of holding a copy, so it is good only until those words are
  // overwritten.
  const char* alias = nullptr;
};

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Putting UdpSocket back to -1 makes the next DoUdp call try the whole setup again.
int Fail(int s, const char* message) {
  _dPrint("%s", message);
  closesocket(s);
  UdpSocket = -1;
  return -1;
}

int OpenUdpSocket() {
  int s = socket(kAfInet, kSockDgram, 0);
  if (s < 0) {
    _dPrint("\r\nCan not get a socket for UDP\r\n");
    return -1;
  }
  UdpSocket = int16_t(s);
  sockaddr_in a{};
  a.sin_family = kAfInet;
  a.sin_port = htons(kUdpSearchPort);
  a.sin_addr.s_addr = kInaddrAny;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return Fail(s, "\r\nCan not bind the UDP socket\r\n");
  // DoUdp polls, so recvfrom must return at once when no datagram is waiting.
  long on = 1;
  if (ioctlsocket(s, kFionbio, &on) < 0) return Fail(s, "\r\nCan not set the UDP socket to Non-Block mode\r\n");
  int16_t yes = 1;
  // Without this option the sendto to the broadcast address in Broadcast would be refused.
  if (setsockopt(s, kSolSocket, kSoBroadcast, reinterpret_cast<const char*>(&yes), sizeof yes) < 0)
    return Fail(s, "\r\nCan not enable broadcast for the UDP socket\r\n");
  return 0;
}

// Accepts both letter cases; a character that is no hexadecimal digit counts as 0.
int HexOrZero(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// "TO=" and six hexadecimal pairs, one separator after each; a word that
// ends before the sixth pair names no module.
bool AddressedToUs(const char* word, const uint8_t* mac) {
  const char* p = word + 3;
  for (int i = 0; i < 6; ++i) {
    // Testing for the end of the word before each pair keeps the reads inside the string.
    if (p[0] == 0 || p[1] == 0) return false;
    // The pair "1A" gives 1 * 16 + 10 = 26, which must equal the byte at this position.
    if (HexOrZero(p[0]) * 16 + HexOrZero(p[1]) != mac[i]) return false;
    p += 2;
    if (i < 5) {
      // The separator may be any character; none is expected after the sixth pair.
      if (*p == 0) return false;
      ++p;
    }
  }
  return true;
}

void ScanSettings(ConfigRequest& r) {
  // Words 0 to 2 are the keyword, the command and the TO= address, so settings start at 3. Unknown
  // words are skipped, and when a setting is repeated the later one wins.
  for (int i = 3; i < Argc && !r.failed; ++i) {
    const char* w = Argv[i];
    if (StartsWith(w, "IP=")) {
      r.failed = StrToIp4(w + 3, r.ip) < 0;
      r.has_ip = true;
    } else if (StartsWith(w, "MASK=")) {
      r.failed = StrToIp4(w + 5, r.mask) < 0;
      r.has_mask = true;
    } else if (StartsWith(w, "GATEWAY=")) {
      r.failed = StrToIp4(w + 8, r.gateway) < 0;
      r.has_gateway = true;
    } else if (StartsWith(w, "MAC=")) {
      r.failed = StrToMac(w + 4, r.mac) < 0;
      r.has_mac = true;
    } else if (StartsWith(w, "ALIAS=")) {
      r.alias = w + 6;
      r.has_alias = true;
    } else if (StartsWith(w, "DHCP=")) {
      // Only a value starting with '0' turns DHCP off; anything else, even an empty value, turns
      // it on.
      bUseDhcp = w[5] == '0' ? 0 : 1;
      r.has_dhcp = true;
    }
  }
}

// Stores the values given (null: not given) in this order; false when the
// EEPROM did not take one of them.
bool StoreIdentity(const uint8_t* ip, const uint8_t* mac, const uint8_t* mask, const uint8_t* gateway) {
  bool ok = true;
  // The call stands left of && so that it runs even after an earlier one failed; with the operands
  // swapped, one failure would skip the remaining values.
  if (ip) ok = SetIp(ip) == 0 && ok;
  if (mac) ok = SetEid(mac) == 0 && ok;
  if (mask) ok = SetMask(mask) == 0 && ok;
  if (gateway) ok = SetGateway(gateway) == 0 && ok;
  return ok;
}

bool StoreConfig(const ConfigRequest& r) {
  bool ok = StoreIdentity(r.has_ip ? r.ip : nullptr, r.has_mac ? r.mac : nullptr, r.has_mask ? r.mask : nullptr,
                          r.has_gateway ? r.gateway : nullptr);
  if (r.has_alias) {
    // strncpy fills kModuleNameLen bytes, and clearing first also zeroes whatever the array holds
    // beyond them.
    std::memset(ModuleName, 0, sizeof ModuleName);
    std::strncpy(ModuleName, r.alias, kModuleNameLen);
    ok = TalmSaveModuleName() == 0 && ok;
  }
  if (r.has_dhcp) ok = TalmSaveUseDhcp() == 0 && ok;
  return ok;
}

int BuildSearchReply(char* out, int size, const uint8_t* mac) {
  static const uint8_t kNone[4] = {0, 0, 0, 0};
  const uint8_t* ip = NetHost ? NetHost->ip : kNone;
  const uint8_t* mask = NetHost ? NetHost->mask : kNone;
  const uint8_t* gw = NetGateway ? NetGateway->ip : kNone;
  return std::snprintf(out, size_t(size),
                       "MOLVENKR52T,80,NAME=%s,ALIAS=%s,DHCP=%d,IP=%d.%d.%d.%d,MASK=%d.%d.%d.%d,"
                       "GATEWAY=%d.%d.%d.%d,MAC=%02x:%02x:%02x:%02x:%02x:%02x\r\n",
                       GetserverName(), ModuleName, bUseDhcp, ip[0], ip[1], ip[2], ip[3], mask[0], mask[1], mask[2],
                       mask[3], gw[0], gw[1], gw[2], gw[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Configure request; -1: not for us (no reply), else the reply length and
// *ok whether it was stored.
int Configure(char* out, int size, const uint8_t* mac, bool* ok) {
  // At least one word must follow the TO= word. The address is compared before anything is parsed
  // or stored, because a broadcast request reaches every module.
  if (Argc < 4 || !StartsWith(Argv[2], "TO=") || !AddressedToUs(Argv[2], mac)) return -1;
  ConfigRequest r;
  ScanSettings(r);
  *ok = !r.failed && StoreConfig(r);
  // The reply names this module's own MAC, so the requester can tell which one answered. A failed
  // request is answered too, with MsgError.
  return std::snprintf(out, size_t(size), "MOLVENKR52T,81,FROM=%02x:%02x:%02x:%02x:%02x:%02x,%s\r\n", mac[0], mac[1],
                       mac[2], mac[3], mac[4], mac[5], *ok ? MsgOk : MsgError);
}

void Broadcast(const char* reply, int length) {
  sockaddr_in to{};
  to.sin_family = kAfInet;
  to.sin_port = htons(kUdpReplyPort);
  // The reply goes to everyone instead of to the requester's address, so it can arrive even when
  // the two are on different IP subnets.
  to.sin_addr.s_addr = kInaddrBroadcast;
  if (sendto(UdpSocket, reply, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    _dPrint("sendto failed A: err %d(Broadcast)\r\n", errno);
}

// The words of one request; false when it is not ours to answer.
bool ReadRequest() {
  sockaddr_in from{};
  int from_len = sizeof from;
  int n = recvfrom(UdpSocket, ReadUartChar, kUdpMaxRequest, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  // This also covers the negative result recvfrom gives when nothing has arrived.
  if (n < kUdpMinRequest) return false;
  // n can be as large as kUdpMaxRequest, so the buffer needs room for one byte more.
  ReadUartChar[n] = 0;
  CmdToArg(ReadUartChar);
  return Argc >= 2 && std::strcmp(Argv[0], kKeyword) == 0 && Argv[1][0] == '0';
}

}  // namespace

int StrToIp4(const char* text, uint8_t* out4) {
  int v[4];
  // out4 is written only after all four numbers were read, so a failure leaves it unchanged. Text
  // after the fourth number is ignored.
  if (std::sscanf(text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) return -1;
  for (int i = 0; i < 4; ++i) out4[i] = uint8_t(v[i]);
  return 0;
}

int StrToMac(const char* text, uint8_t* out6) {
  unsigned v[6];
  // A single digit is enough for a byte: "0:1:2:a:b:c" is accepted.
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return -1;
  for (int i = 0; i < 6; ++i) out6[i] = uint8_t(v[i]);
  return 0;
}

int ProcessIpMaskGatewayMac(char* text) {
  uint8_t ip[4], mask[4], gateway[4], mac[6];
  bool has_ip = false, has_mask = false, has_gateway = false, has_mac = false;
  // Splits text into the shared Argc and Argv, replacing the words of an earlier command.
  CmdToArg(text);
  for (int i = 0; i < Argc; ++i) {
    const char* w = Argv[i];
    // Keywords match in either letter case here, while ScanSettings wants capitals.
    if (strncasecmp(w, "IP=", 3) == 0) {
      // Returning from inside the loop is what keeps a bad word from leaving half of the values
      // stored.
      if (StrToIp4(w + 3, ip) < 0) return 0;
      has_ip = true;
    } else if (strncasecmp(w, "MASK=", 5) == 0) {
      if (StrToIp4(w + 5, mask) < 0) return 0;
      has_mask = true;
    } else if (strncasecmp(w, "GATEWAY=", 8) == 0) {
      if (StrToIp4(w + 8, gateway) < 0) return 0;
      has_gateway = true;
    } else if (strncasecmp(w, "MAC=", 4) == 0) {
      if (StrToMac(w + 4, mac) < 0) return 0;
      has_mac = true;
    }
  }
  return StoreIdentity(has_ip ? ip : nullptr, has_mac ? mac : nullptr, has_mask ? mask : nullptr,
                       has_gateway ? gateway : nullptr)
             ? 1
             : 0;
}

void CloseUdp() {
  if (UdpSocket == -1) return;
  closesocket(UdpSocket);
  // The range check guards the SocketType index; the entry is cleared while UdpSocket still holds
  // the number.
  if (UdpSocket >= 0 && UdpSocket < kMaxSocketCount) SocketType[UdpSocket] = 0;
  UdpSocket = -1;
}

void DoUdp() {
  if (UdpSocket == -1) {
    // The opening call reads nothing; requests are taken from the next call on.
    OpenUdpSocket();
    return;
  }
  if (!ReadRequest()) return;
  uint8_t mac[6];
  GetEid(mac);
  // ReadRequest has checked that the first character is '0', so the second one picks the command.
  // It is copied before the reply overwrites the buffer.
  char command = Argv[1][1];
  int length = -1;
  bool ok = false;
  if (command == '0') {
    length = BuildSearchReply(ReadUartChar, kReadBufferSize, mac);
  } else if (command == '1') {
    length = Configure(ReadUartChar, kReadBufferSize, mac, &ok);
  }
  // Unknown commands and requests for another module end here without an answer.
  if (length < 0) return;
  Broadcast(ReadUartChar, length);
  // ok is true only after a configure request was stored. The reset comes last, so the reply is
  // handed to the socket first.
  if (ok) ResetSystem();
}
