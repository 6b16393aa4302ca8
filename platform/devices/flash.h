// Parallel flash with the AMD command set at the top of the address space
// (512 KiB from 0x80000 or 256 KiB from 0xC0000), 64 KiB sectors, the top
// sector locked (it holds the ROM), and the high-RAM window in front of
// 0x80000-0xBFFFF: with PIO24 low that range is RAM, with it high (the reset
// level: the pin is pulled up) it shows the flash, or an open bus where the
// chip does not reach.
//
// The array is kept in the arena wherever the flash is visible, so plain
// pointer reads see it as in read mode; bus cycles (peekb/pokeb) reach the
// command state machine: unlock cycles at 5555/2AAA (low 15 address bits),
// autoselect (0x90: manufacturer, device code, sector protection), byte
// program (0xA0: clears bits only), sector erase (0x80, 0x30) and chip erase
// (0x80, 0x10), reset (0xF0). While an operation runs, reads give status:
// DQ7 the complement of the programmed bit (0 while erasing), DQ6 toggling
// on every read, DQ3 set while erasing. An operation ends after a fixed
// number of status reads, so runs stay deterministic. A failing chip keeps
// toggling with DQ5 set until a reset; a write-protected chip ignores every
// command and goes on reading its array.
//
// The image is STATE/flash.bin, mapped shared: a programmed byte is in the
// file at once and an erase replaces its sectors in the file whole, so the
// end of the process loses nothing the firmware was told is done. The pages
// are synced to the disk a short while after a change and by flush() before
// a reset or the end of the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/host/statefile.h"

namespace vb {

class AmdFlash : public MemDevice {
 public:
  static constexpr uint32_t kSector = 64 * 1024;
  static constexpr uint32_t kWindowFirst = 0x80000, kWindowEnd = 0xC0000;
  static constexpr int kWindowPin = 24;
  static constexpr uint8_t kMaker = 0xC2;
  static constexpr int kProgramReads = 2;  // status reads while a byte programs
  static constexpr int kEraseReads = 64;   // status reads while a sector erases
  static constexpr Time kSyncDelay = 100 * kMs;

  // size: 512 or 256 KiB. An empty path keeps the image in memory only.
  AmdFlash(Board& board, std::string path, uint32_t size);
  ~AmdFlash() override;

  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  uint8_t device_code() const { return device_code_; }
  std::span<uint8_t> bytes() { return image_.bytes(); }
  // After changing bytes() directly, put them where the firmware reads.
  void refresh();

  void set_write_protect(bool on) { write_protect_ = on; }
  void set_failing(bool on) { failing_ = on; }
  void set_device_code(uint8_t code) { device_code_ = code; }
  void lock_sector(unsigned sector, bool locked);
  int autoselects() const { return autoselects_; }
  int programs() const { return programs_; }
  int erases() const { return erases_; }
  bool window_shows_flash() const { return window_flash_; }

  uint8_t mem_read(uint32_t linear) override;
  void mem_write(uint32_t linear, uint8_t value) override;
  void mem_load(uint32_t linear, uint8_t value) override;

  // Sync the image to the disk now (before a reset or exit).
  void flush();

 private:
  enum class Mode { Read, Autoselect, Busy, Failed };
  enum class Op { None, Program, EraseSector, EraseChip };

  bool visible(uint32_t linear) const;
  uint32_t window_top() const { return base_ < kWindowEnd ? kWindowEnd : base_; }
  void on_window(bool flash);
  void command(uint32_t offset, uint8_t value);
  void start(Op op, uint32_t offset, uint8_t value);
  void finish();
  void erase(uint32_t first, uint32_t end);
  uint8_t status();
  void store(uint32_t offset, uint8_t value);
  void changed();
  bool locked(uint32_t offset) const { return locked_[offset / kSector]; }

  Board& board_;
  uint32_t size_, base_;
  MappedImage image_;
  std::vector<uint8_t> high_ram_;  // the window's RAM while the flash shows
  std::vector<bool> locked_;
  bool window_flash_ = true;
  uint8_t device_code_;
  Mode mode_ = Mode::Read;
  int cycle_ = 0;  // unlock cycles seen
  bool program_armed_ = false;
  bool erase_armed_ = false;
  Op op_ = Op::None;
  uint32_t op_offset_ = 0;
  uint8_t op_value_ = 0;
  int busy_reads_ = 0;
  bool toggle_ = false;
  bool write_protect_ = false;
  bool failing_ = false;
  int autoselects_ = 0, programs_ = 0, erases_ = 0;
  Board::EventId sync_event_ = 0;
};

}  // namespace vb
