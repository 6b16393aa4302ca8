/*
 * Drives an Ethernet chip through an index port and a data port and offers it to the kit as a
 * ProtocolTable. Dm9000_DriverInit finds the ports, sets up the chip and installs Dm9000_Isr. The
 * handler filters received frames into pool buffers on the interface's rx_ring and sends the next
 * queued message when a transmission ends. Dm9000_QueuePacket sends at once if the transmitter is
 * idle and nothing waits, and otherwise appends to tx_queue. The selected index is state shared by
 * handler and callers, so the handler restores it and the transmit path runs with interrupts
 * disabled.
 */
#include "net/dm9000.h"

#include <cstring>

#include "board/console.h"
#include "board/lib.h"
#include "board/timebase.h"
#include "net/bufpool.h"
#include "net/filters.h"
#include "net/portlayer.h"

int16_t bBus16 = 1;
void (*Dm9000_ReadPacketData)(uint8_t*, int) = Dm9000_ReadWords;
void (*Dm9000_WritePacketData)(const uint8_t*, int) = Dm9000_WriteWords;
int16_t bEthernetLinkOk;
int16_t Ethernet_LinkSpeed = 100;
int16_t MacType = 9000;
int16_t bWaitLinkOK = 1, bDisablePhyWhenShutDown = 0, bSupportFiber = 0, bShowIsrMsg = 0;
int16_t MaxPacketPerInterrupt = 5, MaxAcceptPacketCnt = 4;
int16_t bDisableMacInterrupt;
uint32_t Dm9000_InterruptCnt, Dm9000_InterruptRxCnt, Dm9000_InterruptTxCnt, TxPacketOkCnt;
// PacketInCnt counts frames put into a ring; TotalPacketInCnt also counts those that were skipped.
uint32_t PacketInCnt, TotalPacketInCnt;
uint16_t MaxPacketInCnt, MaxPacketInCnt0;
uint32_t lSendDirectNo, lSendToBufNo;
uint16_t Reset8019;
uint32_t ttMacRx;
uint16_t Dm9000_ProductId;

const ProtocolTable ussNE2000Table = {
    "NE2000", Dm9000_DriverInit,  Dm9000_DriverShut,  nullptr, Dm9000_DriverOpen, Dm9000_DriverClose,
    nullptr,  Dm9000_QueuePacket, Dm9000_DriverIoctl, 0,       kMsgHead};

namespace {

enum : uint8_t {
  NCR = 0x00,
  NSR = 0x01,
  TCR = 0x02,
  RCR = 0x05,
  EPCR = 0x0B,
  EPAR = 0x0C,
  EPDRL = 0x0D,
  EPDRH = 0x0E,
  PAR = 0x10,
  MAR = 0x16,
  GPR = 0x1F,
  VIDL = 0x28,
  VIDH = 0x29,
  PIDL = 0x2A,
  PIDH = 0x2B,
  TCSCR = 0x31,
  RCSCSR = 0x32,
  MRCMDX = 0xF0,
  MRCMD = 0xF2,
  MDRAL = 0xF4,
  MDRAH = 0xF5,
  MWCMD = 0xF8,
  TXPLL = 0xFC,
  TXPLH = 0xFD,
  ISR = 0xFE,
  IMR = 0xFF,
};
constexpr uint8_t kImrOff = 0x80, kImrOn = 0xA3;
constexpr uint16_t kAuxcon = 0xFFF2, kPacs = 0xFFA4;
constexpr int kChunkWords = 100;
constexpr int kMinFrame = 60;

uint16_t IndexPort = 3, DataPort = 4;
uint16_t RxWrap = 0x4000;
bool Is9003;
// Set when the receive memory can no longer be followed; Dm9000_ReceivePackets then sets the chip
// up again after its loop.
bool Reinit;
bool FloodSampled;
uint32_t FloodTick, FloodCount;

// Selecting and reading are two accesses. An interrupt between them is harmless only because
// Dm9000_Isr puts the selected index back.
uint8_t ReadReg(uint8_t r) {
  outp(IndexPort, r);
  return inp(DataPort);
}
// One word covers both ports, as DataPort is IndexPort + 1: register 0xFF with value 0x80 goes out
// as 0x80FF, low byte to the index.
void WriteReg(uint8_t r, uint8_t v) { outpw(IndexPort, uint16_t(r | v << 8)); }

void PhyBusyWait() {
  // The poll is bounded, so a PHY that stays busy delays the caller but cannot hang it.
  for (int i = 0; i < 41 && (ReadReg(EPCR) & 1); ++i) {
  }
}

// The processor's I/O width for the data movers: 16 bits with wait states
// from the ready line, or 8 bits with ready ignored.
void IoWidth16() {
  outpw(kAuxcon, uint16_t(inpw(kAuxcon) & ~1));
  outpw(kPacs, uint16_t((inpw(kPacs) & 0xFF00) | 0x74));
}
void IoWidth8() {
  outpw(kAuxcon, uint16_t(inpw(kAuxcon) | 1));
  outpw(kPacs, uint16_t((inpw(kPacs) & 0xFF00) | 0x7C));
}

// The receive memory is a ring from 0x0C00 up to RxWrap. With RxWrap 0x4000, address 0x4010
// becomes 0x4010 - 0x3400 = 0x0C10.
uint16_t RxAdvance(uint32_t p) { return uint16_t(p >= RxWrap ? p - (RxWrap - 0x0C00) : p); }

// Moves the read pointer past n bytes of the current frame.
void SkipRx(unsigned n) {
  uint32_t p = uint32_t(ReadReg(MDRAL) | ReadReg(MDRAH) << 8) + n;
  // On a 16-bit bus a frame takes up whole words, so skipping 23 bytes must move the pointer by
  // 24.
  if (bBus16 && (n & 1)) ++p;
  uint16_t q = RxAdvance(p);
  WriteReg(MDRAL, uint8_t(q));
  WriteReg(MDRAH, uint8_t(q >> 8));
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The filters of a good frame, on its first 42 bytes.
bool FramePasses(int netno, const uint8_t* h, bool multicast) {
  static const uint8_t zero[6] = {};
  uint16_t type = Be16(h + 12);
  if (multicast) {
    if (!CheckBroadcastPacket(netno, h)) return false;
  } else if (bInDHCP && type == 0x0800) {
    return false;
  }
  // An all-zero source address is rejected.
  if (std::memcmp(h + 6, zero, 6) == 0) return false;
  if (MacFilterNumber && !CheckMacFilter(netno, h)) return false;
  if (IpFilterNumber && !CheckIpFilter(netno, h)) return false;
  // The tests below read IPv4 header fields, so other frame types are accepted before them.
  if (type != 0x0800) return true;
  uint8_t proto = h[23];
  if (proto == 6 || proto == 17) return true;
  // ICMP must have a zero fragment field under this mask: 0x4000 (don't fragment) passes, 0x2000
  // (more fragments) does not. Protocols other than TCP, UDP and ICMP are dropped.
  return proto == 1 && (Be16(h + 20) & 0x2FFF) == 0;
}

// Reads the 4-byte receive header: status word and length.
void ReadRxHeader(uint16_t* status, uint16_t* len) {
  // MRCMD stays selected after the header, which lets the data movers in TakeFrame go on reading
  // through DataPort alone.
  outp(IndexPort, MRCMD);
  if (bBus16) {
    cpu_flags_t f = save_flags_disable();
    IoWidth16();
    *status = inpw(DataPort);
    *len = inpw(DataPort);
    IoWidth8();
    restore_flags(f);
  } else {
    uint8_t b[4];
    for (auto& x : b) x = inp(DataPort);
    *status = Le16(b);
    *len = Le16(b + 2);
  }
}

void DiscardCrc() {
  // Four CRC bytes go either way: two byte cycles of one word each on a 16-bit bus, or four single
  // bytes on an 8-bit one.
  inpw(DataPort);  // 8-bit I/O: on a 16-bit bus each byte cycle moves a word
  if (!bBus16) inpw(DataPort);
}

// One frame at the read pointer (ready byte 1): into the ring, or skipped.
void TakeFrame(int netno) {
  uint16_t status, len;
  ReadRxHeader(&status, &len);
  uint8_t rsr = uint8_t(status >> 8);
  // With such a length the start of the next frame cannot be worked out, so the chip is set up
  // again instead of skipping.
  if (len > kMsgSize) {
    if (bShowIsrMsg) Print("<DM9000> RST: RX Len:%u\r\n", unsigned(len));
    Reinit = true;
    return;
  }
  // Bit 0x40 is no error: it marks multicast and is passed to FramePasses below.
  bool bad_status = Is9003 ? (rsr & 0x03) : (rsr & ~0x40);
  // The length includes the 4-byte CRC, so 64 here is the 60-byte minimum frame.
  if (len < 64 || bad_status || len - 4 > kMsgMaxFrame) {
    if (bShowIsrMsg && bad_status) Print("<packet error(%X)>", unsigned(status));
    SkipRx(len);
    return;
  }
  // Reading just the head first means a filtered frame costs no pool buffer.
  static uint8_t head[kFrameHead];
  Dm9000_ReadPacketData(head, kFrameHead);
  if (!FramePasses(netno, head, rsr & 0x40)) {
    SkipRx(len - kFrameHead);
    return;
  }
  NetInterface& ni = nets[netno];
  NetMessage* m = nullptr;
  // One ring slot stays empty, so that equal indices mean an empty ring. The full test comes
  // first, so no buffer is taken that could not be stored.
  if ((ni.rx_write + 1) % kNetRingSize == ni.rx_read || !(m = Ngetbuf())) {
    ++ni.lost_rx;
    SkipRx(len - kFrameHead);
    return;
  }
  m->mlen = uint16_t(len - 4 + kMsgHead);
  m->state = kMsgHead;
  m->netno = uint8_t(netno);
  std::memcpy(m->frame, head, kFrameHead);
  // 46 is the 42-byte head already read plus the CRC, which stays out of the buffer.
  Dm9000_ReadPacketData(m->frame + kFrameHead, len - 46);
  DiscardCrc();
  if (bShowIsrMsg) Print("[Rx_%u,netno=%d]", unsigned(PacketInCnt), netno);
  ni.rx_ring[ni.rx_write] = m;
  // The index moves after the slot is filled, so a reader comparing indices never meets an unset
  // pointer.
  ni.rx_write = int16_t((ni.rx_write + 1) % kNetRingSize);
  ++PacketInCnt;
}

void FloodGuard() {
  uint32_t now = GetTimeTicks();
  if (FloodSampled) {
    int32_t d = int32_t(now - FloodTick);
    if (d < 100) return;
    // The rate is in whole frames per tick: with a limit of 4, 400 frames in 100 ticks refresh the
    // watchdog and 399 do not.
    if ((TotalPacketInCnt - FloodCount) / uint32_t(d) >= uint32_t(MaxAcceptPacketCnt)) RefreshWDT();
  }
  FloodSampled = true;
  FloodTick = now;
  FloodCount = TotalPacketInCnt;
}

void TransmitMessage(NetMessage* m) {
  int len = m->mlen - kMsgHead;
  if (len > kMsgMaxFrame) len = kMsgMaxFrame;
  if (len < 0) len = 0;
  if (len < kMinFrame) {
    // Padding with zeros keeps old buffer contents off the wire; a 42-byte frame gets 18 of them.
    std::memset(m->frame + len, 0, size_t(kMinFrame - len));
    len = kMinFrame;
  }
  Dm9000_TransmitFrame(m->frame, len);
}

void SetSpeedFromNsr(uint8_t nsr) { Ethernet_LinkSpeed = (nsr & 0x80) ? 10 : 100; }

}  // namespace

// --- data movers -----------------------------------------------------------------

void Dm9000_ReadWords(uint8_t* dst, int n) {
  uint16_t chunk[kChunkWords];
  // Interrupts are disabled for one chunk at a time, because a handler must not run with the I/O
  // width at 16 bits. 250 bytes go as 100 words and then 25.
  for (int done = 0; done < n;) {
    int bytes = n - done < 2 * kChunkWords ? n - done : 2 * kChunkWords;
    int words = (bytes + 1) / 2;
    cpu_flags_t f = save_flags_disable();
    IoWidth16();
    insw(DataPort, chunk, size_t(words));
    IoWidth8();
    restore_flags(f);
    // Copying bytes, not words, protects the end of dst: for 19 bytes, 10 words are read and the
    // last byte is dropped.
    std::memcpy(dst + done, chunk, size_t(bytes));
    done += bytes;
  }
}

void Dm9000_WriteWords(const uint8_t* src, int n) {
  uint16_t chunk[kChunkWords];
  for (int done = 0; done < n;) {
    int bytes = n - done < 2 * kChunkWords ? n - done : 2 * kChunkWords;
    int words = (bytes + 1) / 2;
    // Clearing the last word first gives an odd tail a zero pad byte.
    chunk[words - 1] = 0;
    std::memcpy(chunk, src + done, size_t(bytes));
    cpu_flags_t f = save_flags_disable();
    IoWidth16();
    outsw(DataPort, chunk, size_t(words));
    IoWidth8();
    restore_flags(f);
    done += bytes;
  }
}

void Dm9000_ReadBytes(uint8_t* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = inp(DataPort);
}

void Dm9000_WriteBytes(const uint8_t* src, int n) {
  for (int i = 0; i < n; ++i) outp(DataPort, src[i]);
}

// --- PHY ---------------------------------------------------------------------------

void Dm9000_WritePhy(int reg, uint16_t v) {
  // Register number and data must be in place before EPCR starts the write. Register 20 puts 0x54
  // into EPAR.
  WriteReg(EPAR, uint8_t(0x40 + reg));
  WriteReg(EPDRL, uint8_t(v));
  WriteReg(EPDRH, uint8_t(v >> 8));
  WriteReg(EPCR, 0x0A);
  PhyBusyWait();
  WriteReg(EPCR, 0x08);
}

uint16_t Dm9000_ReadPhy(int reg) {
  WriteReg(EPAR, uint8_t(0x40 + reg));
  WriteReg(EPCR, 0x0C);
  // The data registers are read after this wait, when the PHY's answer has had time to arrive.
  PhyBusyWait();
  WriteReg(EPCR, 0x00);
  return uint16_t(ReadReg(EPDRH) << 8 | ReadReg(EPDRL));
}

void Mac_ResetPhy(int mode) {
  static const uint16_t kMode[3] = {0x00, 0x10, 0x30};
  // A mode outside the table changes nothing, not even the link.
  if (mode < 0 || mode > 2) return;
  Dm9000_WritePhy(20, kMode[mode]);
  // 0x1200 enables and restarts autonegotiation, so the link is negotiated afresh.
  Dm9000_WritePhy(0, 0x1200);
}

// Time passes through bus reads, without the tick counter: n = 50 makes 350 reads.
void Dm9000_DelayLoop(int n) {
  for (int i = 0; i < n * 7; ++i) inp(IndexPort);
}

// --- init and shut -------------------------------------------------------------------

void Dm9000_InitChip(int netno) {
  // Also runs from the receive path after an error, so it must rebuild the complete chip state,
  // not just the first-time settings.
  NetInterface& ni = nets[netno];
  ni.busy = 0;
  (void)(ReadReg(VIDL) | ReadReg(VIDH) << 8);
  uint16_t pid = uint16_t(ReadReg(PIDL) | ReadReg(PIDH) << 8);
  if (pid == 0x9006) pid = 0x9003;
  Dm9000_ProductId = pid;
  Is9003 = pid == 0x9003;
  bool up;
  if (Is9003) {
    WriteReg(0x3F, 0x14);
    RxWrap = 0x2B00;
    WriteReg(0x52, uint8_t(ReadReg(0x52) | 0x40));
    up = true;
  } else {
    RxWrap = 0x4000;
    up = (ReadReg(NSR) & 0x40) != 0;
  }
  bEthernetLinkOk = up;
  if (bSupportFiber && (inp(0x100) & 2)) {
    // 0x2100 forces 100 Mbit/s full duplex without autonegotiation.
    Dm9000_WritePhy(0, 0x2100);
    Dm9000_WritePhy(16, 0x4014);
    Dm9000_WritePhy(20, 0x0010);
  }
  WriteReg(0x38, 0x6B);
  // The PHY is restarted here only when the link is down, which spares a working link on a
  // repeated setup.
  if (!up) {
    WriteReg(GPR, 0x01);
    Dm9000_DelayLoop(50);
    WriteReg(GPR, 0x00);
    Dm9000_DelayLoop(200);
    ReadReg(0x51);
  }
  for (int i = 0; i < 2; ++i) {
    WriteReg(NCR, 0x03);
    Dm9000_DelayLoop(2);
  }
  if (!up || Is9003) {
    WriteReg(GPR, 0x01);
    WriteReg(GPR, 0x00);
    Dm9000_DelayLoop(400);
  }
  WriteReg(NCR, 0x00);
  WriteReg(TCR, 0x00);
  WriteReg(0x30, 0x00);
  WriteReg(TCSCR, 0x06);
  WriteReg(RCSCSR, 0x03);
  WriteReg(0x38, 0x6B);
  // The top two bits give the bus width; values other than 0 and 2 leave the present setting
  // alone.
  switch (ReadReg(ISR) >> 6) {
    case 0:
      bBus16 = 1;
      break;
    case 2:
      // An 8-bit bus: both movers go byte by byte (a word cycle would lose
      // every high byte).
      bBus16 = 0;
      Dm9000_ReadPacketData = Dm9000_ReadBytes;
      Dm9000_WritePacketData = Dm9000_WriteBytes;
      break;
    default:
      break;
  }
  ReadReg(NSR);
  for (int i = 0; i < 6; ++i) WriteReg(uint8_t(PAR + i), ni.hwaddr[i]);
  for (int i = 0; i < 7; ++i) WriteReg(uint8_t(MAR + i), 0x00);
  // Of the 64 hash bits only the last is set, the one the broadcast address falls on.
  WriteReg(MAR + 7, 0x80);
  // Chip interrupts stay masked until the setup, including the wait for the link, is over.
  WriteReg(IMR, kImrOff);
  WriteReg(RCR, 0x31);
  if (up) {
    if (Is9003)
      Ethernet_LinkSpeed = 100;
    else
      SetSpeedFromNsr(ReadReg(NSR));
  } else if (bWaitLinkOK) {
    // Waits about 3000 ticks at most and refreshes the watchdog meanwhile. It sets the speed
    // alone; bEthernetLinkOk follows from the link interrupt or GetLinkStatus.
    uint32_t start = GetTimeTicks();
    for (;;) {
      uint8_t nsr = ReadReg(NSR);
      if (nsr & 0x40) {
        SetSpeedFromNsr(nsr);
        break;
      }
      RefreshWDT();
      if (GetTimeTicks() - start > 3000) break;
    }
  }
  WriteReg(IMR, kImrOn);
  Dm9000_WritePhy(27, 0xE100);
}

void Mac_Reset() { Dm9000_InitChip(0); }
void Dm9000_Reset() { Dm9000_InitChip(0); }

int Dm9000_DriverInit(int netno, const char*, void*) {
  const volatile uint8_t* rom = RomInfoBlock();
  uint8_t marker = rom[kRomEthMarker];
  int input = 0;
  IndexPort = 3;
  // Either of these markers keeps the default ports 3 and 4 and input 0. Otherwise a stored base
  // of 0x0300, low byte first, gives index port 0x0303 and data port 0x0304.
  if (marker != 0 && marker != 0xB8) {
    input = rom[kRomEthIrq];
    IndexPort = uint16_t((rom[kRomEthBase] | rom[kRomEthBase + 1] << 8) + 3);
  }
  DataPort = uint16_t(IndexPort + 1);
  NetInterface& ni = nets[netno];
  ni.irno = int16_t(input);
  ni.port = int16_t(IndexPort);
  Dm9000_InitChip(netno);
  IRinstall(input, char(netno), Dm9000_Isr);
  __GetHostGatewayIP();
  ++Reset8019;
  return 0;
}

int Dm9000_DriverShut(int netno) {
  NetInterface& ni = nets[netno];
  // The handler goes first, since its closing write of kImrOn would undo the mask set next.
  IRrestore(ni.irno);
  WriteReg(IMR, kImrOff);
  if (bDisablePhyWhenShutDown) WriteReg(GPR, 0x01);
  return ni.extra && ni.extra->shut ? ni.extra->shut(netno) : 0;
}

int Dm9000_DriverOpen(int, int) { return 0; }
int Dm9000_DriverClose(int) { return 0; }
int Dm9000_DriverIoctl(void*, int, void*) { return -21; }

// Switches the receiver off in RCR and leaves IMR as it is, so transmit interrupts still arrive.
void DisableMacInterrupt() {
  WriteReg(RCR, 0x30);
  bDisableMacInterrupt = 1;
}

void EnableMacInterrupt() {
  WriteReg(RCR, 0x31);
  bDisableMacInterrupt = 0;
}

int GetLinkStatus() {
  bEthernetLinkOk = (ReadReg(NSR) >> 6) & 1;
  return bEthernetLinkOk;
}

// --- interrupt ----------------------------------------------------------------------

int Dm9000_ReceivePackets(int netno) {
  int taken = 0;
  Reinit = false;
  for (;;) {
    outp(IndexPort, MRCMDX);
    // The first read after selecting MRCMDX returns stale data; the second gives the ready byte,
    // which stays in place for ReadRxHeader.
    inp(DataPort);
    uint8_t ready = inp(DataPort);
    if (ready == 0) break;
    if (ready > 1) {
      if (bShowIsrMsg) Print("[ERROR:device_wait_reset,rxbyte=%d]", ready);
      WriteReg(RCR, 0x00);
      WriteReg(ISR, 0x80);
      Reinit = true;
      break;
    }
    TakeFrame(netno);
    ++taken;
    // The cap bounds the time spent in one interrupt; frames beyond it wait in the chip's memory.
    if (taken >= MaxPacketPerInterrupt || Reinit) break;
  }
  if (Reinit) Dm9000_InitChip(netno);
  return taken;
}

void Dm9000_Isr(int netno) {
  ++Dm9000_InterruptCnt;
  // The interrupted code may have selected a register it has not yet accessed, so its choice is
  // kept and restored at the end.
  uint8_t selected = inp(IndexPort);
  WriteReg(IMR, kImrOff);
  // Other interrupts may run from here on; the chip's own are masked, so this handler does not
  // nest.
  enable();
  uint8_t isr = ReadReg(ISR);
  // Writing back the bits just read clears those and leaves a later event pending.
  WriteReg(ISR, isr);
  if (bShowIsrMsg) Print("<ISR=%02X>", isr);
  NetInterface& ni = nets[netno];
  if (isr & 0x02) {
    ++Dm9000_InterruptTxCnt;
    if (ReadReg(NSR) & 0x0C) {
      ++TxPacketOkCnt;
      cpu_flags_t f = save_flags_disable();
      // A caller may have started a transmission since the interrupt came, so the transmitter is
      // checked again with interrupts disabled.
      if (!(ReadReg(TCR) & 1) && ni.tx_read != ni.tx_write) SendNextData(netno);
      restore_flags(f);
    } else if (bShowIsrMsg) {
      Print("[Tx:???]\r\n");
    }
  }
  if ((isr & 0x20) && !Is9003) {
    uint8_t nsr = ReadReg(NSR);
    bEthernetLinkOk = (nsr >> 6) & 1;
    if (bEthernetLinkOk) SetSpeedFromNsr(nsr);
  }
  if (isr & 0x01) {
    ++Dm9000_InterruptRxCnt;
    int n = Dm9000_ReceivePackets(netno);
    TotalPacketInCnt += uint32_t(n);
    if (n > MaxPacketInCnt) MaxPacketInCnt = uint16_t(n);
    if (n > MaxPacketInCnt0) MaxPacketInCnt0 = uint16_t(n);
    ttMacRx = GetTimeTicks();
    FloodGuard();
  }
  // Disabling before the chip is unmasked keeps a new interrupt out until the index is restored.
  disable();
  WriteReg(IMR, kImrOn);
  outp(IndexPort, selected);
}

// --- transmit ------------------------------------------------------------------------

int Dm9000_CanSendPacket() {
  cpu_flags_t f = save_flags_disable();
  int idle = !(ReadReg(TCR) & 1);
  restore_flags(f);
  return idle;
}

int Dm9000_TransmitFrame(const uint8_t* frame, int len) {
  // The old mask is restored rather than kImrOn, because inside the handler the chip must stay
  // masked.
  uint8_t imr = ReadReg(IMR);
  WriteReg(IMR, kImrOff);
  outp(IndexPort, MWCMD);
  Dm9000_WritePacketData(frame, len);
  // The length must be set before TCR starts the transmission; 300 bytes give 0x2C and 0x01.
  WriteReg(TXPLL, uint8_t(len));
  WriteReg(TXPLH, uint8_t(len >> 8));
  WriteReg(TCR, 0x01);
  WriteReg(IMR, imr);
  return 0;
}

// Sends the frame as it stands, without the queue, the idle check or the padding that
// Dm9000_QueuePacket brings.
int Dm9000_SendPacket_0(const uint8_t* frame, int len) {
  cpu_flags_t f = save_flags_disable();
  Dm9000_TransmitFrame(frame, len);
  restore_flags(f);
  return 0;
}

// Needs a non-empty queue and disabled interrupts. A withdrawn message still uses up its slot, and
// the result is then 0.
int SendNextData(int netno) {
  NetInterface& ni = nets[netno];
  NetMessage* m = ni.tx_queue[ni.tx_read];
  ni.tx_read = int16_t((ni.tx_read + 1) % kNetRingSize);
  if (m->state != netno) return 0;  // withdrawn by the kit
  TransmitMessage(m);
  m->state = kMsgSent;
  // A release asked for while the message was queued is carried out now that its bytes are in the
  // chip.
  if (m->tag == kTagRelease) {
    m->tag = kTagInUse;
    Nrelbuf(m);
  }
  return 1;
}

// Returns 1 if sent at once, 0 if queued and NE_NOBUF if the queue was full. Interrupts stay
// disabled throughout: a transmit interrupt between the busy test and the append would find the
// queue empty and leave this message waiting.
int Dm9000_QueuePacket(int, NetMessage* m) {
  cpu_flags_t f = save_flags_disable();
  NetInterface& ni = nets[m->netno];
  // The interface number in state marks the message as waiting; SendNextData drops one whose state
  // has changed.
  m->state = m->netno;
  int r = 0;
  bool empty = ni.tx_read == ni.tx_write;
  if (Dm9000_CanSendPacket()) {
    if (empty) {
      ++lSendDirectNo;
      TransmitMessage(m);
      m->state = kMsgSent;
      r = 1;
    } else {
      // The oldest message goes first to keep the order, and the slot it frees makes a full test
      // for this one needless.
      SendNextData(m->netno);
    }
  } else if ((ni.tx_write + 1) % kNetRingSize == ni.tx_read) {
    ++ni.lost_tx;
    m->state = kMsgSent;
    r = NE_NOBUF;
  }
  if (r == 0) {
    ni.tx_queue[ni.tx_write] = m;
    ni.tx_write = int16_t((ni.tx_write + 1) % kNetRingSize);
    ++lSendToBufNo;
  }
  restore_flags(f);
  return r;
}
