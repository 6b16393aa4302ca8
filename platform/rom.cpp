#include "platform/rom.h"

#include <cstring>

#include "platform/cpu.h"
#include "platform/devices/pic.h"
#include "platform/devices/sysconfig.h"
#include "platform/devices/timers.h"
#include "platform/devices/watchdog.h"
#include "platform/rom_board.h"

namespace vb {

namespace {
Rom* g_rom = nullptr;
constexpr uint16_t kZeroFlag = 0x0040;
constexpr uint16_t kWdtPinBit = 1u << (Watchdogs::kExternalPin - 16);  // in 0xFF7A
constexpr uint16_t kRtcEnableBit = 1u << 12, kRtcDataBit = 1u << 13;   // in 0xFF70-0xFF74

uint32_t* tick_counter() { return static_cast<uint32_t*>(MK_FP(kBiosDataSeg, kTickCounterOff)); }
uint8_t* wdt_flag_byte() { return static_cast<uint8_t*>(MK_FP(kBiosDataSeg, kWdtFlagOff)); }

uint16_t unit_ms_for(const Profile& p) {
  switch (p.cpu_mhz) {
    case 20:
      return 5069;
    case 80:
      return 20000;
    default:
      return 10000;
  }
}
}  // namespace

Rom::Rom(Board& board, std::unique_ptr<Console> console)
    : board_(board), console_(console ? std::move(console) : std::make_unique<NullConsole>()) {
  g_rom = this;
}

Rom::~Rom() {
  try {
    run_exit_functions();
  } catch (...) {  // a stop request or reset raised on the way out
  }
  if (g_rom == this) g_rom = nullptr;
}

void Rom::run_exit_functions() {
  while (!exit_functions_.empty()) {
    void (*fn)() = exit_functions_.back();
    exit_functions_.pop_back();
    fn();
  }
}

Rom& Rom::get() { return *g_rom; }

void Rom::power_up(const RomRecord& r) {
  // The record lies in the flash's top sector: the programmer puts it there.
  uint8_t rec[0x20];
  std::memset(rec, 0xFF, sizeof rec);
  rec[0x00] = 0xEB;
  rec[0x0D] = r.year;
  rec[0x0E] = r.month;
  rec[0x0F] = r.day;
  rec[0x10] = r.version[0];
  rec[0x11] = r.version[1];
  rec[0x14] = r.version[2];
  rec[0x15] = board_.profile().module_type;
  rec[0x16] = r.eth_marker;
  std::memcpy(rec + 0x17, &r.eth_base, 2);
  rec[0x19] = r.eth_irq;
  board_.load_memory(uint32_t(kRomInfoSeg) << 4, rec, sizeof rec);

  for (int n = 0; n < 256; ++n) setvect(n, unexpected_isr);
  setvect(0x13, timer2_isr);
  setvect(0x09, tick_hook_isr);
  setvect(0x1C, tick_hook_isr);
  setvect(0x16, console_in_isr);
  setvect(0x29, console_out_isr);

  *tick_counter() = 0;
  *wdt_flag_byte() = 1;
  // AUXCON: 8-bit I/O cycles (set by the system before any program runs).
  board_.sysconfig().io_write(0xFFF2, uint16_t(board_.sysconfig().reg(0xFFF2) | 1));

  outpw(0xFF62, unit_ms_for(board_.profile()));
  outpw(0xFF60, 0);
  outpw(0xFF66, kTmrEnable | kTmrInhibit | kTmrInt | kTmrCont);
  outpw(0xFF32, 0x0000);  // timers: unmasked, priority 0
  // The external watchdog's feed pin PIO25: an output, low.
  outpw(0xFF7A, uint16_t(inpw(0xFF7A) & ~kWdtPinBit));
  outpw(0xFF76, uint16_t(inpw(0xFF76) | kWdtPinBit));
  outpw(0xFF78, uint16_t(inpw(0xFF78) & ~kWdtPinBit));
  // The clock chip's enable PIO12 an output, low; its data pin PIO13 in
  // output mode (the driver switches only the direction bit).
  outpw(0xFF74, uint16_t(inpw(0xFF74) & ~kRtcEnableBit));
  outpw(0xFF70, uint16_t(inpw(0xFF70) | kRtcEnableBit | kRtcDataBit));
  outpw(0xFF72, uint16_t(inpw(0xFF72) & ~(kRtcEnableBit | kRtcDataBit)));
  enable();
}

int Rom::run_program(const std::function<int(int, char**)>& entry, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int code;
  try {
    code = entry(int(copy.size()), argv.data());
  } catch (const ProgramExit& e) {
    code = e.code;
  }
  run_exit_functions();
  return code;
}

uint32_t Rom::ticks() const { return *tick_counter(); }
uint8_t Rom::wdt_flag() const { return *wdt_flag_byte(); }

bool Rom::push_key(uint16_t key) {
  if (keys_.size() >= kKeyQueueSize) return false;
  keys_.push_back(key);
  return true;
}

std::optional<std::string> Rom::take_command_line() {
  std::string line;
  for (size_t i = 0; i < keys_.size(); ++i) {
    char c = char(keys_[i] & 0xFF);
    if (c == '\r') {
      keys_.erase(keys_.begin(), keys_.begin() + long(i) + 1);
      return line;
    }
    line += c;
  }
  return std::nullopt;
}

namespace {
// The restart key of the processor's watchdog and a pulse on PIO25.
void serve_watchdogs() {
  outpw(0xFFE6, 0xAAAA);
  outpw(0xFFE6, 0x5555);
  uint16_t v = inpw(0xFF7A);
  outpw(0xFF7A, uint16_t(v | kWdtPinBit));
  outpw(0xFF7A, uint16_t(v & ~kWdtPinBit));
}
}  // namespace

// The system's tick: count, serve the watchdogs while the flag says so, run
// the tick hooks, acknowledge.
void Rom::timer2_isr() {
  Rom& rom = get();
  ++*tick_counter();
  ++rom.system_ticks_;
  if (*wdt_flag_byte() == 1) serve_watchdogs();
  outpw(0xFF22, 0x0013);
  geninterrupt(0x09);
  if (rom.system_ticks_ % 55 == 0) geninterrupt(0x1C);
}

void Rom::tick_hook_isr() { ++get().hook_calls_; }

void Rom::unexpected_isr() {}

void Rom::console_in_isr() {
  Rom& rom = get();
  REGS& r = cpu_regs();
  switch (r.h.ah) {
    case 0x00:
    case 0x10:
      rom.console_->flush();
      while (rom.keys_.empty()) {
        enable();
        rom.board_.idle();
        disable();
      }
      r.x.ax = rom.keys_.front();
      rom.keys_.pop_front();
      break;
    case 0x01:
    case 0x11:
      rom.board_.poll_host(0);
      if (rom.keys_.empty()) {
        r.x.ax = 0;
        r.x.flags |= kZeroFlag;
      } else {
        r.x.ax = rom.keys_.front();
        r.x.flags &= uint16_t(~kZeroFlag);
      }
      break;
    case 0x05:
    case 0x15:
      r.h.al = rom.push_key(r.x.cx) ? 0 : 1;
      break;
    default:
      break;
  }
}

void Rom::console_out_isr() { get().console_->write(char(cpu_regs().h.al)); }

}  // namespace vb

void rom_exit(int code) { throw vb::ProgramExit{code}; }

void rom_atexit(void (*fn)()) {
  if (vb::g_rom) vb::g_rom->add_exit_function(fn);
}

void rom_jump_reset() {
  vb::Board::get().reset(vb::ResetCause::JumpToReset);
  throw vb::BoardReset{vb::ResetCause::JumpToReset};
}
