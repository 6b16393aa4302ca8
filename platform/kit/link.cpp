// The kit's Ethernet link module and its run-time host table. The link
// module starts and stops the driver; on frames it also brings the frame
// engine's interface up and down and hands it every received frame. On host
// sockets NetTask releases whatever the driver receives.
#include <cstring>

#include "platform/kit/frames.h"
#include "platform/kit/kit_api.h"

namespace kit {

NetConfEntry netconf[kNetConfRows];

namespace {

int LinkInit(int netno, const char* param, void*) {
  const ProtocolTable* drv = nets[netno].driver;
  if (!drv || !drv->init) return NE_NOROUTE;
  int r = drv->init(netno, param, nullptr);
  if (r < 0) return r;
  if (drv->open) drv->open(netno, 0);
  if (frames::active()) frames::open_interface(nets[netno].hwaddr);
  return r;
}

int LinkShut(int netno) {
  const ProtocolTable* drv = nets[netno].driver;
  if (frames::active()) frames::close_interface();
  if (!drv) return 0;
  if (drv->close) drv->close(netno);
  return drv->shut ? drv->shut(netno) : 0;
}

// On frames the stack copies the frame; the message is released either way.
int LinkScreen(NetMessage* m) {
  if (frames::active() && m->mlen > kMsgHead) frames::input(m->frame, size_t(m->mlen - kMsgHead));
  return kScreenRelease;
}

int LinkWrite(int conno, NetMessage* m) {
  const ProtocolTable* drv = nets[m->netno].driver;
  if (!drv || !drv->write) return NE_NOROUTE;
  return drv->write(conno, m);
}

int NullShut(int) { return 0; }

void CopyName(char (&dst)[9], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (src) std::strncpy(dst, src, sizeof dst - 1);
}

}  // namespace

const ProtocolTable ussEthernetTable = {
    "ETHERNET", LinkInit, LinkShut, LinkScreen, nullptr, nullptr, nullptr, LinkWrite, nullptr, 0x0000, 14};
const ProtocolTable ussNullTable = {"NULL", nullptr, NullShut, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    0, 0};

// netconf from the program's netdata rows, in their order; the row named
// localhostname becomes the local host of interface 0.
void build_netconf() {
  std::memset(netconf, 0, sizeof netconf);
  nets[0].confix = 0xFF;
  for (int i = 0, n = 0; i < confsiz && n < kNetConfRows; ++i) {
    const NetDataRow& row = netdata[i];
    if (row.flags & kRowSkipped) continue;
    NetConfEntry& e = netconf[n];
    CopyName(e.name, row.name);
    CopyName(e.alias, row.alias);
    std::memcpy(e.mask, row.mask, 4);
    std::memcpy(e.ip, row.ip, 4);
    std::memcpy(e.eth, row.eth, 6);
    e.flags = 1;  // static row
    e.valid = kConfValid;
    e.netno = 0;
    if (row.name && std::strcmp(row.name, localhostname) == 0) {
      e.flags |= kConfLocal;
      nets[0].confix = uint8_t(n);
      std::memcpy(nets[0].hwaddr, row.eth, 6);
    }
    ++n;
  }
}

}  // namespace kit
