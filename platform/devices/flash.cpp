/*
 * Models a flash chip at the top of the arena, with its command sequences, status polling and a
 * window that shows either flash or RAM. image_ holds the contents and the arena a copy of the
 * visible part; store and erase update both. Writes pass from mem_write to command, which follows
 * the unlock cycles and calls start. From then on reads return status, and each one counts the
 * operation down until finish applies it, so an operation advances by polling and not by time.
 */
#include "platform/devices/flash.h"

#include <algorithm>
#include <cstring>

#include "platform/devices/pio.h"

namespace vb {

namespace {
// Command addresses are compared on their low 15 bits only, so offset 0x1D555 also matches 0x5555.
constexpr uint32_t kAddrMask = 0x7FFF;
constexpr uint32_t kUnlock1 = 0x5555, kUnlock2 = 0x2AAA;
constexpr uint8_t kOpenBus = 0xFF;
constexpr uint8_t kDq7 = 0x80, kDq6 = 0x40, kDq5 = 0x20, kDq3 = 0x08;
}  // namespace

AmdFlash::AmdFlash(Board& board, std::string path, uint32_t size)
    : board_(board),
      size_(size),
      base_(Board::kArenaSize - size),
      image_(std::move(path), size, 0xFF),
      high_ram_(kWindowEnd - kWindowFirst, 0),
      locked_(size / kSector, false),
      device_code_(size == 256 * 1024 ? 0xB0 : 0xA4) {
  // The topmost sector starts out locked: program and erase commands leave it unchanged, while
  // mem_load still writes it.
  locked_.back() = true;
  board_.pio().listen(kWindowPin, [this](int, bool level) { on_window(level); });
  window_flash_ = board_.pio().level(kWindowPin);
  if (!window_flash_) {
    // on_window ignores a level equal to the current state, so the state is first set to the
    // opposite to force the switch to RAM.
    window_flash_ = true;
    on_window(false);
  }
  refresh();
}

AmdFlash::~AmdFlash() {
  board_.cancel(sync_event_);
  board_.unmap_memory(base_, Board::kArenaSize);
}

// Decides whether a changed byte is also copied to the arena. While the window shows RAM, a copy
// there would overwrite the RAM's contents.
bool AmdFlash::visible(uint32_t linear) const { return linear >= base_ && (linear >= kWindowEnd || window_flash_); }

// Puts the array into the arena and maps the visible part; the window's
// range shows an open bus where the chip does not reach.
void AmdFlash::refresh() {
  uint8_t* arena = board_.arena();
  board_.unmap_memory(kWindowFirst, Board::kArenaSize);
  if (window_flash_) {
    if (base_ > kWindowFirst) std::memset(arena + kWindowFirst, kOpenBus, base_ - kWindowFirst);
  }
  uint32_t first = window_flash_ ? base_ : window_top();
  std::memcpy(arena + first, image_.bytes().data() + (first - base_), Board::kArenaSize - first);
  board_.map_memory(first, Board::kArenaSize, this);
}

void AmdFlash::on_window(bool flash) {
  if (flash == window_flash_) return;
  uint8_t* window = board_.arena() + kWindowFirst;
  if (flash) {
    // The RAM bytes must be saved before refresh puts flash over them. The way back needs no such
    // save, as image_ holds the whole chip.
    std::memcpy(high_ram_.data(), window, high_ram_.size());
    window_flash_ = true;
    refresh();
  } else {
    window_flash_ = false;
    std::memcpy(window, high_ram_.data(), high_ram_.size());
    board_.unmap_memory(kWindowFirst, kWindowEnd);
  }
}

void AmdFlash::lock_sector(unsigned sector, bool on) {
  if (sector < locked_.size()) locked_[sector] = on;
}

void AmdFlash::store(uint32_t offset, uint8_t value) {
  image_.bytes()[offset] = value;
  uint32_t linear = base_ + offset;
  if (visible(linear)) board_.arena()[linear] = value;
}

// Writes directly, past the command sequence, sector locks and write protection, and can set bits
// as well as clear them. Addresses below the chip are ignored.
void AmdFlash::mem_load(uint32_t linear, uint8_t value) {
  if (linear >= base_) store(linear - base_, value);
  changed();
}

uint8_t AmdFlash::mem_read(uint32_t linear) {
  uint32_t offset = linear - base_;
  switch (mode_) {
    case Mode::Read:
      return image_.bytes()[offset];
    case Mode::Autoselect:
      switch (offset & 0xFF) {
        case 0:
          return kMaker;
        case 1:
          return device_code_;
        case 2:
          return locked(offset) ? 1 : 0;
        default:
          return 0;
      }
    case Mode::Busy:
    case Mode::Failed:
      return status();
  }
  return kOpenBus;
}

// Bit 6 flips on every read, and during a program bit 7 is the complement of the data: programming
// 0x41 reads bit 7 as 1 until done. The read that ends the countdown still returns status; the
// next one returns data. A failed operation returns before the countdown, so it lasts until a
// reset command.
uint8_t AmdFlash::status() {
  toggle_ = !toggle_;
  uint8_t s = toggle_ ? kDq6 : 0;
  if (op_ == Op::Program)
    s |= uint8_t(~op_value_ & kDq7);
  else
    s |= kDq3;
  if (mode_ == Mode::Failed) return uint8_t(s | kDq5);
  if (--busy_reads_ <= 0) finish();
  return s;
}

void AmdFlash::mem_write(uint32_t linear, uint8_t value) {
  if (write_protect_) return;
  uint32_t offset = linear - base_;
  if (mode_ == Mode::Busy) return;  // an operation runs: commands are ignored
  // While a program command waits for its data byte, 0xF0 is that data and not a reset.
  if (value == 0xF0 && !program_armed_) {
    mode_ = Mode::Read;  // reset, also out of a failed operation
    op_ = Op::None;
    cycle_ = 0;
    erase_armed_ = false;
    return;
  }
  if (mode_ == Mode::Failed) return;
  command(offset, value);
}

void AmdFlash::command(uint32_t offset, uint8_t value) {
  uint32_t a = offset & kAddrMask;
  if (program_armed_) {
    program_armed_ = false;
    start(Op::Program, offset, value);
    return;
  }
  // A program is AA at 5555, 55 at 2AAA, A0 at 5555, then the data at its address. An erase sends
  // 80 in place of A0, repeats the two unlock writes, and ends with 30 in the sector or 10 at
  // 5555. A wrong unlock write starts the count again.
  if (cycle_ == 0) {
    cycle_ = (a == kUnlock1 && value == 0xAA) ? 1 : 0;
  } else if (cycle_ == 1) {
    cycle_ = (a == kUnlock2 && value == 0x55) ? 2 : 0;
  } else {
    cycle_ = 0;
    if (erase_armed_) {
      erase_armed_ = false;
      if (value == 0x30) start(Op::EraseSector, offset, 0xFF);
      if (value == 0x10 && a == kUnlock1) start(Op::EraseChip, offset, 0xFF);
      return;
    }
    if (a != kUnlock1) return;
    if (value == 0x90) {
      mode_ = Mode::Autoselect;
      ++autoselects_;
    } else if (value == 0xA0) {
      program_armed_ = true;
    } else if (value == 0x80) {
      erase_armed_ = true;
    }
  }
}

void AmdFlash::start(Op op, uint32_t offset, uint8_t value) {
  op_ = op;
  op_offset_ = offset;
  op_value_ = value;
  mode_ = failing_ ? Mode::Failed : Mode::Busy;
  busy_reads_ = op == Op::Program ? kProgramReads : kEraseReads;
}

// The operation completes: a locked sector keeps its bytes.
void AmdFlash::finish() {
  mode_ = Mode::Read;
  Op op = op_;
  op_ = Op::None;
  if (op == Op::Program) {
    ++programs_;
    // Programming can only clear bits: 0x3C written over 0xF0 leaves 0x30. Setting them again
    // takes an erase.
    if (!locked(op_offset_)) store(op_offset_, uint8_t(image_.bytes()[op_offset_] & op_value_));
  } else {
    ++erases_;
    uint32_t first = op == Op::EraseChip ? 0 : op_offset_ / kSector * kSector;
    uint32_t end = op == Op::EraseChip ? size_ : first + kSector;
    erase(first, end);
  }
  changed();
}

// Each run of unlocked sectors in [first, end) is erased whole in the file.
void AmdFlash::erase(uint32_t first, uint32_t end) {
  for (uint32_t s = first; s < end;) {
    if (locked(s)) {
      s += kSector;
      continue;
    }
    // With sectors 0, 1 and 3 unlocked and 2 locked, a chip erase fills 0-1 in one call and 3 in
    // another.
    uint32_t run = s;
    while (s < end && !locked(s)) s += kSector;
    image_.fill(run, s - run, 0xFF);
    for (uint32_t o = run; o < s; ++o)
      if (visible(base_ + o)) board_.arena()[base_ + o] = 0xFF;
  }
}

// Every store is in the file at once; the pages go to the disk a while after
// a change, so a file written byte by byte costs one sync per delay.
void AmdFlash::changed() {
  // Later changes do not postpone a sync already scheduled; the delay counts from the first change
  // since the last one.
  if (sync_event_) return;
  sync_event_ = board_.schedule_in(kSyncDelay, [this] {
    sync_event_ = 0;
    image_.sync();
  });
}

void AmdFlash::flush() {
  if (sync_event_) {
    board_.cancel(sync_event_);
    sync_event_ = 0;
  }
  image_.sync();
}

}  // namespace vb
