// The expansion board's terminals for a user while an image runs: a line
// protocol on a UNIX stream socket in the state directory (STATE/ioboard),
// one reply line per command line:
//
//   board                 the fitted board ("PAB4", or "none")
//   show                  every terminal as NAME=VALUE, space-separated
//   get NAME              one terminal's value
//   set NAME VALUE        set an input; replies "ok"
//   help                  the command list
//
// NAME is di (all digital inputs as a number) or diN, do or doN (outputs,
// read only), aiN (analog input level in mA or V), aiN.code (its converter
// code 0-4095), aoN (analog output level, read only) or aoN.code. Numbers
// may be decimal or 0x-hexadecimal. Failures reply "error: REASON".
//
// The socket is a host descriptor of the board, so a command wakes an idle
// board and takes effect before the firmware's next read.
#pragma once

#include <map>
#include <string>

#include "platform/board.h"
#include "platform/devices/ioboard.h"

namespace vb {

// One command line; board may be null (no board fitted).
std::string terminal_command(Ioboard* board, const std::string& line);

class TerminalServer {
 public:
  static constexpr size_t kMaxLine = 256;
  static constexpr size_t kMaxPending = 64 * 1024;

  // Listens on path (replacing a stale socket file); prints a message and
  // offers nothing when that fails.
  TerminalServer(Board& board, Ioboard* ioboard, std::string path);
  ~TerminalServer();
  bool listening() const { return listen_fd_ >= 0; }

 private:
  struct Client {
    int fd;
    int watch;
    std::string in, out;
    bool overlong = false;
  };

  void accept_clients();
  void on_client(int fd, short revents);
  void drop(int fd);
  void flush(Client& c);

  Board& board_;
  Ioboard* ioboard_;
  std::string path_;
  int listen_fd_ = -1;
  int listen_watch_ = 0;
  std::map<int, Client> clients_;
};

}  // namespace vb
