// The wire behind the Ethernet controller model: a user-mode network, a VDE
// or TAP port, or a test's in-memory wire. Frames are whole Ethernet frames
// without preamble and CRC (14-byte header, 60 to 1514 bytes as sent by the
// model; the wire may deliver any length, the model applies its own rules).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vb {

class Board;

class EthWire {
 public:
  using Receiver = std::function<void(const uint8_t* frame, size_t len)>;

  virtual ~EthWire() = default;

  // Model -> network: a frame that has left the transmitter (TXREQ ended).
  virtual void send_frame(const uint8_t* frame, size_t len) = 0;

  // Network -> model. The model sets its receiver when the wire is attached;
  // the wire calls it from inside a platform call (a host-descriptor callback
  // or a board event), one frame per call.
  void set_receiver(Receiver rx) { receiver_ = std::move(rx); }

  // Called once when the model takes the wire: the wire watches its host
  // descriptors (Board::watch_fd) and schedules its own timers on the board,
  // so that an idle board wakes for its input.
  virtual void attach(Board&) {}

  // The descriptor an idle board waits on for input, -1 when none (a wire
  // with several descriptors watches them itself in attach()).
  virtual int host_fd() const { return -1; }

  // The cable: false makes the model's PHY see no link partner.
  virtual bool carrier() const { return true; }

 protected:
  void deliver(const uint8_t* frame, size_t len) {
    if (receiver_) receiver_(frame, len);
  }

 private:
  Receiver receiver_;
};

}  // namespace vb
