/*
 * Turns text commands into reads and writes of an Ioboard's terminals and serves them over a UNIX
 * stream socket. terminal_command splits a line, parses the name and checks its channel against
 * the board's spec before get or set uses it. TerminalServer runs on the Board's descriptor
 * watches: received bytes gather in a client's input buffer, complete lines append replies to its
 * output buffer, and flush sends what the socket takes. Clients are keyed by descriptor, and a
 * watch is removed before its descriptor is closed.
 */
#include "platform/host/terminals.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace vb {

namespace {

const char kHelp[] =
    "commands: board | show | get NAME | set NAME VALUE | help; names: di diN do doN aiN aiN.code aoN aoN.code";

std::string error(const std::string& why) { return "error: " + why; }

std::string fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

bool parse_long(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base, so "0x10" gives 16. errno was cleared because strtol
  // sets it on overflow but does not reset it on success.
  long v = std::strtol(s.c_str(), &end, 0);
  if (*end || errno) return false;
  *out = v;
  return true;
}

bool parse_double(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Overflow comes back as infinity, so this check refuses it together with a typed "inf" or
  // "nan".
  if (*end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// A terminal name split into its kind ("di", "do", "ai", "ao"), channel (-1
// for the whole word of di/do) and whether it names the converter code.
struct Terminal {
  std::string kind;
  int index = -1;
  bool code = false;
};

// Checks the form of a name, not whether the board has the channel. "ai3.code" gives kind "ai",
// index 3 and code true; plain "di" keeps index -1.
bool parse_name(const std::string& name, Terminal* t) {
  if (name.size() < 2) return false;
  t->kind = name.substr(0, 2);
  std::string rest = name.substr(2);
  const std::string suffix = ".code";
  // The strict comparison leaves "ai.code" unsplit; its rest ".code" is then refused for being
  // longer than two characters.
  if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
    t->code = true;
    rest.resize(rest.size() - suffix.size());
  }
  if (t->kind != "di" && t->kind != "do" && t->kind != "ai" && t->kind != "ao") return false;
  if (rest.empty()) return !t->code && (t->kind == "di" || t->kind == "do");
  if (rest.size() > 2) return false;
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  t->index = std::atoi(rest.c_str());
  return !t->code || t->kind == "ai" || t->kind == "ao";
}

// Expects a kind that parse_name accepted; whatever is not one of the first three counts as "ao".
int count_of(const IoboardSpec& s, const std::string& kind) {
  if (kind == "di") return s.digital_inputs;
  if (kind == "do") return s.digital_outputs;
  if (kind == "ai") return int(s.analog_inputs.size());
  return int(s.analog_outputs.size());
}

// The channel must already be checked against count_of, since it is used here as a shift count and
// an index.
std::string get(Ioboard& b, const Terminal& t) {
  if (t.kind == "di" || t.kind == "do") {
    uint32_t bits = t.kind == "di" ? b.inputs() : b.outputs();
    return std::to_string(t.index < 0 ? bits : (bits >> t.index) & 1);
  }
  if (t.kind == "ai") return t.code ? std::to_string(b.input_code(t.index)) : fixed(b.input_level(t.index));
  return t.code ? std::to_string(b.output_code(t.index)) : fixed(b.output_level(t.index));
}

std::string set(Ioboard& b, const Terminal& t, const std::string& value) {
  if (t.kind == "do" || t.kind == "ao") return error("outputs are read only");
  if (t.kind == "di") {
    long v = 0;
    if (!parse_long(value, &v) || v < 0) return error("bad value '" + value + "'");
    if (t.index >= 0) {
      if (v > 1) return error("an input is 0 or 1");
      uint32_t bit = 1u << t.index;
      // The other inputs keep their state: with inputs at 5, setting di1 to 1 gives 7, and setting
      // di0 to 0 gives 4.
      b.set_inputs(v ? b.inputs() | bit : b.inputs() & ~bit);
    } else {
      // With 8 inputs, 255 shifts down to 0 and is accepted, while 256 leaves 1 and is refused.
      if (v >> b.spec().digital_inputs) return error("more bits than the board's inputs");
      b.set_inputs(uint32_t(v));
    }
    return "ok";
  }
  if (t.code) {
    long v = 0;
    // The range is checked on the long, before the value is narrowed to int.
    if (!parse_long(value, &v) || v < 0 || v > Ioboard::kMaxCode) return error("a code is 0 to 4095");
    b.set_input_code(t.index, int(v));
    return "ok";
  }
  double level = 0;
  if (!parse_double(value, &level)) return error("bad level '" + value + "'");
  b.set_input_level(t.index, level);
  return "ok";
}

// Groups the board lacks are left out. Analog levels carry their unit, as in "ai0=4.0000mA" for a
// channel whose unit is mA.
std::string show(Ioboard& b) {
  const IoboardSpec& s = b.spec();
  std::string out = std::string("board=") + s.name;
  if (s.digital_inputs) out += " di=" + std::to_string(b.inputs());
  if (s.digital_outputs) out += " do=" + std::to_string(b.outputs());
  for (size_t i = 0; i < s.analog_inputs.size(); ++i)
    out += " ai" + std::to_string(i) + "=" + fixed(b.input_level(int(i))) + s.analog_inputs[i].unit;
  for (size_t i = 0; i < s.analog_outputs.size(); ++i)
    out += " ao" + std::to_string(i) + "=" + fixed(b.output_level(int(i))) + s.analog_outputs[i].unit;
  return out;
}

}  // namespace

std::string terminal_command(Ioboard* board, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return error("empty command");
  const std::string& cmd = words[0];
  if (cmd == "help") return kHelp;
  if (cmd == "board") return board ? board->spec().name : "none";
  // help and board answer without a board; everything below dereferences the pointer.
  if (!board) return error("no board fitted");
  if (cmd == "show" && words.size() == 1) return show(*board);
  // The word count must match exactly, so "set di 1 2" is reported as an unknown command.
  bool is_get = cmd == "get" && words.size() == 2;
  bool is_set = cmd == "set" && words.size() == 3;
  if (!is_get && !is_set) return error("unknown command '" + line + "' (try help)");
  Terminal t;
  if (!parse_name(words[1], &t)) return error("unknown terminal '" + words[1] + "'");
  int count = count_of(board->spec(), t.kind);
  // With 8 digital inputs, di7 passes and di8 is refused. The whole word, index -1, is refused
  // only when the board has no such terminals.
  if (t.index >= count || (t.index < 0 && count == 0))
    return error(std::string(board->spec().name) + " has no terminal " + words[1]);
  return is_get ? get(*board, t) : set(*board, t, words[2]);
}

// --- the socket -------------------------------------------------------------

TerminalServer::TerminalServer(Board& board, Ioboard* ioboard, std::string path)
    : board_(board), ioboard_(ioboard), path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero too. Like the other early returns, this leaves
  // listen_fd_ at -1, so listening() is false.
  if (path_.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "board terminals: socket path too long: %s\n", path_.c_str());
    return;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::unlink(path_.c_str());
  // bind fails on a path that exists, which is why a socket file left there is unlinked first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "board terminals: cannot listen on %s: %s\n", path_.c_str(), std::strerror(errno));
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  // The callback holds this, so the watch must be gone before the object is; the destructor sees
  // to that.
  listen_watch_ = board_.watch_fd(fd, POLLIN, [this](short) { accept_clients(); });
}

TerminalServer::~TerminalServer() {
  for (auto& [fd, c] : clients_) {
    board_.unwatch_fd(c.watch);
    ::close(fd);
  }
  if (listen_fd_ >= 0) {
    board_.unwatch_fd(listen_watch_);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

void TerminalServer::accept_clients() {
  // One event may stand for several waiting connections; the non-blocking accept fails once none
  // is left.
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The callback captures the descriptor, not the Client, and on_client looks it up again on
    // each event.
    int watch = board_.watch_fd(fd, POLLIN, [this, fd](short revents) { on_client(fd, revents); });
    clients_[fd] = Client{fd, watch, {}, {}};
  }
}

// Destroys the Client, so a reference to it is dead afterwards; on_client returns right after
// calling this.
void TerminalServer::drop(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  board_.unwatch_fd(it->second.watch);
  ::close(fd);
  clients_.erase(it);
}

void TerminalServer::flush(Client& c) {
  while (!c.out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    c.out.erase(0, size_t(n));
  }
  // POLLOUT is requested only while output remains; an idle socket is nearly always writable and
  // would keep waking the board.
  board_.set_fd_events(c.watch, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)));
}

void TerminalServer::on_client(int fd, short revents) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& c = it->second;
  // Input goes before the hangup test, so commands sent just before the peer closed are still
  // read.
  if (revents & POLLIN) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Zero bytes means the peer closed its end; EAGAIN and EINTR are passing conditions and keep
      // the client.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) drop(fd);
      return;
    }
    c.in.append(buf, size_t(n));
    // One read can bring several lines or part of one; an unfinished tail waits in c.in for the
    // next read.
    for (size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply = c.overlong ? error("line too long") : terminal_command(ioboard_, line);
      c.overlong = false;
      c.out += reply + "\n";
    }
    // Only the unfinished tail is measured. If 300 bytes arrive without a newline they are
    // discarded, and the flag makes the rest of that line, up to its newline, give a single "line
    // too long" reply.
    if (c.in.size() > kMaxLine) {  // the rest of this line is dropped
      c.in.clear();
      c.overlong = true;
    }
  } else if (revents & (POLLHUP | POLLERR)) {
    drop(fd);
    return;
  }
  if (c.out.size() > kMaxPending) {  // a client that never reads
    drop(fd);
    return;
  }
  flush(c);
}

}  // namespace vb
