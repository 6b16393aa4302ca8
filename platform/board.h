// The virtual board: clock, event scheduler, I/O-port bus, interrupt flag and
// dispatch, host descriptors, reset. Board-side code (device models, the ROM
// layer, the kit, the runner, tests) uses this header; the firmware reaches
// the board only through platform/cpu.h, platform/rom.h and the kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vb {

using Time = uint64_t;  // board time in nanoseconds since power-up
constexpr Time kNs = 1;
constexpr Time kUs = 1000;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;

// Cost of one platform call in board time. An I/O access costs what the
// processor (80C186/188 class) takes for it at the profile's clock. A
// single IN or OUT takes 8 clocks, one bus cycle of them, with the chip
// selects' wait states on the external bus; the compiled code around one
// access in the program (port in DX, test, branch, loop) takes about 30
// more, which the board does not run: a single access is charged 40 clocks
// in all, the figure the firmware's own budgets assume (1000 status reads
// per millisecond at 40 MHz). An element of a string instruction (REP
// INSW/OUTSW/INSB/OUTSB) has no code around it: 8 clocks plus the wait
// states. A word on the 8-bit bus takes a second bus cycle (4 clocks) with
// its wait states. Memory cycles through peekb/pokeb cost a single access.
constexpr int kSingleIoClocks = 40;    // a single IN/OUT and the code around it
constexpr int kStringIoClocks = 8;     // an element of a string I/O instruction
constexpr int kBusCycleClocks = 4;     // the second bus cycle of a word on the 8-bit bus
constexpr int kWaitStates = 3;         // per cycle on the external bus
constexpr int kSoftIntClocks = 40;     // a software interrupt (INT n takes 47 on the 80C186)
constexpr Time kFlagStep = 100 * kNs;  // a change of the interrupt flag
constexpr Time kKitStep = 5 * kUs;     // one kit call

// A device model behind the I/O-port bus. Ports below 0xFF00 sit on the 8-bit
// external bus (word accesses are split into two byte accesses, low first);
// the peripheral control block 0xFF00-0xFFFF is 16 bits wide.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint16_t io_read(uint16_t port) = 0;
  virtual void io_write(uint16_t port, uint16_t value) = 0;
  // Width of the device's data bus at an even port: 0 when word accesses are
  // always split into byte accesses; 16 or 8 for a device on the processor's
  // switchable I/O width (AUXCON bit 0 clear: 16-bit cycles, where an 8-bit
  // device takes the low byte only).
  virtual int bus_width(uint16_t) const { return 0; }
};

// A device that answers bus cycles on a range of memory addresses (the flash
// while its window shows it). Plain pointer reads of such a range see what
// the device keeps in the arena (the flash keeps its array there); cycles
// through peekb/pokeb reach the device.
class MemDevice {
 public:
  virtual ~MemDevice() = default;
  virtual uint8_t mem_read(uint32_t linear) = 0;
  virtual void mem_write(uint32_t linear, uint8_t value) = 0;
  // Contents put in by a programmer, without bus cycles (the ROM's code).
  virtual void mem_load(uint32_t linear, uint8_t value) = 0;
};

// One recorded bus access, for tests.
struct BusAccess {
  Time at;
  uint16_t port;
  uint16_t value;
  bool write;
  bool word;
};

enum class ResetCause { Soft, CpuWatchdog, ExternalWatchdog, JumpToReset };
const char* reset_cause_name(ResetCause c);

// Thrown by the default reset hook; the runner catches it and restarts the
// firmware with fresh globals on the same board state.
struct BoardReset {
  ResetCause cause;
};

// Thrown when the program ends (main returned or exit was called).
struct ProgramExit {
  int code;
};

// Thrown from an idle or pacing point when the host asked the process to stop
// (SIGINT or SIGTERM in the runner).
struct HostStop {
  int signal;
};
// Set by the runner's signal handler.
extern volatile int g_host_stop_signal;

class Pic;
class Timers;
class Pio;
class Watchdogs;
class SysConfig;
class LineChip;

// What a module type has. Each image has a default; --board picks another.
struct Profile {
  std::string name = "default";
  int cpu_mhz = 40;       // 20, 40 or 80
  bool line_chip = true;  // COM2 line chip at 0x101/0x103
  uint8_t line_chip_version = 2;
  uint8_t module_type = 0x20;  // ROM record byte F000:0015
  // UART fitted at base 0x10 + 8*i (COM3..COM8): "", "16550", "16850", "16950"
  std::vector<std::string> uarts = {"16950", "16950", "16950", "", "", ""};
  std::string expansion;  // expansion board name, "" for none
  int flash_kib = 512;    // 512 (at 0x80000) or 256 (at 0xC0000)
  bool watchdogs = true;
};

// Profiles known to the runner, by name.
const Profile* find_profile(const std::string& name);
std::vector<std::string> profile_names();

class Board {
 public:
  using EventId = uint64_t;

  explicit Board(Profile profile = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The one board of the process (set by the constructor, cleared by the
  // destructor). The firmware-facing calls use it. Boards share the arena
  // memory: make one at a time.
  static Board& get();
  static bool exists();

  const Profile& profile() const { return profile_; }
  // Board time of a single I/O access (one bus cycle) on this profile's
  // processor, and of an element of a string I/O instruction.
  Time io_step() const { return single_; }
  Time string_step() const { return string_[1]; }

  // --- clock -------------------------------------------------------------
  Time now() const { return now_; }
  // Advance board time by dt, run due events and dispatch interrupts.
  void step(Time dt);
  // Run the board until board time t (used by tests and idle waits).
  void run_until(Time t);
  // Paced runs follow the host's monotonic clock; unpaced ones are virtual
  // and deterministic.
  void set_paced(bool paced);
  bool paced() const { return paced_; }

  EventId schedule(Time at, std::function<void()> fn);
  EventId schedule_in(Time dt, std::function<void()> fn) { return schedule(now_ + dt, std::move(fn)); }
  // An event of the timers: what the firmware sees of it is a timer
  // interrupt (the tick), so a long idle runs it without waking the host.
  EventId schedule_timer(Time at, std::function<void()> fn);
  // An event of a host-side model that stands for the outside world (the
  // user-mode network's rounds and timers): it wakes a waiting board as a
  // device's does, but runs on the host's clock, never in a device's lead.
  EventId schedule_host(Time at, std::function<void()> fn);
  void cancel(EventId id);
  Time next_event_time() const;

  // --- I/O-port bus --------------------------------------------------------
  void map_io(uint16_t first, uint16_t last, IoDevice* dev);
  void unmap_io(IoDevice* dev);
  // `string`: an element of a string instruction (REP INS/OUTS).
  uint8_t in8(uint16_t port, bool string = false);
  void out8(uint16_t port, uint8_t value, bool string = false);
  uint16_t in16(uint16_t port, bool string = false);
  void out16(uint16_t port, uint16_t value, bool string = false);
  void trace_bus(bool on) { tracing_ = on; }
  std::vector<BusAccess>& bus_trace() { return trace_; }

  // --- memory bus -----------------------------------------------------------
  // Devices map whole 4 KiB pages. A cycle costs what an I/O access costs.
  static constexpr uint32_t kMemPage = 4096;
  void map_memory(uint32_t first, uint32_t end, MemDevice* dev);  // [first, end)
  void unmap_memory(uint32_t first, uint32_t end);
  MemDevice* memory_device(uint32_t linear) const { return mem_table_[(linear % kArenaSize) / kMemPage]; }
  uint8_t mem_read8(uint32_t linear);
  void mem_write8(uint32_t linear, uint8_t value);
  // What the ROM's programmer puts at an address: into the device that maps
  // it, else into plain memory.
  void load_memory(uint32_t linear, const void* data, size_t size);

  // --- interrupts -----------------------------------------------------------
  bool interrupts_enabled() const { return iflag_; }
  void set_iflag(bool on);
  // Dispatch pending interrupts while the flag is set.
  void dispatch_interrupts();
  // Run vector n's handler as an INT instruction would (flag cleared for the
  // duration, restored afterwards).
  void software_interrupt(uint8_t n);
  int interrupt_depth() const { return depth_; }

  Pic& pic() { return *pic_; }
  Timers& timers() { return *timers_; }
  Pio& pio() { return *pio_; }
  Watchdogs& watchdogs() { return *watchdogs_; }
  SysConfig& sysconfig() { return *sysconfig_; }
  LineChip& line_chip() { return *line_chip_; }

  // --- memory ---------------------------------------------------------------
  // The 1 MiB real-mode arena. Survives firmware restarts on this board. It
  // sits at one address for the life of the process (arena_base()), so far
  // pointers to fixed addresses may be set before a board exists; every new
  // board clears it.
  uint8_t* arena() { return arena_; }
  static constexpr uint32_t kArenaSize = 1u << 20;

  // --- host descriptors -------------------------------------------------
  // Descriptors that wake an idle board, in one persistent interest set
  // (epoll): a handle's events are changed in the set only when they change,
  // and a handle with no events is out of it. The callback runs when a wait
  // reports events (from inside a platform call).
  using FdCallback = std::function<void(short revents)>;
  int watch_fd(int fd, short events, FdCallback cb);
  void set_fd_events(int handle, short events);
  void unwatch_fd(int handle);
  // Let the board sleep until the next event or host I/O. Called by the
  // kit's zero-time-out select when nothing was ready.
  // Returns once an interrupt was taken, host I/O arrived, or 1 ms of board
  // time passed: device events that raise no interrupt do not wake the program.
  // True when host I/O or an interrupt of a source other than the timers
  // (the tick) ended the wait.
  bool idle();
  // The sleep of firmware that found nothing to do many times in a row:
  // ends with host I/O or an interrupt of a source other than the timers, or
  // after `span` of board time. The timers' events meanwhile run without
  // ending it, and a paced board waits on the host until the next event of
  // another model. True when host I/O or such an interrupt ended it.
  bool idle_long(Time span);
  // Runs at the start of every idle(): a device that shows state to the host
  // publishes it here, once the program has finished its burst of accesses.
  void add_idle_hook(std::function<void()> fn) { idle_hooks_.push_back(std::move(fn)); }
  // Wait up to timeout for host I/O on the interest set and run the
  // callbacks. True when a descriptor had events.
  bool poll_host(Time timeout = 0);

  // On a paced board: polls the host without waiting when kHostLook of host
  // time has passed since the board last did (a clock read otherwise). True
  // when a descriptor had events.
  bool look_at_host();
  static constexpr Time kHostLook = 20 * kUs;

  // Backends that hold host output (serial wires) register a flush here. The
  // board runs the flushes at its host synchronisation point: before every
  // wait on the host and at least once per kHostFlush of host time while it
  // runs. Returns a handle for remove_sync_hook.
  int add_sync_hook(std::function<void()> flush);
  void remove_sync_hook(int handle);
  // Run every flush now.
  void flush_host();
  // A backend holds host output: the sync point writes it once `hold` (at
  // least kHostFlush) of host time has passed since the first held byte (the
  // hold of the first one counts), or
  // at once when `now` (the line went idle: the end of a message), and a
  // wait never outlasts that.
  void output_held(bool now, Time hold = kHostFlush);
  // How far a waiting paced board may run a burst of events ahead of the
  // host without asking it, how close the events of a burst follow each
  // other, how far busy firmware may take it before it waits for the host,
  // and how often at least it writes held host output while it runs.
  static constexpr Time kPaceAhead = 1 * kMs;
  static constexpr Time kPaceBatchGap = 200 * kUs;
  static constexpr Time kPaceAheadBusy = 3 * kMs;
  static constexpr Time kPaceResumeLead = 1 * kMs;  // where busy work no input started goes on
  static constexpr Time kHostFlush = 2 * kMs;
  // How far a waiting paced board runs the events of its devices (and the
  // ticks before them) ahead of the host: past the busy limit, so that what
  // follows work on input (the character time-out of an echoed byte, the
  // pass that sends it on) runs at once, not after the host caught up with
  // the lead that work took.
  static constexpr Time kDeviceLead = kPaceAheadBusy + kMs;
  // How far the ticks of a waiting paced board may trail the host (in a
  // short idle and in a long one), so that it wakes once per trail instead
  // of once per tick; the program sees every tick at its own board time.
  // A short idle keeps the ticks on time: a time-out the program polls
  // while it works (the tunnel's idle time-out) reaches the host when due.
  static constexpr Time kTickTrail = 0;
  static constexpr Time kLongIdleTrail = 40 * kMs;

  // --- reset ------------------------------------------------------------
  // Default: throw BoardReset. Tests may replace it.
  std::function<void(ResetCause)> on_reset;
  void reset(ResetCause cause);

  // Attach a device whose lifetime the board owns.
  template <class T, class... Args>
  T& add_device(Args&&... args) {
    auto dev = std::make_shared<T>(*this, std::forward<Args>(args)...);
    owned_.push_back(dev);
    return *dev;
  }

 private:
  struct Watch {
    int fd;
    short events;
    FdCallback cb;
    bool in_set = false;        // registered in the epoll set
    bool always_ready = false;  // a file epoll refuses (regular file): poll reports it ready
  };

  enum class EventKind { Device, Timer, Host };
  EventId add_event(Time at, std::function<void()> fn, EventKind kind);
  void run_events_until(Time t);
  std::vector<std::function<void()>> idle_hooks_;
  bool idle_step(Time next, Time trail);
  Time next_time_of(bool (*counts)(EventKind)) const;
  Time next_wake_time() const;
  Time next_device_time() const;  // of the devices alone: neither the timers nor the host's models
  void pace();
  bool glance(Time host_board);
  Time host_board_time() const;
  bool sync(Time wait);
  void update_interest(int handle, Watch& w, short events);
  IoDevice* device_at(uint16_t port) const { return io_table_[port]; }
  // The device of a word cycle on the external bus, or null when the access
  // is split into two byte cycles.
  IoDevice* word_device(uint16_t port) const;
  void call_vector(uint8_t n);
  void record(uint16_t port, uint16_t value, bool write, bool word);
  // The cost of one bus cycle (and of a word's second cycle on the 8-bit bus).
  Time cycle_cost(uint16_t port, bool string) const;
  Time second_cycle_cost(uint16_t port) const { return port >= 0xFF00 ? 0 : clocks(kBusCycleClocks + kWaitStates); }
  uint8_t read8(uint16_t port, Time cost);
  void write8(uint16_t port, uint8_t value, Time cost);

  Profile profile_;
  Time clocks(int n) const;
  Time single_ = 0;
  Time string_[2] = {};  // an element on one bus cycle: [0] internal, [1] external
  Time now_ = 0;
  bool paced_ = false;
  int64_t host_origin_ns_ = 0;
  unsigned pace_counter_ = 0;
  Time own_time_ = 0;     // the program's own board time since the last pace()
  bool serving_ = false;  // host I/O arrived since the program last waited

  // Pending events in a binary min-heap by (time, id): events of the same
  // time run in the order they were scheduled.
  struct Event {
    Time at;
    EventId id;
    std::function<void()> fn;
    EventKind kind = EventKind::Device;
  };
  static bool later(const Event& a, const Event& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; }
  std::vector<Event> events_;
  EventId next_event_id_ = 1;

  std::unique_ptr<IoDevice*[]> io_table_;
  std::vector<MemDevice*> mem_table_;
  bool tracing_ = false;
  std::vector<BusAccess> trace_;

  bool iflag_ = false;
  int depth_ = 0;
  uint64_t interrupts_taken_ = 0;
  uint64_t device_interrupts_ = 0;  // of sources other than the timers

  uint8_t* arena_;
  std::unique_ptr<Pic> pic_;
  std::unique_ptr<Timers> timers_;
  std::unique_ptr<Pio> pio_;
  std::unique_ptr<Watchdogs> watchdogs_;
  std::unique_ptr<SysConfig> sysconfig_;
  std::unique_ptr<LineChip> line_chip_;
  std::vector<std::shared_ptr<void>> owned_;
  IoDevice* pcb_fallback_ = nullptr;

  std::map<int, Watch> watches_;
  int next_watch_ = 1;
  int epoll_fd_ = -1;
  int always_ready_ = 0;  // watched files epoll refuses, with events asked
  std::map<int, std::function<void()>> sync_hooks_;
  int next_sync_hook_ = 1;
  Time last_sync_host_ = 0;  // host time (board scale) of the last sync
  bool held_ = false, held_urgent_ = false;
  Time held_due_ = 0;        // host time (board scale) the held output is due
  Time last_look_host_ = 0;  // host time (board scale) of the last host poll
};

int64_t host_monotonic_ns();

// The memory behind every board's arena.
uint8_t* arena_base();

}  // namespace vb
