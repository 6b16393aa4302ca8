// What every harness shares: the input cut into records, the kit's socket
// calls served from the input for the sockets a harness names, board resets
// and program ends caught per input, and the checks that stop the run.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/board.h"

namespace fuzz {

// The input as records: a length byte, then that many bytes (a record cut
// short by the end of the input is taken as it is).
class Records {
 public:
  Records(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  // The next byte, 0 at the end.
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  bool next(std::string* out);
  // Everything that is left, as one string.
  std::string rest();

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A fixture of the unit tests, run outside the test runner.
template <class F>
struct Fixture : F {
  void TestBody() override {}
};

// Runs fn, catching a board reset and a program end: true when fn returned.
template <class Fn>
bool Guarded(Fn fn) {
  try {
    fn();
    return true;
  } catch (const vb::BoardReset&) {
  } catch (const vb::ProgramExit&) {
  }
  return false;
}

[[noreturn]] void Fail(const char* file, int line, const char* what, const std::string& detail);
#define FUZZ_CHECK(cond, detail)                                    \
  do {                                                              \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// Printable form of bytes for a failure message.
std::string Hex(const std::string& bytes);

// The kit's recv, recvfrom, send and sendto are wrapped at link time: for a
// socket that a harness serves, recv takes the next queued chunk (at most
// the size asked; the rest stays queued), an empty queue gives -1 with
// "would block" (or 0 once the peer has closed), and what is sent is kept.
// The caller's buffer behind the bytes received (one terminator byte aside)
// is poisoned until Unpoison(), so a read past them stops the run.
struct Served {
  std::deque<std::string> in;
  std::string out;
  std::vector<std::string> datagrams;  // sendto, one per call
  bool closed = false;
  bool poison = true;  // off where the firmware reuses its receive buffer for the reply
};
Served& Serve(int socket);
void StopServing();
void Unpoison();

// The board for the next input: rebuilt after a reset or a program end, and
// every so many inputs (what they stored piles up).
template <class B>
B& Persistent(bool rebuild) {
  static B* b = nullptr;
  static int uses = 0;
  if (b == nullptr || rebuild || ++uses >= 2000) {
    bool first = b == nullptr;
    delete b;
    b = nullptr;
    StopServing();
    b = new B;
    uses = 0;
    // Taken down at exit, before the leak check (what it holds is kept in
    // places the check does not see, the board's memory) and before the
    // statics its construction made.
    if (first)
      std::atexit([] {
        delete b;
        b = nullptr;
      });
  }
  return *b;
}

}  // namespace fuzz
