// Ethernet controller of the DM9000 family (DM9000, DM9003; a product id of
// 0x9006 reads as the DM9003 family). Eight ports at the ROM descriptor's
// base: address line A2 is the command line (A2 = 0 the index port, base + 3;
// A2 = 1 the data port, base + 4). A 16-bit controller bus takes whole words
// on the data port while the processor's I/O is 16 bits wide (AUXCON bit 0
// clear); a word cycle on the 8-bit bus carries the low byte only.
//
// 16 KiB of SRAM: transmit 0x0000-0x0BFF, receive 0x0C00 to 0x3FFF (DM9003:
// to 0x2AFF), each received frame behind a ready byte 01h, the receive status
// (RSR) and its length with CRC; in 16-bit mode frames start on even
// addresses. MRCMDX reads through a one-word prefetch latch (the first read
// after a pointer move returns the stale latch). TXREQ stays set for the
// frame's time on the link. The PHY (address 1) sits behind EPCR; the link
// needs the PHY powered (GPR bit 0 clear), the wire's carrier and a finished
// auto-negotiation. The interrupt output is a level on the named input.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/board.h"
#include "platform/devices/pic.h"
#include "platform/host/eth_wire.h"

namespace vb {

enum class EthChip { DM9000, DM9003, DM9006 };

class Dm9000 : public IoDevice {
 public:
  struct Options {
    EthChip chip = EthChip::DM9000;
    bool bus16 = true;
    uint16_t base = 0x300;
    Irq irq = Irq::Int2;
  };
  static constexpr Time kAutoNegTime = 1200 * kMs;

  Dm9000(Board& board, Options opt);
  ~Dm9000() override;

  uint16_t io_read(uint16_t port) override;
  void io_write(uint16_t port, uint16_t value) override;
  int bus_width(uint16_t port) const override;

  // The wire stays owned by the caller; nullptr: no wire (link up, silent).
  void attach(EthWire* wire);

  // --- test hooks -----------------------------------------------------------
  // A frame (without CRC) from the network: the receive path with its address
  // filter and checksum check; extra_rsr bits are added to its status. True
  // when it went into receive memory.
  bool inject(const std::vector<uint8_t>& frame, uint8_t extra_rsr = 0);
  // Bytes straight into receive memory: the given ready byte, status and
  // length, then data (not padded to the length).
  bool inject_raw(uint8_t ready, uint8_t rsr, uint16_t length, const std::vector<uint8_t>& data);
  // The cable; a returning carrier is negotiated again unless `negotiate` is
  // false (the link is back at once).
  void set_carrier(bool on, bool negotiate = true);
  // A stalled transmitter keeps TXREQ set until released.
  void stall_tx(bool on);
  bool link_up() const { return link_; }
  const std::vector<std::vector<uint8_t>>& sent() const { return sent_; }
  void clear_sent() { sent_.clear(); }
  uint8_t reg(uint8_t r) const { return regs_[r]; }
  uint16_t phy(int r) const { return phy_[r & 31]; }
  int software_resets() const { return resets_; }
  int phy_restarts() const { return phy_restarts_; }
  bool irq_active() const { return line_; }
  uint16_t rx_read_pointer() const { return rptr_; }

 private:
  bool bus16() const { return opt_.bus16; }
  uint16_t rx_end() const { return opt_.chip == EthChip::DM9000 ? 0x4000 : 0x2B00; }
  uint16_t rx_wrap(uint32_t p) const;
  uint16_t rx_free() const;
  void put_rx(uint8_t b);
  uint8_t read_data();
  void write_data(uint8_t v);
  uint16_t read_word();
  void write_word(uint16_t v);
  void write_reg(uint8_t r, uint8_t v);
  void software_reset();
  void start_tx();
  void next_tx();
  void finish_tx();
  void phy_command(uint8_t epcr);
  void phy_write(int r, uint16_t v);
  void restart_autoneg();
  void update_link();
  void set_isr(uint8_t bits);
  void update_irq();
  bool address_passes(const uint8_t* frame, bool* multicast) const;
  bool checksums_good(const uint8_t* frame, size_t len) const;
  void insert_checksums(std::vector<uint8_t>& frame) const;
  bool store(const uint8_t* frame, size_t len, uint8_t rsr);
  void from_wire(const uint8_t* frame, size_t len);

  Board& board_;
  Options opt_;
  EthWire* wire_ = nullptr;
  std::array<uint8_t, 256> regs_{};
  std::array<uint16_t, 32> phy_{};
  std::vector<uint8_t> mem_;
  uint8_t index_ = 0;
  uint16_t rptr_ = 0x0C00;   // MDRA: the driver's read pointer
  uint16_t rxw_ = 0x0C00;    // where the next frame goes
  uint16_t txw_ = 0;         // MWR
  uint16_t tx_start_ = 0;
  uint16_t latch_ = 0;       // MRCMDX prefetch
  uint8_t isr_ = 0;          // latched causes, bits 0-5
  bool line_ = false;
  bool link_ = true;
  bool carrier_ = true;
  bool phy_powered_ = true;
  bool negotiating_ = false;
  bool tx_busy_ = false;
  bool tx_stalled_ = false;
  bool tx_done_pending_ = false;
  Board::EventId tx_event_ = 0, an_event_ = 0, epcr_event_ = 0;
  std::deque<std::vector<uint8_t>> tx_jobs_;
  std::vector<std::vector<uint8_t>> sent_;
  int resets_ = 0;
  int phy_restarts_ = 0;
};

}  // namespace vb
