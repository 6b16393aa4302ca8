#include "platform/devices/uart.h"

namespace vb {

namespace {
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrBi = 0x10, kLsrThre = 0x20, kLsrTemt = 0x40, kLsrFifoErr = 0x80;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrAfe = 0x20;
constexpr int kIirNone = 0x01, kIirMsr = 0x00, kIirThre = 0x02, kIirRda = 0x04, kIirLsr = 0x06, kIirTimeout = 0x0C;
constexpr uint8_t kAcrAsr = 0x80, kAcrIcrRead = 0x40, kAcrTrig = 0x20, kAcrDtrMask = 0x18, kAcrRs485 = 0x10;
// A streaming transmitter hands the host its bytes in blocks of this much
// line time: a stream wakes the host once per block.
constexpr Time kHostBlock = 4 * kMs;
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
  retime();
  board_.map_io(base, base + 7, this);
}

Uart::~Uart() {
  if (event_) board_.cancel(event_);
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

// Kept from the line control and divisor registers (retime()).
Time Uart::char_time() const { return char_time_; }

void Uart::retime() {
  LineSettings s = settings();
  uint64_t bits = 1 + s.data_bits + (s.parity != 'N') + s.stop_bits;
  uint64_t div = dl_ ? dl_ : 0x10000;
  char_time_ = Time(bits * 16 * div * kSec / 14745600);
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
  catch_up();
  uint8_t v = read_reg(port - base_);
  settle();
  return v;
}

void Uart::io_write(uint16_t port, uint16_t value) {
  catch_up();
  write_reg(port - base_, uint8_t(value));
  settle();
}

size_t Uart::rx_count() {
  catch_up();
  settle();
  return rx_.size();
}

void Uart::settle() {
  update_irq();
  plan();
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
    start_tx(board_.now());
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
    retime();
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
  arm_timeout(board_.now());
  update_modem_out();
  start_rx(board_.now());
  return b;
}

void Uart::write_thr(uint8_t v) {
  if (tx_.size() < fifo_size()) tx_.push_back(v);
  thre_pending_ = false;
  start_tx(board_.now());
}

void Uart::write_fcr(uint8_t v) {
  bool toggled = (v & 1) != (fcr_ & 1);
  fcr_ = v & 0xC9;
  if ((v & 0x02) || toggled) {
    rx_.clear();
    timeout_pending_ = false;
    start_rx(board_.now());
  }
  if ((v & 0x04) || toggled) {
    tx_.clear();
    if (ier_ & 0x02) thre_pending_ = true;
  }
  update_modem_out();
}

void Uart::write_lcr(uint8_t v) {
  lcr_ = v;
  retime();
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
    if (!loopback()) start_rx(board_.now());
    if (wire_ && break_out_) wire_->set_break(!loopback());
  }
  update_modem_in();
  update_modem_out();
  start_tx(board_.now());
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

void Uart::push_rx(uint8_t byte, uint8_t errors, Time at) {
  if (rx_.size() >= fifo_size())
    oe_ = true;
  else
    rx_.push_back({byte, errors});
  timeout_pending_ = false;
  last_rx_activity_ = at;
  arm_timeout(at);
  update_modem_out();  // the interrupt line follows when the caller settles
}

// The character time-out is due four character times after the last
// receive activity; plan() keeps the event for it.
void Uart::arm_timeout(Time at) {
  timeout_armed_ = !rx_.empty() && fifo_on();
  timeout_due_ = at + 4 * char_time();
}

// --- the line, a byte per character time --------------------------------------
//
// The receiver and the transmitter move one byte per character time, but the
// model runs no event per byte: whenever the program touches the chip, the
// wire has news or the event comes due, catch_up() moves the bytes that were
// due by then, each at its own time. plan() keeps one event for the next
// moment that the program or the host can see: the byte that reaches the
// trigger level (the interrupt, automatic RTS) or overruns the FIFO, a break,
// the last byte that waits in the wire, the character time-out once no byte
// is coming, the transmitter FIFO running empty, the last byte leaving (the
// line goes idle), and a block of bytes for the host every kHostBlock while
// the transmitter streams (the end of a message goes out when the line goes
// idle).

void Uart::catch_up() {
  Time now = board_.now();
  for (;;) {
    bool rx = rx_running_ && rx_next_ <= now;
    bool tx = shifting_ && tx_next_ <= now;
    if (tx && (!rx || tx_next_ <= rx_next_))
      tx_done(tx_next_);
    else if (rx)
      rx_due(rx_next_);
    else
      break;
  }
  if (timeout_armed_ && now >= timeout_due_) {
    timeout_armed_ = false;
    timeout_pending_ = true;
  }
}

void Uart::plan() {
  Time next = ~Time(0);
  Time c = char_time();
  long k = rx_running_ ? rx_visible_byte() : 0;
  bool coming = k > 0 || (rx_running_ && rx_known_ > 0);
  if (k) {
    next = rx_next_ + Time(k - 1) * c;
  } else if (coming && fifo_on()) {
    next = rx_next_ + Time(rx_known_ - 1 + 4) * c;  // the time-out after the last byte that waits
  }
  // While bytes keep coming one character time apart the time-out cannot
  // come due before the last of them.
  if (timeout_armed_ && !coming) next = std::min(next, timeout_due_);
  if (shifting_) next = std::min(next, tx_next_ + Time(tx_visible_byte() - 1) * c);
  if (event_ && event_at_ == next) return;
  if (event_) board_.cancel(event_);
  event_ = 0;
  if (next == ~Time(0)) return;
  event_at_ = next;
  event_ = board_.schedule(next, [this] {
    event_ = 0;
    catch_up();
    settle();
  });
}

// Which of the coming bytes (1 the next) the program can see arrive, 0 for
// none before the receiver runs dry.
long Uart::rx_visible_byte() const {
  if (rx_known_ < 0) return 1;   // the wire cannot tell what waits: every byte
  if (rx_known_ == 0) return 0;  // the receiver finds nothing and stops
  long n = long(rx_.size()), trigger = rx_trigger();
  if (auto_rts() && n >= trigger) return 1;  // the receiver holds at the next byte
  long k = n < trigger ? trigger - n : long(fifo_size()) - n + 1;
  k = std::min(std::max(k, 1L), rx_plain_ + 1);
  return k <= rx_known_ ? k : 0;
}

long Uart::tx_visible_byte() const {
  if (loopback()) return 1;
  long block = long(std::max<Time>(1, kHostBlock / char_time()));
  return std::min(std::max(long(tx_.size()), 1L), block);
}

// The bytes known to wait in the wire up to the first break (looked at no
// further than a FIFO's worth) need no event of their own.
void Uart::count_plain() {
  rx_plain_ = 0;
  long limit = std::min(rx_known_, long(kMaxFifo) + 1);
  while (rx_plain_ < limit && wire_->peek(size_t(rx_plain_)) != -2) ++rx_plain_;
}

void Uart::start_rx(Time at) {
  if (rx_running_ || loopback() || !wire_) return;
  rx_running_ = true;
  rx_next_ = at + char_time();
}

// A new character time applies to the next byte the receiver waits for.
void Uart::retime_rx() {
  if (!rx_running_) return;
  rx_running_ = false;
  start_rx(board_.now());
}

void Uart::rx_due(Time at) {
  rx_running_ = false;
  if (loopback() || !wire_) return;
  // Automatic RTS holds the sender while the FIFO is at its trigger level.
  if (auto_rts() && int(rx_.size()) >= rx_trigger()) return;
  if (rx_known_ == 0) return;  // nothing had come when this byte was due
  int c = wire_->receive();
  if (c == -1) return;
  if (rx_known_ > 0) --rx_known_;
  if (c == -2 || (rx_plain_ > 0 && --rx_plain_ == 0)) count_plain();
  if (c == -2)
    push_rx(0, kLsrBi, at);
  else
    push_rx(uint8_t(c), 0, at);
  start_rx(at);
}

void Uart::start_tx(Time at) {
  if (shifting_ || tx_.empty()) return;
  if (auto_cts() && !lines_in().cts) return;
  if (!loopback() && wire_ && !wire_->can_send()) return;
  shifter_ = tx_.front();
  tx_.pop_front();
  shifting_ = true;
  tx_next_ = at + char_time();
  if (tx_.empty()) thre_pending_ = true;
  update_modem_out();
}

void Uart::tx_done(Time at) {
  shifting_ = false;
  if (loopback())
    push_rx(shifter_, 0, at);
  else if (wire_)
    wire_->send(shifter_);
  start_tx(at);
  if (!shifting_ && wire_ && !loopback()) wire_->line_idle();
  update_modem_out();
}

// What came in now was not there when the bytes due so far were taken.
void Uart::wire_activity() {
  catch_up();
  rx_known_ = wire_ ? wire_->waiting() : 0;
  count_plain();
  update_modem_in();
  start_rx(board_.now());
  start_tx(board_.now());
  settle();
}

}  // namespace vb
