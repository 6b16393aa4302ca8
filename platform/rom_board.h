// Board side of the ROM operating system: power-up state, its timer-2 tick
// handler and tick hooks, the console services with the push-back queue, and
// the command line queued for the system to run when the program has ended.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/board.h"

namespace vb {

// Where console output goes and console keys come from.
class Console {
 public:
  virtual ~Console() = default;
  virtual void write(char c) = 0;
  virtual void flush() {}
};

class NullConsole : public Console {
 public:
  void write(char) override {}
};

// For tests: collects output.
class MemoryConsole : public Console {
 public:
  void write(char c) override { out += c; }
  std::string out;
};

struct RomRecord {
  uint8_t year = 18, month = 6, day = 18;  // build date of the system
  uint8_t version[3] = {1, 3, 5};
  // Ethernet descriptor: marker (0 or 0xB8: none), base (index port = base
  // + 3), interrupt input index (2: INT2, free of the UARTs' lines).
  uint8_t eth_marker = 0x01;
  uint16_t eth_base = 0x300;
  uint8_t eth_irq = 2;
};

class Rom {
 public:
  static constexpr size_t kKeyQueueSize = 256;

  explicit Rom(Board& board, std::unique_ptr<Console> console = nullptr);
  ~Rom();
  static Rom& get();

  // Power-up state: system data area, ROM record, default vectors, timer 2 at
  // 1 ms with the system's tick handler, watchdog flag 1, interrupts on.
  void power_up(const RomRecord& record = {});

  // Run the program: argv[0] is the program name. Returns its exit code;
  // a BoardReset passes through.
  int run_program(const std::function<int(int, char**)>& entry, const std::vector<std::string>& args);

  uint32_t ticks() const;
  uint8_t wdt_flag() const;

  // Console input: keys typed (from the console backend) and keys pushed
  // back by the program share one queue, which outlives the program.
  bool push_key(uint16_t key);
  std::deque<uint16_t>& keys() { return keys_; }
  // The command line queued for the system: keys up to a CR (taken), if any.
  std::optional<std::string> take_command_line();

  Console& console() { return *console_; }
  void set_console(std::unique_ptr<Console> c) { console_ = std::move(c); }

  // Functions the program registered to run when it ends (rom_atexit); also
  // run when the ROM goes away.
  void add_exit_function(void (*fn)()) { exit_functions_.push_back(fn); }
  void run_exit_functions();

  // Ticks counted by the system's own handler (tests).
  uint32_t system_ticks() const { return system_ticks_; }

 private:
  static void timer2_isr();
  static void tick_hook_isr();
  static void console_in_isr();
  static void console_out_isr();
  static void unexpected_isr();

  Board& board_;
  std::unique_ptr<Console> console_;
  std::deque<uint16_t> keys_;
  uint32_t system_ticks_ = 0;
  uint32_t hook_calls_ = 0;
  std::vector<void (*)()> exit_functions_;
};

}  // namespace vb
