/*
 * Connects serial ports of the board to host descriptors: a pseudo-terminal or a serial device.
 * FdWire queues both directions: send() fills out_, which flush_out() writes in batches, and
 * on_events() reads into in_, which receive() empties value by value. Both queues push back: a
 * full out_ makes can_send() refuse until on_activity is called, and a full in_ stops the reading
 * until it is half empty. PtyWire and DeviceWire add opening and line settings, and the device
 * also modem lines, breaks and error marks.
 */
#include "platform/host/serial_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/host/statefile.h"

namespace vb {

// --- descriptor wire ---------------------------------------------------------

FdWire::FdWire(Board& board, int fd) : board_(board), fd_(fd) {
  watch_ = board_.watch_fd(fd_, POLLIN, [this](short ev) { on_events(ev); });
  // Writes out bytes that send() left gathered. The flush may block or unblock the descriptor, so
  // the watched events are updated after it, and then a waiting transmitter is told of the room.
  sync_hook_ = board_.add_sync_hook([this] {
    if (out_.empty()) return;
    flush_out();
    update_events();
    release_held();
  });
}

FdWire::~FdWire() {
  board_.remove_sync_hook(sync_hook_);
  flush_out();
  board_.unwatch_fd(watch_);
}

bool FdWire::can_send() {
  if (out_.size() < kOutLimit) return true;
  held_ = true;  // the model waits; on_activity tells it when there is room
  return false;
}

void FdWire::send(uint8_t byte) {
  // A byte is accepted even when the queue is full, so out_ can pass kOutLimit; held_ makes sure
  // the sender hears when there is room again.
  if (out_.size() >= kOutLimit) held_ = true;
  out_.push_back(byte);
  if (write_blocked_) return;  // POLLOUT is armed
  // A paced board gathers bytes into larger writes and leaves the rest to the sync hook; an
  // unpaced one writes at once.
  if (out_.size() >= kFlushSize || !board_.paced()) {
    flush_out();
    update_events();
  } else {
    board_.output_held(false, kOutputHold);
  }
}

void FdWire::line_idle() {
  // Bytes the descriptor refused wait for POLLOUT, so the board is not asked about them.
  if (!out_.empty() && !write_blocked_) board_.output_held(true);
}

int FdWire::receive() {
  // -1 means nothing is waiting. A queued value can also be -2, a break recorded by
  // DeviceWire::take_input().
  if (in_.empty()) return -1;
  int v = in_.front();
  in_.pop_front();
  // Reading stops at kInLimit and resumes at half of it, so the watch is not switched on and off
  // for each byte near the limit.
  if (input_paused_ && in_.size() <= kInLimit / 2) {
    input_paused_ = false;
    update_events();
  }
  return v;
}

void FdWire::take_input(const uint8_t* data, size_t n) { in_.insert(in_.end(), data, data + n); }

void FdWire::flush_out() {
  while (!out_.empty()) {
    uint8_t buf[kOutLimit + 64];
    size_t n = std::min(out_.size(), sizeof buf);
    std::copy(out_.begin(), out_.begin() + long(n), buf);
    ssize_t w = ::write(fd_, buf, n);
    // An error counts as blocked too: the bytes stay queued. Callers run update_events()
    // afterwards to arm POLLOUT.
    if (w <= 0) {
      write_blocked_ = true;
      return;
    }
    // A write may take part of the buffer; just that part leaves the queue, and the loop offers
    // the rest again.
    out_.erase(out_.begin(), out_.begin() + w);
  }
  write_blocked_ = false;
}

void FdWire::update_events() {
  if (dead_) return;
  short ev = 0;
  if (!input_paused_) ev |= POLLIN;
  if (write_blocked_) ev |= POLLOUT;
  board_.set_fd_events(watch_, ev);
}

// The model's transmitter waited for room: it may go on.
void FdWire::release_held() {
  if (held_ && out_.size() < kOutLimit) {
    // Cleared before the callback, which may fill the queue again and set it anew.
    held_ = false;
    if (on_activity) on_activity();
  }
}

void FdWire::on_events(short revents) {
  bool activity = false;
  if (revents & POLLIN) {
    uint8_t buf[kInLimit];
    // Reads no more than in_ has room for, so the surplus stays in the kernel.
    size_t room = kInLimit > in_.size() ? kInLimit - in_.size() : 0;
    ssize_t n = ::read(fd_, buf, std::min(room, sizeof buf));
    if (n > 0) {
      take_input(buf, size_t(n));
      activity = true;
    }
    if (in_.size() >= kInLimit) input_paused_ = true;
  }
  if (revents & POLLOUT) flush_out();
  // A hang-up with data still readable is not final yet: the data is read first, and a later event
  // without POLLIN marks the descriptor dead.
  bool hung_up = (revents & POLLHUP) && !(revents & POLLIN);
  if ((revents & (POLLERR | POLLNVAL)) || hung_up) {
    board_.set_fd_events(watch_, 0);  // a dead descriptor must not spin the board
    dead_ = true;
  } else {
    update_events();
  }
  if (activity && on_activity) on_activity();
  release_held();
}

// --- line settings -----------------------------------------------------------

namespace {

// Picks the table rate closest to `baud`: 31250 is 12050 from 19200 and 7150 from 38400, so it
// becomes 38400. On a tie the lower rate wins, as 250 gives 200.
speed_t nearest_speed(uint32_t baud) {
  static const std::pair<uint32_t, speed_t> table[] = {
      {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  speed_t best = B9600;
  uint64_t best_diff = ~0ull;
  for (auto& [rate, code] : table) {
    // Subtracts the smaller from the larger, since an unsigned difference would wrap.
    uint64_t d = rate > baud ? rate - baud : baud - rate;
    if (d < best_diff) best = code, best_diff = d;
  }
  return best;
}

}  // namespace

bool apply_line_settings(int fd, const LineSettings& s, bool mark_errors) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK);
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  // CLOCAL ignores the carrier line, so a peer without one does not cause a hang-up.
  t.c_cflag |= CREAD | CLOCAL;
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  // Out-of-range sizes are clamped, so the index stays within 0 to 3: 9 data bits become CS8.
  t.c_cflag |= sizes[std::clamp(s.data_bits, 5, 8) - 5];
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  switch (s.parity) {
    case 'E':
      t.c_cflag |= PARENB;
      break;
    case 'O':
      t.c_cflag |= PARENB | PARODD;
      break;
    case 'M':
      // CMSPAR makes the parity bit constant: 1 with PARODD (mark), 0 without it (space).
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 'S':
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  // Set after cfmakeraw(), which clears PARMRK. The marks this puts into the input are decoded by
  // DeviceWire::take_input(), so other readers must pass false.
  if (mark_errors) t.c_iflag |= PARMRK | (s.parity != 'N' ? INPCK : 0);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  speed_t sp = nearest_speed(s.baud);
  ::cfsetispeed(&t, sp);
  ::cfsetospeed(&t, sp);
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// --- PTY -------------------------------------------------------------------------

namespace {

// Lists port and master descriptor pairs: "1:7,2:9" gives port 1 descriptor 7 and port 2
// descriptor 9.
constexpr const char* kPtyEnv = "GW_PTY_FDS";

std::map<int, int> inherited_ptys() {
  std::map<int, int> m;
  const char* env = std::getenv(kPtyEnv);
  if (!env) return m;
  std::istringstream in(env);
  std::string item;
  while (std::getline(in, item, ',')) {
    int com = 0, fd = -1;
    // Malformed items are skipped, and the last entry for a port wins.
    if (std::sscanf(item.c_str(), "%d:%d", &com, &fd) == 2 && fd >= 0) m[com] = fd;
  }
  return m;
}

void remember_pty(int com, int fd) {
  // Starts from the current list, so the other ports keep their entries when the variable is
  // rewritten.
  auto m = inherited_ptys();
  m[com] = fd;
  std::string v;
  for (auto& [c, f] : m) {
    if (!v.empty()) v += ',';
    v += std::to_string(c);
    v += ':';
    v += std::to_string(f);
  }
  ::setenv(kPtyEnv, v.c_str(), 1);
}

bool pty_slave_path(int master, std::string* path) {
  char name[128];
  // An inherited number may be closed or refer to something else by now; both tests must pass
  // before it is used as a PTY master.
  if (::fcntl(master, F_GETFD) < 0 || ::ptsname_r(master, name, sizeof name) != 0) return false;
  *path = name;
  return true;
}

int new_pty_master() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return -1;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    ::close(m);
    return -1;
  }
  return m;
}

}  // namespace

std::unique_ptr<PtyWire> PtyWire::open(Board& board, int com, std::string* error) {
  std::string path;
  int master = -1;
  auto known = inherited_ptys();
  // Reusing the inherited master keeps the slave path the same, so a peer that has it open stays
  // connected.
  if (auto it = known.find(com); it != known.end() && pty_slave_path(it->second, &path)) master = it->second;
  if (master < 0) {
    master = new_pty_master();
    if (master < 0 || !pty_slave_path(master, &path)) {
      *error = std::string("cannot create a PTY: ") + std::strerror(errno);
      return nullptr;
    }
    remember_pty(com, master);  // kept open (no close-on-exec) for a re-execution
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // Holding the slave open keeps the master from hanging up while no peer
  // has the PTY open, and gives the line settings a termios to show in.
  int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  apply_line_settings(slave, LineSettings{}, false);
  return std::unique_ptr<PtyWire>(new PtyWire(board, master, slave, path));
}

PtyWire::PtyWire(Board& board, int master, int slave, std::string path)
    : FdWire(board, master), slave_(slave), path_(std::move(path)) {}

PtyWire::~PtyWire() { ::close(slave_); }  // the master stays open for the next image

void PtyWire::configure(const LineSettings& s) { apply_line_settings(slave_, s, false); }

// --- host serial device ------------------------------------------------------

std::unique_ptr<DeviceWire> DeviceWire::open(Board& board, const std::string& path, std::string* error) {
  // O_NONBLOCK also keeps the open itself from waiting for a carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Turns away files that are not terminals and switches on error marks, which this class's
  // take_input() expects.
  if (!::isatty(fd) || !apply_line_settings(fd, LineSettings{}, true)) {
    *error = path + " is not a serial device";
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<DeviceWire>(new DeviceWire(board, fd));
}

// Takes the first sample and starts the repeating one; on_activity may still be unset then, which
// sample_lines() checks.
DeviceWire::DeviceWire(Board& board, int fd) : FdWire(board, fd) { sample_lines(); }

DeviceWire::~DeviceWire() {
  if (sampler_) board_.cancel(sampler_);
  ::close(fd_);
}

void DeviceWire::sample_lines() {
  sampler_ = 0;
  int bits = 0;
  // If the query fails, the last known lines stand and the sampling goes on.
  if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
    ModemIn now{bool(bits & TIOCM_CTS), bool(bits & TIOCM_DSR), bool(bits & TIOCM_RNG), bool(bits & TIOCM_CAR)};
    if (!(now == lines_)) {
      lines_ = now;
      if (on_activity) on_activity();
    }
  }
  // The lines are polled every 10 ms of board time, so a shorter pulse can go unseen.
  sampler_ = board_.schedule_in(10 * kMs, [this] { sample_lines(); });
}

void DeviceWire::set_break(bool on) { ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); }

void DeviceWire::configure(const LineSettings& s) { apply_line_settings(fd_, s, true); }

void DeviceWire::set_modem_out(bool rts, bool dtr) {
  // Just a change reaches the driver, and the bit operations leave the other modem lines as they
  // are.
  if (rts != last_rts_) {
    int bit = TIOCM_RTS;
    ::ioctl(fd_, rts ? TIOCMBIS : TIOCMBIC, &bit);
    last_rts_ = rts;
  }
  if (dtr != last_dtr_) {
    int bit = TIOCM_DTR;
    ::ioctl(fd_, dtr ? TIOCMBIS : TIOCMBIC, &bit);
    last_dtr_ = dtr;
  }
}

// PARMRK marks: 0xFF 0xFF is a data 0xFF, 0xFF 0x00 0x00 a break, 0xFF 0x00 X
// a byte X received with a parity or framing error.
void DeviceWire::take_input(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    // The state is a member because a mark can be split between two reads: 0xFF may end one and
    // 0x00 begin the next.
    if (mark_state_ == 0) {
      if (b == 0xFF)
        mark_state_ = 1;
      else
        in_.push_back(b);
    } else if (mark_state_ == 1) {
      if (b == 0x00) {
        mark_state_ = 2;
      } else {
        in_.push_back(b);
        mark_state_ = 0;
      }
    } else {
      // FF 00 00 queues -2 for a break; FF 00 41 queues 0x41 like a normal byte, without its
      // error.
      in_.push_back(b == 0 ? -2 : b);
      mark_state_ = 0;
    }
  }
}

}  // namespace vb
