/*
 * Turns a command line into a running firmware image and decides what follows it. run_image fills
 * the shared HostConfig from the options, creates and locks the state directory, installs the
 * signal handlers and calls run_board, which builds the board, runs the firmware's main and
 * reports an Outcome. After a reset, or when the ended program left a command line naming a known
 * image, the process replaces itself through execv, so the next program starts with fresh globals.
 * Otherwise the exit code goes back to main.
 */
#include "images/runner.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/devices/dm9000.h"
#include "platform/devices/fit.h"
#include "platform/devices/ioboard.h"
#include "platform/host/config.h"
#include "platform/host/console.h"
#include "platform/host/net_wire.h"
#include "platform/host/statefile.h"
#include "platform/host/statelock.h"
#include "platform/kit/frames.h"
#include "platform/rom.h"
#include "platform/rom_board.h"

namespace vb {

namespace {

// image_named compares its lowercased, suffix-free word with these entries, so a new entry must be
// lower case and carry no ".exe". A queued command line can start a program only if it is listed
// here.
const char* const kImages[] = {"gw-pab4",        "gw-pab5",        "gw-pab6", "gw-pab7", "gw-rmio", "gw-rtu-master",
                               "gw-tcp-master1", "gw-tcp-master3", "gw-pab8", "gw-test", "gw-pab9", "gw-rtu-slave2"};

void usage(FILE* out, const char* image) {
  std::fprintf(out,
               "usage: %s [board options] [-- firmware switches]\n"
               "Runs the %s firmware image on the virtual board.\n\n"
               "Board options:\n"
               "  --state DIR          state directory: EEPROM and flash images, serial links (default gw-state)\n"
               "  --console stdio|none console on standard input/output, or none (default stdio)\n"
               "  --board PROFILE      module type:",
               image, image);
  for (auto& n : profile_names()) std::fprintf(out, " %s", n.c_str());
  std::fprintf(out,
               "\n"
               "  --bind ADDR          address the firmware's listening sockets bind to (default 127.0.0.1)\n"
               "  --port-offset N      added to every port the firmware listens on (0 to 60000, default 0)\n"
               "  --map ADDR=HOSTADDR[:PORT]  send outgoing connections for ADDR to HOSTADDR (repeatable)\n"
               "  --com N=pty|none|DEV wire of serial port COMn: a new PTY linked as STATE/comN (default),\n"
               "                       nothing, or a host serial device such as /dev/ttyUSB0\n"
               "  --net host|slirp|vde:URL\n"
               "                       the module's network: the kit on host sockets (default); a user-mode\n"
               "                       network in this process (DHCP, gateway, listeners forwarded from\n"
               "                       --bind with --port-offset); or the VDE wire URL (tap://NAME,\n"
               "                       vde:///path/to/switch)\n"
               "  --pcap FILE          write every frame on the --net wire to FILE (pcap)\n"
               "  --test-run           refuse outgoing destinations outside the loopback range\n"
               "  --ioboard BOARD|none expansion board fitted, its terminals on the socket STATE/ioboard\n"
               "                       (default: a board image's own board, else none):");
  for (auto& n : ioboard_names()) std::fprintf(out, " %s", n.c_str());
  std::fprintf(out,
               "\n"
               "  --help, -h           this text\n\n"
               "Options take their value as the next word or after \"=\" (--state=DIR).\n"
               "Everything after \"--\" goes to the firmware untouched (its \"/\" switches).\n"
               "The exit code is the firmware's; SIGINT and SIGTERM end the image with 0, and a\n"
               "bad option or a --com device that cannot be opened with 2.\n");
}

// Does not return, so callers go on to use the checked value without an else branch.
[[noreturn]] void bad_option(const char* image, const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", image, msg.c_str());
  usage(stderr, image);
  std::exit(2);
}

// Accepts a decimal number only if it fills the whole string: "80x" leaves end at the x and is
// refused. The range is checked while the value is still a long, so a number too big for int fails
// instead of wrapping. *out stays untouched on failure.
bool parse_int(const std::string& s, int lo, int hi, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

// Board options that take a value; the others are flags.
const char* const kValueOptions[] = {"--state", "--console", "--board", "--bind", "--port-offset",
                                     "--map",   "--com",     "--net",   "--pcap", "--ioboard"};

// kValueOptions and the branches of set_option must list the same names. One that is only in the
// table would be accepted and then ignored; one that is only a branch would be reported as
// unknown.
bool takes_value(const std::string& name) {
  for (const char* o : kValueOptions)
    if (name == o) return true;
  return false;
}

// inet_pton takes dotted IPv4 notation only, so a host name such as "localhost" is refused here.
bool valid_bind_address(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// HOSTADDR[:PORT] of a --map: an IPv4 address and a port from 1 to 65535.
bool valid_map_target(const std::string& t) {
  size_t colon = t.find(':');
  int port = 0;
  if (colon != std::string::npos && !parse_int(t.substr(colon + 1), 1, 65535, &port)) return false;
  return valid_bind_address(t.substr(0, colon));
}

// Each value is checked before it is stored, which lets run_board look up the profile and
// expansion board again without testing for failure. Repeating an option replaces the earlier
// value; for --map and --com that holds per address and per port number.
void set_option(const char* image, const std::string& name, const std::string& value, HostConfig& cfg) {
  if (name == "--state") {
    if (value.empty()) bad_option(image, "--state needs a directory");
    cfg.state_dir = value;
  } else if (name == "--console") {
    if (value != "stdio" && value != "none") bad_option(image, "--console takes stdio or none, not '" + value + "'");
    cfg.console = value;
  } else if (name == "--board") {
    if (!find_profile(value)) bad_option(image, "unknown board profile '" + value + "'");
    cfg.board = value;
  } else if (name == "--bind") {
    if (!valid_bind_address(value)) bad_option(image, "--bind takes an IPv4 address, not '" + value + "'");
    cfg.bind = value;
  } else if (name == "--port-offset") {
    if (!parse_int(value, 0, 60000, &cfg.port_offset))
      bad_option(image, "--port-offset takes a number from 0 to 60000, not '" + value + "'");
  } else if (name == "--map") {
    size_t e = value.find('=');
    if (e == std::string::npos || e == 0 || !valid_map_target(value.substr(e + 1)))
      bad_option(image, "--map takes ADDR=HOSTADDR[:PORT], not '" + value + "'");
    cfg.maps[value.substr(0, e)] = value.substr(e + 1);
  } else if (name == "--net") {
    // An empty result means the value is acceptable; otherwise the text is itself the message to
    // print.
    std::string problem = check_net_option(value);
    if (!problem.empty()) bad_option(image, problem);
    cfg.net = value;
  } else if (name == "--pcap") {
    if (value.empty()) bad_option(image, "--pcap needs a file");
    cfg.pcap = value;
  } else if (name == "--com") {
    size_t e = value.find('=');
    int n = 0;
    if (e == std::string::npos || !parse_int(value.substr(0, e), 1, 8, &n))
      bad_option(image, "--com takes N=pty|none|DEVICE with N from 1 to 8, not '" + value + "'");
    std::string wire = value.substr(e + 1);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test:
    // "2=/dev/ttyUSB0" passes, "2=ttyUSB0" does not.
    if (wire != "pty" && wire != "none" && wire.rfind("/dev/", 0) != 0)
      bad_option(image, "--com wire must be pty, none or a /dev/ path, not '" + wire + "'");
    cfg.com[n] = wire;
  } else if (name == "--ioboard") {
    if (value != "none" && !find_ioboard(value)) bad_option(image, "unknown expansion board '" + value + "'");
    cfg.ioboard = value;
  }
}

void parse_options(const char* image, int argc, char** argv, HostConfig& cfg) {
  cfg.image = image;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      // The inner loop uses up the remaining words, so firmware switches are never examined as
      // board options.
      for (++i; i < argc; ++i) cfg.firmware_args.push_back(argv[i]);
      break;
    }
    if (a.rfind("--", 0) != 0) bad_option(image, "unexpected argument '" + a + "' (firmware switches go after --)");
    // --name=value or --name value
    size_t eq = a.find('=');
    // Only the first "=" separates name and value, so "--map=A=B" gives the name "--map" and the
    // value "A=B". With no "=", substr(0, npos) is the whole word.
    std::string name = a.substr(0, eq);
    bool inline_value = eq != std::string::npos;
    if (a == "-h") name = "--help";
    if (name == "--help" || name == "--test-run") {
      if (inline_value) bad_option(image, "option " + name + " takes no value");
      if (name == "--help") {
        // Requested help goes to standard output with exit code 0, while bad_option prints the
        // same text to standard error and exits with 2.
        usage(stdout, image);
        std::exit(0);
      }
      cfg.test_run = true;
      continue;
    }
    if (!takes_value(name)) bad_option(image, "unknown option " + name);
    std::string value;
    if (inline_value) {
      value = a.substr(eq + 1);
    } else {
      if (i + 1 >= argc) bad_option(image, "option " + name + " needs a value");
      // Advancing i here keeps the value from being parsed as an option on the next pass.
      value = argv[++i];
    }
    set_option(image, name, value, cfg);
  }
}

// Only records the signal number, since little else may be done inside a signal handler. run_board
// learns of the stop through the HostStop exception.
void on_signal(int sig) { g_host_stop_signal = sig; }

// Finds the directory of the running executable, "/opt/gw" for "/opt/gw/gw-pab5", so that a queued
// image is looked for beside this one whatever the current directory is. Falls back to "." when
// the link cannot be read.
std::string self_dir() {
  char buf[4096];
  // readlink does not terminate the string; the byte held back here is for the zero written at
  // buf[n].
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p = buf;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The words before "--", without the program name. queued_program passes them on, so the next
// image runs with the same board options.
std::vector<std::string> board_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) out.push_back(argv[i]);
  return out;
}

// execv returns only when it fails, so the lines after it are the error path. On success nothing
// of this process's memory remains, and neither destructors nor exit handlers run.
[[noreturn]] void exec_image(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> v;
  // The pointers refer into args, which must stay alive and unchanged until execv. The cast is
  // needed because execv's signature wants char*, although it does not modify the strings.
  for (auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  ::execv(path.c_str(), v.data());
  std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(errno));
  std::exit(1);
}

// Ended covers a normal return as well as a start or state file error, with the exit code telling
// them apart. Only Ended lets run_image look at a queued command line; Reset runs the same image
// again, and Stopped just exits.
enum class Outcome { Ended, Reset, Stopped };

// The controller model's wire for --net slirp or vde:URL (none for host);
// the kit's listeners are forwarded through it.
std::unique_ptr<NetWire> attach_net_wire(Board& board, const HostConfig& cfg) {
  if (cfg.net == "host") return nullptr;
  std::string error;
  std::unique_ptr<NetWire> wire = make_net_wire(board, cfg, &error);
  if (!wire) {
    std::fprintf(stderr, "%s: %s\n", cfg.image.c_str(), error.c_str());
    std::exit(1);
  }
  ethernet_controller()->attach(wire.get());
  // The hook keeps a bare pointer while the caller owns the wire, so run_board has to clear the
  // hook before the wire is destroyed.
  NetWire* w = wire.get();
  kit::frames::set_listen_hook([w](bool udp, uint16_t port, uint32_t ip) { w->forward(udp, port, ip); });
  return wire;
}

// Skips leading blanks. An empty or all-blank line gives "", which the callers treat as nothing to
// run.
std::string first_word(const std::string& line) {
  std::string first;
  std::istringstream(line) >> first;
  return first;
}

std::string refusal(const std::string& word) {
  return "not running '" + word + "': only this project's images can be started";
}

// The system says on its console when it will not run a queued line.
void refuse_on_console(Console& console, const std::string& line) {
  std::string first = first_word(line);
  // Silent for a blank line, and for a line that names an image, because run_image will start that
  // one.
  if (first.empty() || !image_named(first).empty()) return;
  for (char c : refusal(first) + "\r\n") console.write(c);
}

// The expansion board: the option's, else the one of a board image's name
// ("gw-pab5" carries a PAB5).
std::string expansion_board(const HostConfig& cfg) {
  if (cfg.ioboard == "none") return "";
  // The result is dereferenced without a null test because set_option has already refused names
  // that find_ioboard does not know.
  if (!cfg.ioboard.empty()) return find_ioboard(cfg.ioboard)->name;
  const std::string prefix = "gw-";
  if (cfg.image.rfind(prefix, 0) == 0)
    if (const IoboardSpec* own = find_ioboard(cfg.image.substr(prefix.size()))) return own->name;
  return "";
}

// Runs the firmware once on a newly built board. The exit code and any queued command line come
// back through the pointers. Exceptions carry a reset, a stop or a state file error out of the
// firmware, and the cleanup after the handlers is shared by these paths and the normal return.
Outcome run_board(const HostConfig& cfg, int* code, std::string* command_line) {
  Profile profile = *find_profile(cfg.board.empty() ? "default" : cfg.board);
  profile.expansion = expansion_board(cfg);
  Board board(profile);
  board.set_paced(true);
  Rom rom(board);
  if (cfg.console == "stdio") rom.set_console(make_stdio_console(board, rom));
  Outcome outcome = Outcome::Ended;
  // Declared outside the try block so that it is still alive when the cleanup below detaches it.
  std::unique_ptr<NetWire> wire;
  try {
    fit_devices(board);
    // A serial device that could not be opened ends the run with code 2 before the firmware
    // starts.
    if (!serial_device_error().empty()) {
      std::fprintf(stderr, "%s: %s\n", cfg.image.c_str(), serial_device_error().c_str());
      *code = 2;
    } else {
      wire = attach_net_wire(board, cfg);
      rom.power_up();
      // The image name takes the place of argv[0], so the firmware finds its first switch at index
      // 1.
      std::vector<std::string> args = {cfg.image};
      args.insert(args.end(), cfg.firmware_args.begin(), cfg.firmware_args.end());
      *code = rom.run_program(firmware_main, args);
      // Reached only when the program returned by itself; a reset or stop during it jumps past
      // this and leaves *command_line empty.
      if (auto line = rom.take_command_line()) {
        *command_line = *line;
        refuse_on_console(rom.console(), *line);
      }
    }
  } catch (const BoardReset& r) {
    std::fprintf(stderr, "%s: reset (%s)\n", cfg.image.c_str(), reset_cause_name(r.cause));
    outcome = Outcome::Reset;
  } catch (const StateFileError& e) {
    std::fprintf(stderr, "%s: %s\n", cfg.image.c_str(), e.message.c_str());
    *code = 1;
  } catch (const HostStop& s) {
    std::fprintf(stderr, "%s: stopped by signal %d at board time %.3f s, tick counter %u\n", cfg.image.c_str(),
                 s.signal, double(board.now()) / double(kSec), unsigned(rom.ticks()));
    *code = 0;
    outcome = Outcome::Stopped;
  }
  // Flushing has to happen here, because run_image may call execv next and that writes out no
  // buffers. The controller is detached and the hook cleared while the wire still exists, since
  // both refer to it.
  rom.console().flush();
  flush_devices();
  if (wire) ethernet_controller()->attach(nullptr);
  kit::frames::set_listen_hook(nullptr);
  return outcome;
}

}  // namespace

// "A:\GW-PAB5.EXE" is cut after the last separator to "GW-PAB5.EXE", lowercased, and stripped to
// "gw-pab5". The result is the table's own entry, so no part of the given path reaches exec_image.
std::string image_named(const std::string& word) {
  std::string w = word;
  size_t slash = w.find_last_of("/\\:");
  if (slash != std::string::npos) w = w.substr(slash + 1);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (auto& c : w) c = char(std::tolower(uint8_t(c)));
  if (w.size() > 4 && w.substr(w.size() - 4) == ".exe") w.resize(w.size() - 4);
  for (const char* img : kImages)
    if (w == img) return img;
  return "";
}

// With the board options "--state d", the line "gw-pab6 /x 1" becomes gw-pab6 --state d -- /x 1.
// Words are split at white space and quotes have no special meaning.
std::vector<std::string> queued_program(const std::string& line, const std::vector<std::string>& board_options) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string s; in >> s;) words.push_back(s);
  if (words.empty()) return {};
  std::string image = image_named(words[0]);
  if (image.empty()) return {};
  std::vector<std::string> argv = {image};
  argv.insert(argv.end(), board_options.begin(), board_options.end());
  // Added even when no switches follow, so that parse_options hands the line's words to the
  // firmware even if they begin with "--".
  argv.push_back("--");
  argv.insert(argv.end(), words.begin() + 1, words.end());
  return argv;
}

int run_image(const char* image, int argc, char** argv) {
  HostConfig& cfg = host_config();
  parse_options(image, argc, argv, cfg);
  // The directory must exist before it can be locked, and the lock must be held before run_board
  // touches the state inside.
  if (!make_dirs(cfg.state_dir)) {
    std::fprintf(stderr, "%s: cannot create state directory %s\n", image, cfg.state_dir.c_str());
    return 1;
  }
  if (std::string problem; !lock_state_dir(cfg.state_dir, &problem)) {
    std::fprintf(stderr, "%s: %s\n", image, problem.c_str());
    return 1;
  }
  // Zeroed flags leave SA_RESTART off, so a blocking system call interrupted by the signal can
  // fail with EINTR instead of silently continuing.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a socket or pipe whose other end has closed then fails with an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);

  int code = 0;
  std::string command_line;
  Outcome outcome = run_board(cfg, &code, &command_line);
  if (outcome == Outcome::Reset) {
    // Fresh globals on the same board state: run this image again.
    std::vector<std::string> args(argv, argv + argc);
    // /proc/self/exe is this same binary however it was started. The full argv goes along, so the
    // options are parsed again and lead to the same state directory.
    exec_image("/proc/self/exe", args);
  }
  if (outcome == Outcome::Ended && !command_line.empty()) {
    std::string first = first_word(command_line);
    if (!first.empty()) {
      std::vector<std::string> next = queued_program(command_line, board_args(argc, argv));
      // The console already shows this refusal; it is repeated on standard error, and the exit
      // code stays that of the program that ended.
      if (next.empty()) {
        std::fprintf(stderr, "%s: %s\n", image, refusal(first).c_str());
        return code;
      }
      // On success the ended program's exit code is dropped, and the process later ends with that
      // of the new image.
      exec_image(self_dir() + "/" + next[0], next);
    }
  }
  return code;
}

}  // namespace vb
