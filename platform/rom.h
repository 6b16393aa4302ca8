// The ROM operating system as the firmware sees it: program entry and end,
// the reset entry, and the system data area. Console input and output are
// the software interrupts 16h and 29h (platform/cpu.h's int86).
#pragma once

#include <cstdint>

// The firmware's program entry (the server's main), started by the ROM with
// the program's command line.
int firmware_main(int argc, char** argv);

// End the program with an exit code (returns to the ROM operating system).
[[noreturn]] void rom_exit(int code);
// Register a function to run when the program ends (exit or return).
void rom_atexit(void (*fn)());
// Jump to the processor's reset entry FFFF:0000.
[[noreturn]] void rom_jump_reset();

// System data area.
constexpr uint16_t kBiosDataSeg = 0x0040;
constexpr uint16_t kTickCounterOff = 0x006C;  // 32-bit millisecond counter
constexpr uint16_t kWdtFlagOff = 0x0080;      // 1: the system serves the watchdog
// Read-only record of the ROM operating system.
constexpr uint16_t kRomInfoSeg = 0xF000;
