/*
 * Models an Ethernet controller on the board's I/O bus, reached through an index port and a data
 * port. To send, the firmware fills the low part of packet memory, and setting bit 0 of TCR queues
 * a copy that timed events put on the wire. Arriving frames pass the address, size and checksum
 * filters and land in a receive ring behind a four-byte header, which the firmware reads through
 * MRCMDX and MRCMD. Both paths report through isr_, and the interrupt line follows from isr_ and
 * IMR.
 */
#include "platform/devices/dm9000.h"

#include <algorithm>
#include <cstring>

namespace vb {

namespace {

enum : uint8_t {
  NCR = 0x00, NSR = 0x01, TCR = 0x02, RCR = 0x05, EPCR = 0x0B, EPAR = 0x0C, EPDRL = 0x0D, EPDRH = 0x0E,
  PAR = 0x10, MAR = 0x16, GPR = 0x1F, VIDL = 0x28, VIDH = 0x29, PIDL = 0x2A, PIDH = 0x2B, TCSCR = 0x31,
  RCSCSR = 0x32, MRCMDX = 0xF0, MRCMDX1 = 0xF1, MRCMD = 0xF2, MRRL = 0xF4, MRRH = 0xF5, MWCMDX = 0xF6,
  MWCMD = 0xF8, MWRL = 0xFA, MWRH = 0xFB, TXPLL = 0xFC, TXPLH = 0xFD, ISR = 0xFE, IMR = 0xFF,
};
constexpr uint8_t kNsrSpeed10 = 0x80, kNsrLink = 0x40, kNsrWake = 0x20, kNsrTx2End = 0x08, kNsrTx1End = 0x04,
                  kNsrRxOv = 0x02;
constexpr uint8_t kRcrRxEn = 0x01, kRcrPromisc = 0x02, kRcrAllMulti = 0x08, kRcrDisCrc = 0x10, kRcrDisLong = 0x20;
constexpr uint8_t kIsrRx = 0x01, kIsrTx = 0x02, kIsrOverflow = 0x04, kIsrLinkChange = 0x20;
constexpr uint8_t kRsrMulticast = 0x40, kRsrRunt = 0x80, kRsrCrc = 0x02;
constexpr uint16_t kRxStart = 0x0C00, kTxEnd = 0x0C00, kMemSize = 0x4000;
constexpr Time kPhyAccessTime = 8 * kUs;
constexpr int kLinkSpeedMbit = 100;

// The result isn't inverted: inject() inverts it for the frame's CRC, while the multicast filter
// uses the raw low six bits.
uint32_t EtherCrc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
  }
  return c;
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// One's complement sum over n bytes, folded.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += Be16(p + i);
  // An odd last byte counts as the high half of a word padded with zero, so a running sum can be
  // carried on in s only after an even number of bytes.
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  return s;
}
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

// An unfragmented IPv4 TCP or UDP datagram inside the frame: header offset,
// header length and total length; false otherwise.
struct Ip4 {
  size_t ihl, total;
  uint8_t proto;
  bool fragment;
};
bool ParseIp4(const uint8_t* f, size_t len, Ip4* ip) {
  if (len < 34 || Be16(f + 12) != 0x0800 || (f[14] >> 4) != 4) return false;
  ip->ihl = size_t(f[14] & 15) * 4;
  ip->total = Be16(f + 16);
  ip->proto = f[23];
  // Fragments and protocols other than TCP and UDP still return true; the callers check for them.
  // The mask leaves out the don't-fragment bit.
  ip->fragment = (Be16(f + 20) & 0x3FFF) != 0;
  // Trailing Ethernet padding is allowed: a 60-byte frame with a total length of 40 passes, since
  // 14 + 40 is 54.
  return ip->ihl >= 20 && ip->total >= ip->ihl && 14 + ip->total <= len;
}

// With the checksum field zeroed, the result is the value to insert. With a received checksum left
// in place, 0 means it is right.
uint16_t TransportSum(const uint8_t* f, const Ip4& ip) {
  const uint8_t* seg = f + 14 + ip.ihl;
  size_t n = ip.total - ip.ihl;
  uint32_t s = Sum(f + 26, 8);  // source and destination addresses
  s += ip.proto + uint32_t(n);
  return uint16_t(~Fold(Sum(seg, n, s)));
}

}  // namespace

Dm9000::Dm9000(Board& board, Options opt) : board_(board), opt_(opt), mem_(kMemSize) {
  board_.map_io(opt_.base, uint16_t(opt_.base + 7), this);
  uint16_t pid = opt_.chip == EthChip::DM9000 ? 0x9000 : opt_.chip == EthChip::DM9003 ? 0x9003 : 0x9006;
  regs_[VIDL] = 0x46, regs_[VIDH] = 0x0A;
  regs_[PIDL] = uint8_t(pid), regs_[PIDH] = uint8_t(pid >> 8);
  phy_[0] = 0x3100, phy_[1] = 0x7849, phy_[2] = 0x0181, phy_[3] = 0xB8C0, phy_[4] = 0x01E1;
  update_link();
}

Dm9000::~Dm9000() {
  // The queued events and the wire's receiver hold this pointer, so they must go before the object
  // does.
  for (auto id : {tx_event_, an_event_, epcr_event_})
    if (id) board_.cancel(id);
  if (wire_) wire_->set_receiver(nullptr);
  board_.unmap_io(this);
}

void Dm9000::attach(EthWire* wire) {
  if (wire_) wire_->set_receiver(nullptr);
  wire_ = wire;
  if (wire_) {
    wire_->set_receiver([this](const uint8_t* f, size_t n) { from_wire(f, n); });
    wire_->attach(board_);
  }
  update_link();
}

int Dm9000::bus_width(uint16_t port) const { return (port & 4) ? (opt_.bus16 ? 16 : 8) : 0; }

// --- bus --------------------------------------------------------------------

uint16_t Dm9000::io_read(uint16_t port) {
  // Bit 2 of the port address picks the data port, so the base must have that bit clear: base
  // 0x300 puts the index at 0x300 and data at 0x304.
  if (!(port & 4)) return index_;
  if (index_ == MRCMDX || index_ == MRCMDX1 || index_ == MRCMD) {
    uint16_t w = read_word();
    return bus16() ? w : uint8_t(w);
  }
  return read_data();
}

void Dm9000::io_write(uint16_t port, uint16_t value) {
  if (!(port & 4)) {
    index_ = uint8_t(value);
    return;
  }
  if (index_ == MWCMD || index_ == MWCMDX) {
    write_word(value);
    return;
  }
  write_reg(index_, uint8_t(value));
}

uint16_t Dm9000::rx_wrap(uint32_t p) const {
  uint32_t size = rx_end() - kRxStart;
  if (p < kRxStart) return uint16_t(p);
  return uint16_t(kRxStart + (p - kRxStart) % size);
}

uint16_t Dm9000::rx_free() const {
  uint32_t size = rx_end() - kRxStart;
  // One byte always stays unused, so equal pointers mean an empty ring and not a full one. With
  // the write pointer 16 bytes ahead, the free space is the ring size minus 17.
  return uint16_t((rptr_ + size - rxw_ - 1) % size);
}

// One memory cycle at the read pointer: a word in 16-bit mode, else a byte.
uint16_t Dm9000::read_word() {
  uint16_t w = bus16() ? uint16_t(mem_[rptr_] | mem_[rx_wrap(rptr_ + 1u)] << 8) : mem_[rptr_];
  if (index_ == MRCMD) {
    rptr_ = rx_wrap(rptr_ + (bus16() ? 2u : 1u));
    return w;
  }
  // After a pointer write clears the latch, the first MRCMDX read gives 0 and only the second
  // gives the byte at the read pointer.
  uint16_t stale = latch_;  // MRCMDX: through the prefetch latch, no increment
  latch_ = w;
  return stale;
}

void Dm9000::write_word(uint16_t v) {
  mem_[txw_] = uint8_t(v);
  txw_ = uint16_t((txw_ + 1) % kTxEnd);
  if (bus16()) {
    mem_[txw_] = uint8_t(v >> 8);
    txw_ = uint16_t((txw_ + 1) % kTxEnd);
  }
}

uint8_t Dm9000::read_data() {
  switch (index_) {
    case NSR: {
      uint8_t v = regs_[NSR];
      // Reading clears the wake and transmit-end bits but leaves link and overflow, so a second
      // read no longer shows a finished frame.
      regs_[NSR] &= uint8_t(~(kNsrWake | kNsrTx2End | kNsrTx1End));
      return v;
    }
    case TCR:
      return uint8_t((regs_[TCR] & ~1) | (tx_busy_ ? 1 : 0));
    case EPCR:
      return uint8_t((regs_[EPCR] & ~1) | (epcr_event_ ? 1 : 0));
    case MRRL:
      return uint8_t(rptr_);
    case MRRH:
      return uint8_t(rptr_ >> 8);
    case MWRL:
      return uint8_t(txw_);
    case MWRH:
      return uint8_t(txw_ >> 8);
    case ISR:
      return uint8_t(isr_ | (bus16() ? 0x00 : 0x80));
    default:
      return regs_[index_];
  }
}

void Dm9000::write_reg(uint8_t r, uint8_t v) {
  switch (r) {
    case NCR:
      regs_[NCR] = uint8_t(v & 0x7E);
      if (v & 1) software_reset();
      return;
    case NSR:
      regs_[NSR] &= uint8_t(~(v & (kNsrWake | kNsrTx2End | kNsrTx1End)));
      return;
    case TCR:
      regs_[TCR] = uint8_t(v & ~1);
      if (v & 1) start_tx();
      return;
    case EPCR:
      regs_[EPCR] = uint8_t(v & ~1);
      phy_command(v);
      return;
    case GPR: {
      regs_[GPR] = v;
      bool on = !(v & 1);
      if (on && !phy_powered_) restart_autoneg();
      phy_powered_ = on;
      update_link();
      return;
    }
    case MRRL:
      rptr_ = rx_wrap((rptr_ & 0xFF00) | v);
      latch_ = 0;
      return;
    case MRRH:
      rptr_ = rx_wrap(uint32_t(v << 8) | (rptr_ & 0xFF));
      latch_ = 0;
      return;
    case MWRL:
      // Only the write pointer moves; the next frame still starts at tx_start_, where the last
      // transmit request left it. Offsets wrap, so 0x0C10 becomes 0x0010.
      txw_ = uint16_t(((txw_ & 0xFF00) | v) % kTxEnd);
      return;
    case MWRH:
      txw_ = uint16_t(((v << 8) | (txw_ & 0xFF)) % kTxEnd);
      return;
    case ISR:
      isr_ &= uint8_t(~(v & 0x3F));
      update_irq();
      return;
    case IMR:
      regs_[IMR] = v;
      update_irq();
      return;
    case VIDL:
    case VIDH:
    case PIDL:
    case PIDH:
      return;
    default:
      regs_[r] = v;
  }
}

void Dm9000::software_reset() {
  ++resets_;
  if (tx_event_) board_.cancel(tx_event_);
  tx_event_ = 0;
  tx_busy_ = false;
  tx_jobs_.clear();
  tx_done_pending_ = false;
  // The station address, multicast table and PHY state are left alone, so they survive a reset.
  for (uint8_t r : {TCR, RCR, IMR, TCSCR, RCSCSR}) regs_[r] = 0;
  regs_[NSR] &= uint8_t(kNsrSpeed10 | kNsrLink);
  isr_ = 0;
  rptr_ = rxw_ = kRxStart;
  txw_ = tx_start_ = 0;
  latch_ = 0;
  // Zeroing the receive ring makes the next ready byte read as empty; transmit memory keeps its
  // bytes.
  std::fill(mem_.begin() + kRxStart, mem_.end(), 0);
  update_irq();
}

// --- transmit ---------------------------------------------------------------

void Dm9000::start_tx() {
  size_t len = size_t(regs_[TXPLL] | regs_[TXPLH] << 8);
  std::vector<uint8_t> frame(len);
  for (size_t i = 0; i < len; ++i) frame[i] = mem_[(tx_start_ + i) % kTxEnd];
  // The next frame starts at the write pointer, not at start plus length: in 16-bit mode a 61-byte
  // frame fills 62 bytes, and the spare one must be skipped.
  tx_start_ = txw_;
  insert_checksums(frame);
  tx_jobs_.push_back(std::move(frame));
  if (!tx_busy_) next_tx();
}

// The frame's time on the link: preamble, CRC and the inter-frame gap beside
// it, at 10 or 100 Mbit/s. A second TXREQ during it waits its turn.
void Dm9000::next_tx() {
  tx_busy_ = true;
  int mbit = (regs_[NSR] & kNsrSpeed10) ? 10 : kLinkSpeedMbit;
  // A 60-byte frame counts as 84 bytes or 672 bits, which is 6.72 microseconds at 100 Mbit/s.
  // Shorter frames take as long but aren't padded.
  Time bits = Time(std::max<size_t>(tx_jobs_.front().size(), 60) + 4 + 8 + 12) * 8;
  tx_event_ = board_.schedule_in(bits * kUs / Time(mbit), [this] {
    tx_event_ = 0;
    std::vector<uint8_t> f = std::move(tx_jobs_.front());
    tx_jobs_.pop_front();
    // Without a link the frame is dropped, yet it still completes and sets the transmit status
    // bits.
    if (link_) {
      sent_.push_back(f);
      if (wire_) wire_->send_frame(f.data(), f.size());
    }
    if (tx_stalled_)
      tx_done_pending_ = true;
    else
      finish_tx();
  });
}

void Dm9000::finish_tx() {
  regs_[NSR] |= kNsrTx1End;
  set_isr(kIsrTx);
  if (tx_jobs_.empty())
    tx_busy_ = false;
  else
    next_tx();
}

void Dm9000::stall_tx(bool on) {
  tx_stalled_ = on;
  // At most one completion can be waiting, because tx_busy_ stays set and the next frame starts
  // only from finish_tx().
  if (!on && tx_done_pending_) {
    tx_done_pending_ = false;
    finish_tx();
  }
}

void Dm9000::insert_checksums(std::vector<uint8_t>& f) const {
  uint8_t ctl = regs_[TCSCR];
  Ip4 ip;
  if (!(ctl & 7) || !ParseIp4(f.data(), f.size(), &ip)) return;
  uint8_t* h = f.data() + 14;
  if (ctl & 1) {
    h[10] = h[11] = 0;
    uint16_t c = uint16_t(~Fold(Sum(h, ip.ihl)));
    h[10] = uint8_t(c >> 8), h[11] = uint8_t(c);
  }
  // A fragment holds only part of the segment, so its TCP or UDP checksum can't be computed here.
  // The IP header checksum above still applies.
  if (ip.fragment) return;
  size_t off = ip.proto == 6 ? 16 : ip.proto == 17 ? 6 : 0;
  bool on = (ip.proto == 6 && (ctl & 2)) || (ip.proto == 17 && (ctl & 4));
  if (!on || ip.total - ip.ihl < off + 2) return;
  uint8_t* c = h + ip.ihl + off;
  c[0] = c[1] = 0;
  uint16_t v = TransportSum(f.data(), ip);
  // Zero in a UDP checksum field means that none was computed, so a result of 0 goes out as
  // 0xFFFF.
  if (ip.proto == 17 && v == 0) v = 0xFFFF;
  c[0] = uint8_t(v >> 8), c[1] = uint8_t(v);
}

// --- PHY and link -------------------------------------------------------------

void Dm9000::phy_command(uint8_t v) {
  if (!(v & 0x06)) return;
  if (epcr_event_) board_.cancel(epcr_event_);
  // The command byte is fixed now, but EPAR and the data registers are read when the event fires,
  // so the firmware must leave them alone until EPCR bit 0 reads clear. A new command replaces one
  // still waiting.
  epcr_event_ = board_.schedule_in(kPhyAccessTime, [this, v] {
    epcr_event_ = 0;
    if (!(v & 0x08) || (regs_[EPAR] >> 6) != 1) return;  // EEPROM, or not PHY address 1
    int r = regs_[EPAR] & 0x1F;
    if (v & 0x02) {
      phy_write(r, uint16_t(regs_[EPDRL] | regs_[EPDRH] << 8));
    } else {
      uint16_t val = phy_[r];
      if (r == 1) val = uint16_t((val & ~4) | (link_ ? 4 : 0));
      regs_[EPDRL] = uint8_t(val), regs_[EPDRH] = uint8_t(val >> 8);
    }
  });
}

void Dm9000::phy_write(int r, uint16_t v) {
  if (r == 1 || r == 2 || r == 3) return;  // read-only
  // Bits 15 and 9 of register 0 trigger a restart and aren't kept: writing 0x1200 stores 0x1000.
  phy_[r] = uint16_t(v & (r == 0 ? ~0x8200 : 0xFFFF));
  if (r == 0 && (v & 0x8200)) restart_autoneg();
}

void Dm9000::restart_autoneg() {
  ++phy_restarts_;
  negotiating_ = true;
  if (an_event_) board_.cancel(an_event_);
  an_event_ = board_.schedule_in(kAutoNegTime, [this] {
    an_event_ = 0;
    negotiating_ = false;
    update_link();
  });
  update_link();
}

void Dm9000::set_carrier(bool on, bool negotiate) {
  // The test needs the old carrier_, so it comes before the assignment; repeating the call with
  // the carrier already on restarts nothing.
  if (on && !carrier_ && negotiate) restart_autoneg();
  carrier_ = on;
  update_link();
}

void Dm9000::update_link() {
  // Chips other than DM9000 show the link up whatever the PHY, carrier or wire say.
  bool up = opt_.chip != EthChip::DM9000 || (phy_powered_ && carrier_ && !negotiating_);
  if (wire_ && !wire_->carrier()) up = opt_.chip != EthChip::DM9000;
  uint8_t nsr = uint8_t(regs_[NSR] & ~(kNsrLink | kNsrSpeed10));
  regs_[NSR] = uint8_t(nsr | (up ? kNsrLink : 0) | (kLinkSpeedMbit == 10 ? kNsrSpeed10 : 0));
  if (up == link_) return;
  link_ = up;
  set_isr(kIsrLinkChange);
}

// --- interrupt ---------------------------------------------------------------

void Dm9000::set_isr(uint8_t bits) {
  isr_ |= bits;
  update_irq();
}

void Dm9000::update_irq() {
  // Status bits collect even while masked, so enabling one later in IMR raises the line at once.
  bool active = (isr_ & regs_[IMR] & 0x3F) != 0;
  if (active == line_) return;
  line_ = active;
  board_.pic().set_line(opt_.irq, active);
}

// --- receive ---------------------------------------------------------------------

bool Dm9000::address_passes(const uint8_t* f, bool* multicast) const {
  *multicast = f[0] & 1;
  if (regs_[RCR] & kRcrPromisc) return true;
  if (*multicast) {
    if (regs_[RCR] & kRcrAllMulti) return true;
    // Broadcast frames take this path too. The low six CRC bits pick one of 64 filter bits: 43
    // selects bit 3 of MAR + 5.
    int bit = int(EtherCrc(f, 6) & 0x3F);
    return (regs_[MAR + bit / 8] >> (bit % 8)) & 1;
  }
  return std::memcmp(f, &regs_[PAR], 6) == 0;
}

bool Dm9000::checksums_good(const uint8_t* f, size_t len) const {
  Ip4 ip;
  if (!(regs_[RCSCSR] & 2) || !ParseIp4(f, len, &ip)) return true;
  if (Fold(Sum(f + 14, ip.ihl)) != 0xFFFF) return false;
  if (ip.fragment || (ip.proto != 6 && ip.proto != 17)) return true;
  size_t off = ip.proto == 6 ? 16 : 6;
  if (ip.total - ip.ihl < off + 2) return false;
  const uint8_t* c = f + 14 + ip.ihl + off;
  if (ip.proto == 17 && c[0] == 0 && c[1] == 0) return true;  // no UDP checksum
  return TransportSum(f, ip) == 0;
}

void Dm9000::put_rx(uint8_t b) {
  mem_[rxw_] = b;
  rxw_ = rx_wrap(rxw_ + 1u);
}

bool Dm9000::store(const uint8_t* data, size_t n, uint8_t rsr) {
  // Counts the header, the data and two spare bytes: 64 bytes of data need 70. A frame that
  // doesn't fit is dropped whole.
  size_t need = 4 + n + 2;
  if (need > rx_free()) {
    regs_[NSR] |= kNsrRxOv;
    set_isr(kIsrOverflow);
    return false;
  }
  put_rx(0x01);
  put_rx(rsr);
  put_rx(uint8_t(n));
  put_rx(uint8_t(n >> 8));
  for (size_t i = 0; i < n; ++i) put_rx(data[i]);
  // The pad keeps the next header on an even address, but the stored length leaves it out, so the
  // reader must skip it.
  if (bus16() && (rxw_ & 1)) put_rx(0);
  mem_[rxw_] = 0;  // the next ready byte: nothing there yet
  mem_[rx_wrap(rxw_ + 1u)] = 0;
  set_isr(kIsrRx);
  return true;
}

bool Dm9000::inject(const std::vector<uint8_t>& frame, uint8_t extra_rsr) {
  if (!(regs_[RCR] & kRcrRxEn) || frame.size() < 14 || !link_) return false;
  bool multicast;
  if (!address_passes(frame.data(), &multicast)) return false;
  uint8_t rsr = uint8_t(extra_rsr | (multicast ? kRsrMulticast : 0));
  // The four CRC bytes count, so 60 bytes pass and 59 are marked as a runt. That mark alone
  // doesn't drop the frame.
  if (frame.size() + 4 < 64) rsr |= kRsrRunt;
  if ((rsr & kRsrCrc) && (regs_[RCR] & kRcrDisCrc)) return false;
  if (frame.size() > 1518 && (regs_[RCR] & kRcrDisLong)) return false;
  // A bad checksum drops the frame only if RCSCSR bit 0 is set as well; otherwise the frame is
  // stored without a mark.
  if (!checksums_good(frame.data(), frame.size()) && (regs_[RCSCSR] & 1)) return false;
  std::vector<uint8_t> withcrc(frame);
  uint32_t crc = ~EtherCrc(frame.data(), frame.size());
  for (int i = 0; i < 4; ++i) withcrc.push_back(uint8_t(crc >> (8 * i)));
  return store(withcrc.data(), withcrc.size(), rsr);
}

bool Dm9000::inject_raw(uint8_t ready, uint8_t rsr, uint16_t length, const std::vector<uint8_t>& data) {
  // This path skips the link, enable and address checks and sets no overflow flag. The header's
  // length is stored as given and may differ from data.size(), while the write pointer follows the
  // real data.
  if (data.size() + 6 > rx_free()) return false;
  put_rx(ready);
  put_rx(rsr);
  put_rx(uint8_t(length));
  put_rx(uint8_t(length >> 8));
  for (uint8_t b : data) put_rx(b);
  if (bus16() && (rxw_ & 1)) put_rx(0);
  mem_[rxw_] = 0;
  mem_[rx_wrap(rxw_ + 1u)] = 0;
  set_isr(kIsrRx);
  return true;
}

void Dm9000::from_wire(const uint8_t* frame, size_t len) { inject(std::vector<uint8_t>(frame, frame + len)); }

}  // namespace vb
