// The wire behind a serial port model: a PTY, a host serial device, or an
// in-memory wire for tests. A model moves bytes at its own baud rate on the
// board clock; the wire only carries them, the line settings and the modem
// lines to and from the host side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace vb {

struct LineSettings {
  uint32_t baud = 9600;
  int data_bits = 8;  // 5 to 9 (9: the processor channels' ninth bit)
  char parity = 'N';  // N, E, O, M (mark), S (space)
  int stop_bits = 1;  // 1 or 2
  bool operator==(const LineSettings&) const = default;
};

struct ModemIn {
  bool cts = false, dsr = false, ri = false, dcd = false;
  bool operator==(const ModemIn&) const = default;
};

class Wire {
 public:
  virtual ~Wire() = default;

  // Model -> host. A byte that has left the model's transmitter. When the
  // host cannot take more now, can_send() is false and the model holds its
  // transmitter (a slow reader is held back, never dropped).
  virtual bool can_send() = 0;
  virtual void send(uint8_t byte) = 0;
  virtual void set_break(bool on) = 0;
  virtual void configure(const LineSettings& s) = 0;
  virtual void set_modem_out(bool rts, bool dtr) = 0;
  // The model's transmitter has sent its last byte and the line is idle: a
  // wire that holds output for a block writes it at the next chance.
  virtual void line_idle() {}

  // Host -> model. The model takes at most one byte per character time.
  // receive() gives the next byte or -1; a received break reads as -2.
  virtual int receive() = 0;
  virtual ModemIn modem_in() = 0;
  // The input waiting in the wire, so that a model can tell when the bytes
  // it takes one per character time change what its program sees: how many
  // (-1 when the wire cannot tell) and the i-th of them (0 the next).
  virtual long waiting() const { return -1; }
  virtual int peek(size_t) const { return -1; }

  // Set by the model: called (from inside a platform call) when input bytes
  // or modem-line changes arrive, so that an idle model can start receiving.
  std::function<void()> on_activity;
  // Called by the model when it can accept output again after can_send()
  // said no; wires that hold output back call on_activity when it drains.
};

// For tests: both ends in memory, modem lines and break under the test's
// control.
class MemoryWire : public Wire {
 public:
  bool can_send() override { return !hold_output; }
  void send(uint8_t b) override { sent.push_back(b); }
  void set_break(bool on) override { break_out = on; }
  void configure(const LineSettings& s) override { settings = s; }
  void set_modem_out(bool r, bool d) override {
    rts = r;
    dtr = d;
  }
  int receive() override {
    if (incoming.empty()) return -1;
    int v = incoming.front();
    incoming.pop_front();
    return v;
  }
  ModemIn modem_in() override { return lines; }
  long waiting() const override { return long(incoming.size()); }
  int peek(size_t i) const override { return i < incoming.size() ? incoming[i] : -1; }

  // Test side.
  void feed(const std::string& bytes) {
    for (unsigned char c : bytes) incoming.push_back(c);
    if (on_activity) on_activity();
  }
  void feed_break() {
    incoming.push_back(-2);
    if (on_activity) on_activity();
  }
  void set_lines(const ModemIn& m) {
    lines = m;
    if (on_activity) on_activity();
  }
  std::string take_sent() {
    std::string s(sent.begin(), sent.end());
    sent.clear();
    return s;
  }

  std::deque<int> incoming;
  std::deque<uint8_t> sent;
  ModemIn lines{true, true, false, true};
  LineSettings settings;
  bool rts = false, dtr = false, break_out = false, hold_output = false;
};

}  // namespace vb
