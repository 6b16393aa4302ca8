/*
 * Creates the devices of a board from its profile and the host configuration, and opens the host
 * side of its serial ports. fit_devices drives it all: image sizes are checked first, then the
 * chips are added one by one, each serial device together with the wire it uses. Pointers to a few
 * of the devices stay in file-level variables, through which ethernet_controller and flush_devices
 * reach them later. open_wire reports a failed host device through g_device_error, which is
 * cleared at the start of each fitting and so is meaningful only after it.
 */
#include "platform/devices/fit.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <random>

#include "platform/devices/dm9000.h"
#include "platform/devices/dma.h"
#include "platform/devices/eeprom.h"
#include "platform/devices/flash.h"
#include "platform/devices/ioboard.h"
#include "platform/devices/max7219.h"
#include "platform/devices/rs485_line.h"
#include "platform/devices/rtc.h"
#include "platform/devices/serial_channel.h"
#include "platform/devices/uart.h"
#include "platform/host/config.h"
#include "platform/host/serial_wire.h"
#include "platform/host/statefile.h"
#include "platform/host/terminals.h"

namespace vb {

namespace {

// Plain pointers to devices added to the board. They are null until fit_devices fills them, and
// the expansion board's EEPROM may stay null after that, so flush_devices tests each one.
Eeprom24* g_eeprom = nullptr;
Dm9000* g_ethernet = nullptr;
Eeprom24* g_ioboard_eeprom = nullptr;
AmdFlash* g_flash = nullptr;
std::string g_device_error;

// An external UART with the wire behind it; the UART goes first.
struct UartPort {
  // The board argument is unused; it is taken because add_device passes the board ahead of the
  // other arguments.
  UartPort(Board&, std::unique_ptr<Wire> w, std::unique_ptr<Uart> u) : wire(std::move(w)), uart(std::move(u)) {
    uart->attach(wire.get());
  }
  ~UartPort() { uart.reset(); }
  std::unique_ptr<Wire> wire;
  std::unique_ptr<Uart> uart;
};

// A COM number without a configuration entry gets a pseudo-terminal. Null means an unconnected
// port: silently for "none", with a message on stderr for a failed pseudo-terminal, and through
// g_device_error for a named device that does not open.
std::unique_ptr<Wire> open_wire(Board& board, int com) {
  const HostConfig& cfg = host_config();
  auto it = cfg.com.find(com);
  std::string kind = it == cfg.com.end() ? "pty" : it->second;
  std::string error;
  if (kind == "none") return nullptr;
  if (kind == "pty") {
    auto pty = PtyWire::open(board, com, &error);
    if (pty) {
      std::string link = state_path("com" + std::to_string(com));
      ::unlink(link.c_str());
      // symlink does not replace an existing name, hence the unlink before it. A failure loses
      // only the convenient name; the pseudo-terminal is used all the same.
      if (::symlink(pty->path().c_str(), link.c_str()) != 0) link = "no link";
      std::fprintf(stderr, "%s: COM%d on %s (%s)\n", cfg.image.c_str(), com, pty->path().c_str(), link.c_str());
      return pty;
    }
  } else if (auto dev = DeviceWire::open(board, kind, &error)) {
    std::fprintf(stderr, "%s: COM%d on %s\n", cfg.image.c_str(), com, kind.c_str());
    return dev;
  } else {
    g_device_error = "--com " + std::to_string(com) + "=" + kind + ": " + error;
    return nullptr;
  }
  std::fprintf(stderr, "%s: COM%d unconnected: %s\n", cfg.image.c_str(), com, error.c_str());
  return nullptr;
}

void fit_uarts(Board& board) {
  static const Irq lines[3] = {Irq::Int0, Irq::Int1, Irq::Int4};
  std::shared_ptr<UartIrqLine> shared[3];
  for (int k = 0; k < 3; ++k) shared[k] = std::make_shared<UartIrqLine>(board, lines[k]);
  const auto& fitted = board.profile().uarts;
  for (size_t i = 0; i < fitted.size() && i < 6; ++i) {
    UartType type;
    // An unknown type leaves a gap: the index still advances, so later ports keep their base,
    // interrupt line and COM number.
    if (!parse_uart_type(fitted[i], &type)) continue;
    // For i = 4 the base is 0x30, the line is shared[1] (Int1), the last argument is 1 and the
    // wire is COM7. Ports i and i + 3 share one line object.
    uint16_t base = uint16_t(0x10 + 8 * i);
    auto uart = std::make_unique<Uart>(board, base, type, shared[i % 3], int(i / 3));
    board.add_device<UartPort>(open_wire(board, int(i) + 3), std::move(uart));
  }
}

// The processor's serial channels, their DMA channels and COM2's RS-485
// transceiver (with the line chip where the profile has it), with the wires
// of COM1 and COM2; the wires outlive the channels.
struct ProcSerialPorts {
  ProcSerialPorts(Board& board, std::unique_ptr<Wire> w1, std::unique_ptr<Wire> w2)
      : wire1(std::move(w1)),
        wire2(std::move(w2)),
        dma0(board, 0),
        dma1(board, 1),
        ch0(board, 0, dma0, dma1),
        ch1(board, 1, dma0, dma1),
        rs485(board, ch1) {
    ch0.attach_wire(wire1.get());
    rs485.attach_line(wire2.get());
  }
  // The body runs before any member is destroyed, so channel 0 lets go of its wire while that
  // still exists. Members then go in reverse order of declaration: transceiver, channels, DMA,
  // wires. Reordering the declarations would break this.
  ~ProcSerialPorts() { ch0.attach_wire(nullptr); }
  std::unique_ptr<Wire> wire1, wire2;
  Dma dma0, dma1;
  SerialChannel ch0, ch1;
  Rs485Line rs485;
};

// The profile's expansion board with its EEPROM image (created blank, so that
// a user finds it to write calibration texts into), and the terminals'
// socket.
std::string ioboard_eeprom_path(const IoboardSpec& spec) {
  std::string name = spec.name;
  // The cast matters: tolower is undefined for negative char values.
  for (auto& c : name) c = char(std::tolower(uint8_t(c)));
  return state_path(name + "-eeprom.bin");
}

void fit_ioboard(Board& board) {
  // Stays null when the profile names no known expansion board; the terminal server is still
  // created, with that null.
  Ioboard* fitted = nullptr;
  if (const IoboardSpec* spec = find_ioboard(board.profile().expansion)) {
    std::string path = ioboard_eeprom_path(*spec);
    // Has to be asked before the Ioboard is given the path, so that the answer describes the state
    // before this run.
    bool fresh = !read_file(path);
    fitted = &board.add_device<Ioboard>(*spec, path);
    if (fresh && fitted->eeprom()) fitted->eeprom()->flush();
    g_ioboard_eeprom = fitted->eeprom();
  }
  board.add_device<TerminalServer>(fitted, state_path("ioboard"));
}

uint32_t flash_bytes(const Board& board) { return uint32_t(board.profile().flash_kib) * 1024; }

// Every chip image is checked before any state file is written.
void check_images(const Board& board) {
  check_state_file(state_path("eeprom.bin"), Eeprom24::kSize);
  check_state_file(state_path("flash.bin"), flash_bytes(board));
  if (const IoboardSpec* spec = find_ioboard(board.profile().expansion))
    check_state_file(ioboard_eeprom_path(*spec), Ioboard::kEepromSize);
}

}  // namespace

std::array<uint8_t, 6> new_ethernet_address() {
  std::random_device random;
  std::array<uint8_t, 6> mac;
  std::copy(kMakerEthernetPrefix.begin(), kMakerEthernetPrefix.end(), mac.begin());
  for (size_t i = kMakerEthernetPrefix.size(); i < mac.size(); ++i) mac[i] = uint8_t(random());
  return mac;
}

void fit_devices(Board& board) {
  check_images(board);
  g_device_error.clear();
  g_eeprom = &board.add_device<Eeprom24>(state_path("eeprom.bin"));
  // Only a chip without a state file gets an address, so a board keeps its address from one run to
  // the next.
  if (g_eeprom->is_new()) g_eeprom->program_identity(new_ethernet_address());
  g_flash = &board.add_device<AmdFlash>(state_path("flash.bin"), flash_bytes(board));
  board.add_device<ThreeWireRtc>(state_path("rtc.txt"));
  board.add_device<Max7219>(state_path("display.txt"));
  fit_ioboard(board);
  // Two statements fix the order in which the ports are opened; C++ leaves the order of evaluating
  // function arguments unspecified.
  auto com1 = open_wire(board, 1);
  auto com2 = open_wire(board, 2);
  board.add_device<ProcSerialPorts>(std::move(com1), std::move(com2));
  fit_uarts(board);
  // At the ROM record's Ethernet descriptor (RomRecord: base 0x300, INT2).
  g_ethernet = &board.add_device<Dm9000>(Dm9000::Options{});
}

Dm9000* ethernet_controller() { return g_ethernet; }

const std::string& serial_device_error() { return g_device_error; }

void flush_devices() {
  if (g_eeprom) g_eeprom->flush();
  if (g_ioboard_eeprom) g_ioboard_eeprom->flush();
  if (g_flash) g_flash->flush();
}

}  // namespace vb
