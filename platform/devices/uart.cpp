#include "platform/devices/uart.h"

namespace vb {

namespace {
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrBi = 0x10, kLsrThre = 0x20, kLsrTemt = 0x40, kLsrFifoErr = 0x80;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrAfe = 0x20;
constexpr int kIirNone = 0x01, kIirMsr = 0x00, kIirThre = 0x02, kIirRda = 0x04, kIirLsr = 0x06, kIirTimeout = 0x0C;
constexpr uint8_t kAcrAsr = 0x80, kAcrIcrRead = 0x40, kAcrTrig = 0x20, kAcrDtrMask = 0x18, kAcrRs485 = 0x10;
}  // namespace

bool parse_uart_type(const std::string& name, UartType* out) {
  static const std::pair<const char*, UartType> names[] = {{"16550", UartType::U16550},
                                                           {"16850", UartType::U16850},
                                                           {"16854", UartType::U16854},
                                                           {"16950", UartType::U16950},
                                                           {"16954", UartType::U16954}};
  for (auto& [n, t] : names)
    if (name == n) {
      *out = t;
      return true;
    }
  return false;
}

void UartIrqLine::set(int which, bool active) {
  bool before = out_[0] || out_[1];
  out_[which] = active;
  bool after = out_[0] || out_[1];
  if (before != after) board_.pic().set_line(irq_, after);
}

Uart::Uart(Board& board, uint16_t base, UartType type, std::shared_ptr<UartIrqLine> line, int slot)
    : board_(board), base_(base), type_(type), line_(std::move(line)), slot_(slot) {
  icr_[0x08] = 0x16;
  icr_[0x09] = 0xC9;
  icr_[0x0A] = type == UartType::U16954 ? 0x54 : 0x50;
  icr_[0x0B] = 0x03;
  board_.map_io(base, base + 7, this);
}

Uart::~Uart() {
  for (auto id : {rx_event_, tx_event_, timeout_event_})
    if (id) board_.cancel(id);
  if (wire_) wire_->on_activity = nullptr;
  board_.unmap_io(this);
}

void Uart::attach(Wire* wire) {
  if (wire_) wire_->on_activity = nullptr;
  wire_ = wire;
  sent_settings_ = false;
  if (!wire_) return;
  wire_->on_activity = [this] { wire_activity(); };
  last_in_ = lines_in();
  wire_activity();
}

size_t Uart::fifo_size() const {
  if (!fifo_on()) return 1;
  if (is850()) return 128;
  if (is950() && (efr_ & 0x10)) return 128;
  return 16;
}

int Uart::rx_trigger() const {
  if (!fifo_on()) return 1;
  static const int table[4] = {1, 4, 8, 14};
  int level = table[fcr_ >> 6];
  if (is950() && (icr_[0] & kAcrTrig)) level = icr_[5];
  if (is850() && (fctr_ & 0x30) == 0x30) level = trg_;
  if (level < 1) level = 1;
  return std::min<int>(level, int(fifo_size()));
}

bool Uart::auto_cts() const {
  if (is850()) return efr_ & 0x80;
  return (mcr_ & kMcrAfe) || (is950() && (efr_ & 0x80));
}

bool Uart::auto_rts() const {
  bool on = is850() ? (efr_ & 0x40) : ((mcr_ & kMcrAfe) || (is950() && (efr_ & 0x40)));
  return on && (mcr_ & kMcrRts);
}

LineSettings Uart::settings() const {
  LineSettings s;
  uint32_t div = dl_ ? dl_ : 0x10000;
  s.baud = kClockBaud / div;
  s.data_bits = 5 + (lcr_ & 3);
  s.stop_bits = (lcr_ & 4) ? 2 : 1;
  if (!(lcr_ & 0x08))
    s.parity = 'N';
  else if (lcr_ & 0x20)
    s.parity = (lcr_ & 0x10) ? 'S' : 'M';
  else
    s.parity = (lcr_ & 0x10) ? 'E' : 'O';
  return s;
}

Time Uart::char_time() const {
  LineSettings s = settings();
  uint64_t bits = 1 + s.data_bits + (s.parity != 'N') + s.stop_bits;
  uint64_t div = dl_ ? dl_ : 0x10000;
  return Time(bits * 16 * div * kSec / 14745600);
}

ModemIn Uart::lines_in() const {
  if (loopback()) return {bool(mcr_ & kMcrRts), bool(mcr_ & kMcrDtr), bool(mcr_ & kMcrOut1), bool(mcr_ & kMcrOut2)};
  return wire_ ? wire_->modem_in() : ModemIn{};
}

bool Uart::irq_output() const { return (mcr_ & kMcrOut2) && pending_source() != kIirNone; }

void Uart::update_irq() { line_->set(slot_, irq_output()); }

int Uart::pending_source() const {
  bool top_err = !rx_.empty() && rx_.front().errors;
  if ((ier_ & 0x04) && (oe_ || top_err)) return kIirLsr;
  if ((ier_ & 0x01) && !rx_.empty() && int(rx_.size()) >= rx_trigger()) return kIirRda;
  if ((ier_ & 0x01) && timeout_pending_ && !rx_.empty()) return kIirTimeout;
  if ((ier_ & 0x02) && thre_pending_) return kIirThre;
  if ((ier_ & 0x08) && (msr_ & 0x0F)) return kIirMsr;
  return kIirNone;
}

uint16_t Uart::io_read(uint16_t port) {
  uint8_t v = read_reg(port - base_);
  update_irq();
  return v;
}

void Uart::io_write(uint16_t port, uint16_t value) {
  write_reg(port - base_, uint8_t(value));
  update_irq();
}

uint8_t Uart::read_reg(int off) {
  bool enhanced_set = lcr_ == 0xBF && (is850() || is950());
  if (enhanced_set && off == 2) return efr_;
  if (enhanced_set && is850() && off == 0) return trg_;
  if (enhanced_set && is850() && off == 1) return fctr_;
  if ((lcr_ & 0x80) && off <= 1) {
    if (is850() && dl_ == 0) return off ? (type_ == UartType::U16854 ? 0x14 : 0x10) : 0x01;
    return off ? uint8_t(dl_ >> 8) : uint8_t(dl_);
  }
  switch (off) {
    case 0:
      return read_rbr();
    case 1:
      return ier_;
    case 2:
      return read_iir();
    case 3:
      return (is950() && (icr_[0] & kAcrAsr)) ? uint8_t(std::min<size_t>(rx_.size(), 255)) : lcr_;
    case 4:
      return (is950() && (icr_[0] & kAcrAsr)) ? uint8_t(tx_.size()) : mcr_;
    case 5:
      return (is950() && (icr_[0] & kAcrIcrRead)) ? icr_[scr_] : read_lsr();
    case 6:
      return read_msr();
    default:
      if (is850() && (fctr_ & 0x40)) return uint8_t(std::min<size_t>(rx_.size(), 255));
      return scr_;
  }
}

void Uart::write_reg(int off, uint8_t v) {
  bool enhanced_set = lcr_ == 0xBF && (is850() || is950());
  if (enhanced_set && off == 2) {
    efr_ = v;
    update_modem_out();
    start_tx();
    return;
  }
  if (enhanced_set && is850() && off == 0) {
    trg_ = v;
    return;
  }
  if (enhanced_set && is850() && off == 1) {
    fctr_ = v;
    return;
  }
  if ((lcr_ & 0x80) && off <= 1) {
    dl_ = off ? uint16_t((dl_ & 0x00FF) | (v << 8)) : uint16_t((dl_ & 0xFF00) | v);
    retime_rx();
    return;
  }
  switch (off) {
    case 0:
      write_thr(v);
      break;
    case 1:
      ier_ = v & 0x0F;
      // Enabling the transmitter interrupt while it is empty raises it again.
      if ((ier_ & 0x02) && tx_.empty()) thre_pending_ = true;
      break;
    case 2:
      write_fcr(v);
      break;
    case 3:
      write_lcr(v);
      break;
    case 4:
      write_mcr(v);
      break;
    case 5:
      if (is950() && scr_ < 8) {
        icr_[scr_] = v;
        update_modem_out();
      }
      break;
    case 6:
      break;
    default:
      scr_ = v;
      break;
  }
}

uint8_t Uart::read_lsr() {
  uint8_t v = 0;
  if (!rx_.empty()) v |= kLsrDr | rx_.front().errors;
  if (oe_) v |= kLsrOe;
  if (tx_.empty()) v |= kLsrThre;
  if (tx_.empty() && !shifting_) v |= kLsrTemt;
  if (fifo_on())
    for (auto& e : rx_)
      if (e.errors) v |= kLsrFifoErr;
  oe_ = false;
  if (!rx_.empty()) rx_.front().errors = 0;
  return v;
}

uint8_t Uart::read_msr() {
  update_modem_in();
  ModemIn m = last_in_;
  uint8_t v = (msr_ & 0x0F) | (m.cts ? 0x10 : 0) | (m.dsr ? 0x20 : 0) | (m.ri ? 0x40 : 0) | (m.dcd ? 0x80 : 0);
  msr_ = 0;
  return v;
}

uint8_t Uart::read_iir() {
  int src = pending_source();
  if (src == kIirThre) thre_pending_ = false;
  return uint8_t(src | (fifo_on() ? 0xC0 : 0));
}

uint8_t Uart::read_rbr() {
  if (rx_.empty()) return 0;
  uint8_t b = rx_.front().byte;
  rx_.pop_front();
  timeout_pending_ = false;
  last_rx_activity_ = board_.now();
  arm_timeout();
  update_modem_out();
  start_rx();
  return b;
}

void Uart::write_thr(uint8_t v) {
  if (tx_.size() < fifo_size()) tx_.push_back(v);
  thre_pending_ = false;
  start_tx();
}

void Uart::write_fcr(uint8_t v) {
  bool toggled = (v & 1) != (fcr_ & 1);
  fcr_ = v & 0xC9;
  if ((v & 0x02) || toggled) {
    rx_.clear();
    timeout_pending_ = false;
    start_rx();
  }
  if ((v & 0x04) || toggled) {
    tx_.clear();
    if (ier_ & 0x02) thre_pending_ = true;
  }
  update_modem_out();
}

void Uart::write_lcr(uint8_t v) {
  lcr_ = v;
  bool brk = v & 0x40;
  if (brk != break_out_ && wire_ && !loopback()) wire_->set_break(brk);
  break_out_ = brk;
  line_changed();
}

void Uart::line_changed() {
  if (!wire_ || (lcr_ & 0x80)) return;
  LineSettings s = settings();
  if (sent_settings_ && s == last_settings_) return;
  last_settings_ = s;
  sent_settings_ = true;
  wire_->configure(s);
}

void Uart::write_mcr(uint8_t v) {
  bool was_loop = loopback();
  mcr_ = v & 0x3F;
  if (was_loop != loopback()) {
    if (!loopback()) start_rx();
    if (wire_ && break_out_) wire_->set_break(!loopback());
  }
  update_modem_in();
  update_modem_out();
  start_tx();
}

void Uart::update_modem_in() {
  ModemIn now = lines_in();
  if (now.cts != last_in_.cts) msr_ |= 0x01;
  if (now.dsr != last_in_.dsr) msr_ |= 0x02;
  if (last_in_.ri && !now.ri) msr_ |= 0x04;
  if (now.dcd != last_in_.dcd) msr_ |= 0x08;
  last_in_ = now;
}

void Uart::update_modem_out() {
  if (!wire_) return;
  if (loopback()) {
    wire_->set_modem_out(false, false);
    return;
  }
  bool rts = (mcr_ & kMcrRts) && !(auto_rts() && int(rx_.size()) >= rx_trigger());
  bool dtr = mcr_ & kMcrDtr;
  if (is950() && (icr_[0] & kAcrDtrMask) == kAcrRs485) dtr = shifting_ || !tx_.empty();
  wire_->set_modem_out(rts, dtr);
}

void Uart::push_rx(uint8_t byte, uint8_t errors) {
  if (rx_.size() >= fifo_size())
    oe_ = true;
  else
    rx_.push_back({byte, errors});
  timeout_pending_ = false;
  last_rx_activity_ = board_.now();
  arm_timeout();
  update_modem_out();
  update_irq();
}

// The character time-out is due four character times after the last
// receive activity. One event serves many bytes: it is moved only when the
// time-out comes due earlier, and a later one is taken up when it fires.
void Uart::arm_timeout() {
  timeout_armed_ = !rx_.empty() && fifo_on();
  if (!timeout_armed_) return;
  timeout_due_ = board_.now() + 4 * char_time();
  if (timeout_event_ && timeout_event_at_ <= timeout_due_) return;
  if (timeout_event_) board_.cancel(timeout_event_);
  schedule_timeout();
}

void Uart::schedule_timeout() {
  timeout_event_at_ = timeout_due_;
  timeout_event_ = board_.schedule(timeout_due_, [this] { timeout_fired(); });
}

void Uart::timeout_fired() {
  timeout_event_ = 0;
  if (!timeout_armed_) return;
  if (board_.now() < timeout_due_) {
    schedule_timeout();
    return;
  }
  timeout_armed_ = false;
  timeout_pending_ = true;
  update_irq();
}

void Uart::start_rx() {
  if (rx_running_ || loopback() || !wire_) return;
  rx_running_ = true;
  rx_event_ = board_.schedule_in(char_time(), [this] { rx_due(); });
}

// A new character time applies to the next byte the receiver waits for.
void Uart::retime_rx() {
  if (!rx_event_) return;
  board_.cancel(rx_event_);
  rx_event_ = 0;
  rx_running_ = false;
  start_rx();
}

void Uart::rx_due() {
  rx_event_ = 0;
  rx_running_ = false;
  if (loopback() || !wire_) return;
  // Automatic RTS holds the sender while the FIFO is at its trigger level.
  if (auto_rts() && int(rx_.size()) >= rx_trigger()) return;
  int c = wire_->receive();
  if (c == -1) return;
  if (c == -2)
    push_rx(0, kLsrBi);
  else
    push_rx(uint8_t(c), 0);
  start_rx();
}

void Uart::start_tx() {
  if (shifting_ || tx_.empty()) return;
  if (auto_cts() && !lines_in().cts) return;
  if (!loopback() && wire_ && !wire_->can_send()) return;
  shifter_ = tx_.front();
  tx_.pop_front();
  shifting_ = true;
  if (tx_.empty()) thre_pending_ = true;
  update_modem_out();
  tx_event_ = board_.schedule_in(char_time(), [this] { tx_done(); });
  update_irq();
}

void Uart::tx_done() {
  tx_event_ = 0;
  shifting_ = false;
  if (loopback())
    push_rx(shifter_, 0);
  else if (wire_)
    wire_->send(shifter_);
  start_tx();
  if (!shifting_ && wire_ && !loopback()) wire_->line_idle();
  update_modem_out();
  update_irq();
}

void Uart::wire_activity() {
  update_modem_in();
  start_rx();
  start_tx();
  update_irq();
}

}  // namespace vb
