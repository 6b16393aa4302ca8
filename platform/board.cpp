#include "platform/board.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/cpu.h"
#include "platform/devices/linechip.h"
#include "platform/devices/pic.h"
#include "platform/devices/pio.h"
#include "platform/devices/sysconfig.h"
#include "platform/devices/timers.h"
#include "platform/devices/watchdog.h"

namespace vb {

namespace {
Board* g_board = nullptr;
// How far behind the paced board may fall before the lag is dropped instead
// of caught up.
constexpr Time kPaceMaxLag = 200 * kMs;
}  // namespace

volatile int g_host_stop_signal = 0;

namespace {
void check_host_stop() {
  if (int sig = g_host_stop_signal) throw HostStop{sig};
}
}  // namespace

int64_t host_monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* reset_cause_name(ResetCause c) {
  switch (c) {
    case ResetCause::Soft:
      return "soft reset";
    case ResetCause::CpuWatchdog:
      return "processor watchdog";
    case ResetCause::ExternalWatchdog:
      return "external watchdog";
    case ResetCause::JumpToReset:
      return "jump to the reset entry";
  }
  return "?";
}

Board::Board(Profile profile)
    : profile_(std::move(profile)),
      io_table_(new IoDevice*[0x10000]()),
      mem_table_(kArenaSize / kMemPage, nullptr),
      arena_(arena_base()) {
  cpu::release_heap();
  std::memset(arena_, 0, kArenaSize);
  g_board = this;
  single_ = clocks(kSingleIoClocks);
  string_[0] = clocks(kStringIoClocks);
  string_[1] = clocks(kStringIoClocks + kWaitStates);
  cpu::reset_heap();
  sysconfig_ = std::make_unique<SysConfig>(*this);
  pcb_fallback_ = sysconfig_.get();
  pic_ = std::make_unique<Pic>(*this);
  timers_ = std::make_unique<Timers>(*this);
  pio_ = std::make_unique<Pio>(*this);
  watchdogs_ = std::make_unique<Watchdogs>(*this);
  line_chip_ = std::make_unique<LineChip>(*this);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  on_reset = [](ResetCause cause) { throw BoardReset{cause}; };
}

Board::~Board() {
  owned_.clear();
  line_chip_.reset();
  watchdogs_.reset();
  pio_.reset();
  timers_.reset();
  pic_.reset();
  sysconfig_.reset();
  cpu::release_heap();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (g_board == this) g_board = nullptr;
}

uint8_t* arena_base() {
  alignas(16) static uint8_t memory[Board::kArenaSize];
  return memory;
}

Board& Board::get() { return *g_board; }
bool Board::exists() { return g_board != nullptr; }

// --- clock ------------------------------------------------------------------

Board::EventId Board::add_event(Time at, std::function<void()> fn, EventKind kind) {
  EventId id = next_event_id_++;
  events_.push_back(Event{at, id, std::move(fn), kind});
  std::push_heap(events_.begin(), events_.end(), later);
  return id;
}

Board::EventId Board::schedule(Time at, std::function<void()> fn) {
  return add_event(at, std::move(fn), EventKind::Device);
}

Board::EventId Board::schedule_timer(Time at, std::function<void()> fn) {
  return add_event(at, std::move(fn), EventKind::Timer);
}

Board::EventId Board::schedule_host(Time at, std::function<void()> fn) {
  return add_event(at, std::move(fn), EventKind::Host);
}

void Board::cancel(EventId id) {
  auto it = std::find_if(events_.begin(), events_.end(), [id](const Event& e) { return e.id == id; });
  if (it == events_.end()) return;
  *it = std::move(events_.back());
  events_.pop_back();
  std::make_heap(events_.begin(), events_.end(), later);
}

Time Board::next_event_time() const { return events_.empty() ? ~Time(0) : events_.front().at; }

// The first event of the kinds that `counts` (the heap is small).
Time Board::next_time_of(bool (*counts)(EventKind)) const {
  Time t = ~Time(0);
  for (const Event& e : events_)
    if (counts(e.kind)) t = std::min(t, e.at);
  return t;
}

// The first event of a model other than the timers.
Time Board::next_wake_time() const {
  return next_time_of([](EventKind k) { return k != EventKind::Timer; });
}

Time Board::next_device_time() const {
  return next_time_of([](EventKind k) { return k == EventKind::Device; });
}

void Board::run_events_until(Time t) {
  // Interrupts are taken between events, so that every event that raises one
  // is seen by its handler before the next event runs.
  while (!events_.empty() && events_.front().at <= t) {
    std::pop_heap(events_.begin(), events_.end(), later);
    Time at = events_.back().at;
    auto fn = std::move(events_.back().fn);
    events_.pop_back();
    now_ = std::max(now_, at);
    fn();
    dispatch_interrupts();
  }
  now_ = std::max(now_, t);
}

void Board::step(Time dt) {
  Time t = now_ + dt;
  if (!events_.empty() && events_.front().at <= t)
    run_events_until(t);
  else
    now_ = t;
  own_time_ += dt;
  if (paced_ && ++pace_counter_ % 64 == 0) pace();
  if (iflag_) dispatch_interrupts();
}

// Events already due (at or before now) run too, so a wait for the next
// event always gets past it.
void Board::run_until(Time t) {
  run_events_until(std::max(t, now_));
  dispatch_interrupts();
}

void Board::set_paced(bool paced) {
  paced_ = paced;
  host_origin_ns_ = host_monotonic_ns() - int64_t(now_);
}

Time Board::host_board_time() const {
  int64_t host = host_monotonic_ns() - host_origin_ns_;
  return host > 0 ? Time(host) : 0;
}

// The host synchronisation point: held host output goes out, then the board
// waits up to `wait` for host I/O on its interest set.
bool Board::sync(Time wait) {
  if (held_) {
    Time host = paced_ ? host_board_time() : now_;
    if (held_urgent_ || host >= held_due_ || !paced_)
      flush_host();
    else
      wait = std::min(wait, held_due_ - host);
  }
  bool io = poll_host(wait);
  last_sync_host_ = last_look_host_ = paced_ ? host_board_time() : now_;
  return io;
}

bool Board::look_at_host() {
  if (!paced_) return false;
  Time host = host_board_time();
  if (host < last_look_host_ + kHostLook) return false;
  last_look_host_ = host;
  return poll_host(0);
}

// A look at the host while the board runs: held output that is due goes
// out, and the host is polled once per kHostFlush. True when host I/O arrived.
bool Board::glance(Time host_board) {
  if (host_board >= last_sync_host_ + kHostFlush) return sync(0);
  if (held_urgent_ || (held_ && host_board >= held_due_)) flush_host();
  return false;
}

void Board::pace() {
  check_host_stop();
  Time host_board = host_board_time();
  if (now_ > host_board + kPaceAheadBusy) {
    // Until the lead is back within the limit, or host I/O; never for all
    // of it, since what the program does next may be a reply. Input that
    // came since the program last waited is served at the host's pace: the
    // board waits only for the part of its lead beyond the limit. Other work
    // waits until the lead is kPaceResumeLead, so that a busy loop wakes the
    // host at most once per 2 ms.
    Time lead = now_ - host_board;
    sync(serving_ ? lead - kPaceAheadBusy : lead - kPaceResumeLead);
  } else if (host_board > now_ + kPaceMaxLag) {
    host_origin_ns_ += int64_t(host_board - now_);  // drop the lag
  } else {
    glance(host_board);
    if (host_board > now_ && iflag_) {
      // Catch up only where interrupts can be taken: a jump of board time
      // inside a masked section would make it lose ticks that the hardware
      // would not lose. At most as much as the program's own time since the
      // last look, so that the program runs at least at half its speed
      // against its devices meanwhile (a faster catch-up would fill its
      // receive rings with no chance to read them).
      run_events_until(std::min(host_board, now_ + own_time_));
    }
  }
  own_time_ = 0;
}

// --- I/O-port bus -------------------------------------------------------------

void Board::map_io(uint16_t first, uint16_t last, IoDevice* dev) {
  for (uint32_t p = first; p <= last; ++p) io_table_[p] = dev;
}

void Board::unmap_io(IoDevice* dev) {
  for (uint32_t p = 0; p < 0x10000; ++p)
    if (io_table_[p] == dev) io_table_[p] = p >= 0xFF00 && dev != pcb_fallback_ ? pcb_fallback_ : nullptr;
}

void Board::record(uint16_t port, uint16_t value, bool write, bool word) {
  if (tracing_) trace_.push_back({now_, port, value, write, word});
}

Time Board::clocks(int n) const { return Time(n) * kUs / Time(profile_.cpu_mhz > 0 ? profile_.cpu_mhz : 40); }

Time Board::cycle_cost(uint16_t port, bool string) const { return string ? string_[port < 0xFF00] : single_; }

uint8_t Board::read8(uint16_t port, Time cost) {
  step(cost);
  IoDevice* dev = device_at(port);
  uint8_t v = 0xFF;
  if (dev) v = uint8_t(dev->io_read(port));
  record(port, v, false, false);
  return v;
}

void Board::write8(uint16_t port, uint8_t value, Time cost) {
  step(cost);
  record(port, value, true, false);
  if (IoDevice* dev = device_at(port)) dev->io_write(port, value);
  dispatch_interrupts();  // the write may have unmasked or ended one
}

uint8_t Board::in8(uint16_t port, bool string) { return read8(port, cycle_cost(port, string)); }
void Board::out8(uint16_t port, uint8_t value, bool string) { write8(port, value, cycle_cost(port, string)); }

// AUXCON bit 0 set: I/O cycles are 8 bits wide.
constexpr uint16_t kAuxcon = 0xFFF2;

IoDevice* Board::word_device(uint16_t port) const {
  if (port & 1) return nullptr;  // an odd address always takes two cycles
  IoDevice* dev = device_at(port);
  if (!dev || !dev->bus_width(port)) return nullptr;
  return sysconfig_->reg(kAuxcon) & 1 ? nullptr : dev;
}

// A word on the 8-bit bus is two byte cycles of one instruction: the first
// carries the instruction's clocks, the second its own cycle.
uint16_t Board::in16(uint16_t port, bool string) {
  if (IoDevice* dev = port < 0xFF00 ? word_device(port) : nullptr) {
    step(cycle_cost(port, string));
    uint16_t v = dev->bus_width(port) == 16 ? dev->io_read(port) : uint16_t(0xFF00 | (dev->io_read(port) & 0xFF));
    record(port, v, false, true);
    return v;
  }
  if (port < 0xFF00) {
    uint8_t low = read8(port, cycle_cost(port, string));
    return uint16_t(low | read8(uint16_t(port + 1), second_cycle_cost(port)) << 8);
  }
  step(cycle_cost(port, string));
  IoDevice* dev = device_at(port);
  uint16_t v = dev ? dev->io_read(port) : 0xFFFF;
  record(port, v, false, true);
  return v;
}

void Board::out16(uint16_t port, uint16_t value, bool string) {
  if (IoDevice* dev = port < 0xFF00 ? word_device(port) : nullptr) {
    step(cycle_cost(port, string));
    record(port, value, true, true);
    dev->io_write(port, dev->bus_width(port) == 16 ? value : uint16_t(value & 0xFF));
    dispatch_interrupts();
    return;
  }
  if (port < 0xFF00) {
    write8(port, uint8_t(value), cycle_cost(port, string));
    write8(uint16_t(port + 1), uint8_t(value >> 8), second_cycle_cost(port));
    return;
  }
  step(cycle_cost(port, string));
  record(port, value, true, true);
  if (IoDevice* dev = device_at(port)) dev->io_write(port, value);
  dispatch_interrupts();
}

// --- memory bus ---------------------------------------------------------------

void Board::map_memory(uint32_t first, uint32_t end, MemDevice* dev) {
  for (uint32_t a = first; a < end && a < kArenaSize; a += kMemPage) mem_table_[a / kMemPage] = dev;
}

void Board::unmap_memory(uint32_t first, uint32_t end) { map_memory(first, end, nullptr); }

uint8_t Board::mem_read8(uint32_t linear) {
  linear %= kArenaSize;
  step(single_);
  MemDevice* dev = memory_device(linear);
  return dev ? dev->mem_read(linear) : arena_[linear];
}

void Board::mem_write8(uint32_t linear, uint8_t value) {
  linear %= kArenaSize;
  step(single_);
  if (MemDevice* dev = memory_device(linear))
    dev->mem_write(linear, value);
  else
    arena_[linear] = value;
  dispatch_interrupts();
}

void Board::load_memory(uint32_t linear, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    uint32_t a = uint32_t((linear + i) % kArenaSize);
    if (MemDevice* dev = memory_device(a))
      dev->mem_load(a, p[i]);
    else
      arena_[a] = p[i];
  }
}

// --- interrupts -------------------------------------------------------------

void Board::set_iflag(bool on) {
  iflag_ = on;
  step(kFlagStep);
}

void Board::call_vector(uint8_t n) {
  isr_t fn = cpu::vector_handler(n);
  bool saved = iflag_;
  iflag_ = false;
  ++depth_;
  if (fn) fn();
  --depth_;
  iflag_ = saved;
}

void Board::dispatch_interrupts() {
  while (iflag_) {
    int type = pic_->acknowledge();
    if (type < 0) break;
    ++interrupts_taken_;
    bool known = false;
    if (Pic::source_of_type(uint8_t(type), &known) != Irq::Timer || !known) ++device_interrupts_;
    call_vector(uint8_t(type));
  }
}

void Board::software_interrupt(uint8_t n) {
  step(clocks(kSoftIntClocks));
  call_vector(n);
}

// --- host descriptors -------------------------------------------------------

int Board::watch_fd(int fd, short events, FdCallback cb) {
  int h = next_watch_++;
  Watch& w = watches_[h];
  w.fd = fd;
  w.cb = std::move(cb);
  update_interest(h, w, events);
  return h;
}

// Keeps the epoll set in step with a handle's events: added when it gets
// some, changed when they change, removed when it has none (a hung-up
// descriptor nobody asks about must not end every wait).
void Board::update_interest(int handle, Watch& w, short events) {
  short before = w.events;
  w.events = events;
  if (w.always_ready) {
    always_ready_ += (events != 0) - (before != 0);
    return;
  }
  if (events == before && (w.in_set || !events)) return;
  epoll_event ev{};
  ev.events = uint32_t(events & (POLLIN | POLLOUT | POLLPRI));
  ev.data.u64 = uint64_t(handle);
  if (!events) {
    if (w.in_set) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fd, nullptr);
    w.in_set = false;
    return;
  }
  if (::epoll_ctl(epoll_fd_, w.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.fd, &ev) == 0) {
    w.in_set = true;
  } else if (errno == EPERM) {
    w.always_ready = true;  // a regular file: always ready, as poll says
    ++always_ready_;
  }
}

void Board::set_fd_events(int handle, short events) {
  auto it = watches_.find(handle);
  if (it != watches_.end()) update_interest(handle, it->second, events);
}

void Board::unwatch_fd(int handle) {
  auto it = watches_.find(handle);
  if (it == watches_.end()) return;
  update_interest(handle, it->second, 0);
  watches_.erase(it);
}

int Board::add_sync_hook(std::function<void()> flush) {
  int h = next_sync_hook_++;
  sync_hooks_[h] = std::move(flush);
  return h;
}

void Board::remove_sync_hook(int handle) { sync_hooks_.erase(handle); }

void Board::flush_host() {
  held_ = held_urgent_ = false;
  for (auto& [h, fn] : sync_hooks_) fn();
}

void Board::output_held(bool now, Time hold) {
  if (!held_) held_due_ = (paced_ ? host_board_time() : now_) + std::max(hold, kHostFlush);
  held_ = true;
  held_urgent_ = held_urgent_ || now;
}

bool Board::poll_host(Time timeout) {
  std::vector<std::pair<int, short>> ready;  // handle, revents
  if (always_ready_) {
    timeout = 0;
    for (auto& [h, w] : watches_)
      if (w.always_ready && w.events) ready.emplace_back(h, w.events & (POLLIN | POLLOUT));
  }
  epoll_event evs[64];
  timespec ts{time_t(timeout / kSec), long(timeout % kSec)};
  int n = ::epoll_pwait2(epoll_fd_, evs, 64, &ts, nullptr);
  for (int i = 0; i < n; ++i) ready.emplace_back(int(evs[i].data.u64), short(evs[i].events));
  if (!ready.empty()) serving_ = true;
  for (auto& [h, revents] : ready) {
    auto it = watches_.find(h);
    if (it != watches_.end() && it->second.cb) {
      auto cb = it->second.cb;  // the callback may unwatch itself
      cb(revents);
    }
  }
  return !ready.empty();
}

bool Board::idle() {
  serving_ = false;
  for (auto& hook : idle_hooks_) hook();
  uint64_t taken = interrupts_taken_, device = device_interrupts_;
  Time limit = now_ + kMs;
  bool io = false;
  while (!(io = idle_step(next_event_time(), kTickTrail)) && interrupts_taken_ == taken && now_ < limit &&
         next_event_time() != ~Time(0)) {
  }
  return io || device_interrupts_ != device;
}

bool Board::idle_long(Time span) {
  serving_ = false;
  for (auto& hook : idle_hooks_) hook();
  uint64_t device = device_interrupts_;
  Time limit = now_ + span;
  bool io = false;
  while (!(io = idle_step(std::min(limit, next_wake_time()), kLongIdleTrail)) && device_interrupts_ == device &&
         now_ < limit) {
  }
  return io || device_interrupts_ != device;
}

// Runs the board to `next` (its next event, or a time at which to look
// again); true when host I/O arrived. A paced board runs what is due by the
// host's clock at once; a burst of events (each within kPaceBatchGap of the
// board's time) runs at once up to kPaceAhead ahead of the host, and so do
// the events up to a device's event within kDeviceLead of the host; meanwhile
// it looks at the host once per kHostFlush of host time, so that a burst
// costs one system call per kPaceAhead. Otherwise the board sleeps until the
// host clock reaches the next event of a model other than the timers, so
// that input which arrives meanwhile finds the board no further on than the
// host. What the program sees only as the tick (the timers' events, and the
// end of a long idle's span) may trail the host by `trail`: the board sleeps
// until the host is that far past it and then runs the ticks in between at
// once, each at its own board time, so that a waiting board wakes once per
// trail instead of once per tick.
bool Board::idle_step(Time next, Time trail) {
  check_host_stop();
  if (!paced_) {
    bool io = sync(0);
    if (next != ~Time(0)) run_until(next);
    return io;
  }
  Time host_board = host_board_time();
  auto in_device_lead = [&] {  // a scan of the events: only when the rest is not due
    Time device = next_device_time();
    return next <= device && device <= host_board + kDeviceLead;
  };
  bool due =
      next <= host_board || (next <= host_board + kPaceAhead && next <= now_ + kPaceBatchGap) || in_device_lead();
  if (next != ~Time(0) && due) {
    bool io = glance(host_board);
    run_until(next);
    return io;
  }
  Time firm = next == ~Time(0) ? next : std::min(next_wake_time(), next + trail);
  bool io = sync(std::min<Time>(firm - host_board, 100 * kMs));
  run_until(std::max(now_, std::min(next, host_board_time())));
  return io;
}

void Board::reset(ResetCause cause) { on_reset(cause); }

}  // namespace vb
