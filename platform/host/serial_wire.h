// Host backends of a serial model's wire: a PTY (its path printed and linked
// as <state>/comN) and a host serial device (line settings, modem lines and
// break applied with termios and ioctls). Both are raw: no echo, no line
// editing, no host XON/XOFF. Bytes go to and from the host in blocks: output
// is written at the board's host synchronisation point once the line went
// idle or kOutputHold after the first held byte, or once kFlushSize bytes
// are held (at once on an unpaced board), input is read in blocks and,
// once kInLimit bytes wait, read again only when they are down to half. Output
// the host cannot take yet is held in a bounded queue, and the model's
// transmitter waits while it is full.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "platform/board.h"
#include "platform/host/wire.h"

namespace vb {

class FdWire : public Wire {
 public:
  static constexpr size_t kOutLimit = 2048;
  static constexpr size_t kFlushSize = 1024;
  // Output of a line that stays busy goes to the host at most this long
  // after its first byte (the end of a message goes at once): a stream
  // costs the host a write per block, not one per few bytes.
  static constexpr Time kOutputHold = 10 * kMs;
  static constexpr size_t kInLimit = 4096;

  FdWire(Board& board, int fd);
  ~FdWire() override;

  bool can_send() override;
  void send(uint8_t byte) override;
  int receive() override;
  long waiting() const override { return long(in_.size()); }
  int peek(size_t i) const override { return i < in_.size() ? in_[i] : -1; }
  void line_idle() override;
  int fd() const { return fd_; }

 protected:
  // Raw bytes read from the descriptor; backends may decode them.
  virtual void take_input(const uint8_t* data, size_t n);
  std::deque<int> in_;
  Board& board_;
  int fd_;

 private:
  void on_events(short revents);
  void flush_out();
  void update_events();
  void release_held();
  std::deque<uint8_t> out_;
  int watch_ = 0;
  int sync_hook_ = 0;
  bool held_ = false;
  bool write_blocked_ = false;  // the host refused output: wait for POLLOUT
  bool input_paused_ = false;   // kInLimit bytes waited: read again at half
  bool dead_ = false;
};

// A PTY master. The kernel keeps only the speed and the stop bits of the line
// settings on a PTY (it forces 8 data bits and no parity). The PTY outlives the process image: its master descriptor is
// kept open across the runner's re-execution (listed in GW_PTY_FDS), so that
// a peer's path stays valid across a module reset.
class PtyWire : public FdWire {
 public:
  // Creates (or takes over from before a re-execution) the PTY of port com.
  static std::unique_ptr<PtyWire> open(Board& board, int com, std::string* error);
  ~PtyWire() override;

  void set_break(bool) override {}
  void configure(const LineSettings& s) override;
  void set_modem_out(bool, bool) override {}
  // A PTY has no modem lines: the peer reads as always ready.
  ModemIn modem_in() override { return {true, true, false, true}; }
  const std::string& path() const { return path_; }

 private:
  PtyWire(Board& board, int master, int slave, std::string path);
  int slave_;
  std::string path_;
};

// A host serial device (/dev/tty...). Modem-line changes are sampled every
// 10 ms of board time and reach the model as activity.
class DeviceWire : public FdWire {
 public:
  static std::unique_ptr<DeviceWire> open(Board& board, const std::string& path, std::string* error);
  ~DeviceWire() override;

  void set_break(bool on) override;
  void configure(const LineSettings& s) override;
  void set_modem_out(bool rts, bool dtr) override;
  ModemIn modem_in() override { return lines_; }

 protected:
  void take_input(const uint8_t* data, size_t n) override;

 private:
  DeviceWire(Board& board, int fd);
  void sample_lines();
  ModemIn lines_{};
  Board::EventId sampler_ = 0;
  int mark_state_ = 0;  // PARMRK decoding: bytes of an escape seen so far
  int last_rts_ = -1, last_dtr_ = -1;
};

// Applies line settings to a terminal's termios (raw). Returns false when the
// descriptor refused them.
bool apply_line_settings(int fd, const LineSettings& s, bool mark_errors);

}  // namespace vb
