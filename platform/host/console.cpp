/*
 * Passes standard input to the ROM's key queue through a descriptor watch and writes output
 * through stdio, flushed at each newline. Terminal settings changed at construction are put back
 * at destruction.
 */
#include "platform/host/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace vb {

namespace {

class StdioConsole : public Console {
 public:
  // The watch callback holds rom by reference, so the ROM must outlive the watch.
  StdioConsole(Board& board, Rom& rom) : board_(board) {
    if (::isatty(0) && ::tcgetattr(0, &saved_) == 0) {
      termios raw = saved_;
      // ISIG stays as it was, so where it is set Ctrl-C still raises a signal.
      raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
      raw.c_iflag &= tcflag_t(~ICRNL);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      restore_ = ::tcsetattr(0, TCSANOW, &raw) == 0;
    }
    watch_ = board_.watch_fd(0, POLLIN, [this, &rom](short revents) {
      char buf[64];
      ssize_t n = ::read(0, buf, sizeof buf);
      // A hang-up with bytes still read keeps the watch, and those bytes are queued below.
      if (n <= 0 || (revents & (POLLHUP | POLLERR | POLLNVAL))) {
        if (n <= 0) board_.unwatch_fd(watch_);  // end of input: no more keys
      }
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i] == '\n' ? '\r' : buf[i];
        rom.push_key(uint8_t(c));
      }
    });
  }
  ~StdioConsole() override {
    flush();
    board_.unwatch_fd(watch_);
    if (restore_) ::tcsetattr(0, TCSANOW, &saved_);
  }
  void write(char c) override {
    std::fputc(c, stdout);
    if (c == '\n') std::fflush(stdout);
  }
  void flush() override { std::fflush(stdout); }

 private:
  Board& board_;
  termios saved_{};
  bool restore_ = false;
  int watch_ = 0;
};

}  // namespace

std::unique_ptr<Console> make_stdio_console(Board& board, Rom& rom) { return std::make_unique<StdioConsole>(board, rom); }

}  // namespace vb
