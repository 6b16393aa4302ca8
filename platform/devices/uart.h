// External UARTs of the 16C550 family: the plain 16C550, the 16C850/16C854
// (128-byte FIFOs, FCTR, trigger register, EFR, receive FIFO count) and the
// OX16C950/OX16C954 (128-byte FIFOs, indexed control registers, EFR, RFL).
// Clocked at 14.7456 MHz: the divisor latch divides 921600 baud.
//
// The interrupt output reaches the board's line only while MCR bit 3 (OUT2)
// is set, in loopback mode too: a UART that is not opened (MCR 0) keeps off
// the line it shares with its partner.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/board.h"
#include "platform/devices/pic.h"
#include "platform/host/wire.h"

namespace vb {

enum class UartType { U16550, U16850, U16854, U16950, U16954 };
bool parse_uart_type(const std::string& name, UartType* out);

// Two UARTs share one external interrupt input: the line is active while
// either output is.
class UartIrqLine {
 public:
  UartIrqLine(Board& board, Irq irq) : board_(board), irq_(irq) {}
  void set(int which, bool active);

 private:
  Board& board_;
  Irq irq_;
  bool out_[2] = {false, false};
};

class Uart : public IoDevice {
 public:
  static constexpr uint32_t kClockBaud = 921600;  // 14.7456 MHz / 16

  Uart(Board& board, uint16_t base, UartType type, std::shared_ptr<UartIrqLine> line, int slot);
  ~Uart() override;

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;

  // The wire stays owned by the caller; nullptr is an unconnected line.
  void attach(Wire* wire);
  Wire* wire() const { return wire_; }

  // State for tests and backends.
  LineSettings settings() const;
  Time char_time() const;
  uint8_t mcr() const { return mcr_; }
  uint8_t lcr() const { return lcr_; }
  uint8_t ier() const { return ier_; }
  uint8_t fcr() const { return fcr_; }
  uint8_t efr() const { return efr_; }
  uint8_t acr() const { return icr_[0]; }
  int rx_trigger() const;
  size_t rx_count();
  bool irq_output() const;
  // Input or modem lines changed on the wire, or it can take output again.
  void wire_activity();

 private:
  struct RxEntry {
    uint8_t byte;
    uint8_t errors;  // LSR bits 1-4 of this byte
  };
  bool is850() const { return type_ == UartType::U16850 || type_ == UartType::U16854; }
  bool is950() const { return type_ == UartType::U16950 || type_ == UartType::U16954; }
  size_t fifo_size() const;
  bool fifo_on() const { return fcr_ & 1; }
  bool loopback() const { return mcr_ & 0x10; }
  bool auto_cts() const;
  bool auto_rts() const;

  uint8_t read_reg(int off);
  void write_reg(int off, uint8_t v);
  uint8_t read_lsr();
  uint8_t read_msr();
  uint8_t read_iir();
  uint8_t read_rbr();
  void write_thr(uint8_t v);
  void write_fcr(uint8_t v);
  void write_mcr(uint8_t v);
  void write_lcr(uint8_t v);

  int pending_source() const;  // IIR low nibble, 1 for none
  void update_irq();
  void line_changed();
  void settle();
  void retime();
  void catch_up();
  void plan();
  long rx_visible_byte() const;
  long tx_visible_byte() const;
  void count_plain();
  void push_rx(uint8_t byte, uint8_t errors, Time at);
  void start_rx(Time at);
  void rx_due(Time at);
  void retime_rx();
  void arm_timeout(Time at);
  void start_tx(Time at);
  void tx_done(Time at);
  void update_modem_in();
  void update_modem_out();
  ModemIn lines_in() const;

  Board& board_;
  uint16_t base_;
  UartType type_;
  std::shared_ptr<UartIrqLine> line_;
  int slot_;
  Wire* wire_ = nullptr;

  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
  uint16_t dl_ = 0;
  Time char_time_ = 0;
  uint8_t efr_ = 0, fctr_ = 0, trg_ = 0;
  std::array<uint8_t, 256> icr_{};  // OX16C950 indexed control registers
  uint8_t msr_ = 0;                 // delta bits 0-3; lines from lines_in()
  ModemIn last_in_{};
  bool oe_ = false;
  bool thre_pending_ = false;
  bool timeout_pending_ = false;
  std::deque<RxEntry> rx_;
  std::deque<uint8_t> tx_;
  bool shifting_ = false;
  uint8_t shifter_ = 0;
  static constexpr size_t kMaxFifo = 128;
  bool rx_running_ = false;
  Time rx_next_ = 0, tx_next_ = 0;  // when the byte on the way in / out ends
  long rx_known_ = 0;               // bytes waiting in the wire at the last look (-1: unknown)
  long rx_plain_ = 0;               // of those, the ones before the first break
  Board::EventId event_ = 0;
  Time event_at_ = 0;
  Time last_rx_activity_ = 0;
  bool timeout_armed_ = false;
  Time timeout_due_ = 0;
  LineSettings last_settings_{};
  bool sent_settings_ = false;
  bool break_out_ = false;
};

}  // namespace vb
