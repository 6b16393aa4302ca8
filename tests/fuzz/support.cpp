/*
 * Cuts the fuzz input into records and answers the firmware's socket calls from memory. The table
 * of served sockets decides each wrapped call: a socket entered by Serve reads from its queued
 * chunks and has its sends kept, while one that is absent goes through to the kit. Reads can leave
 * poisoned regions behind the bytes they deliver. These gather in a list until Unpoison, which has
 * to run before the firmware reuses the buffer.
 */
#include "support.h"

#include <sanitizer/asan_interface.h>

#include <cstring>
#include <map>

#include "platform/kit/kit_api.h"

namespace fuzz {

bool Records::next(std::string* out) {
  if (p_ >= end_) return false;
  size_t n = *p_++;
  // A length byte of 5 with two bytes left gives a record of two. A length of 0 gives an empty
  // record and still returns true.
  if (n > size_t(end_ - p_)) n = size_t(end_ - p_);
  out->assign(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}

std::string Records::rest() {
  std::string s(reinterpret_cast<const char*>(p_), size_t(end_ - p_));
  p_ = end_;
  return s;
}

void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  // Guarded catches only its two exception types, so aborting keeps a failed check from passing as
  // a board reset.
  std::abort();
}

std::string Hex(const std::string& bytes) {
  std::string s;
  char b[4];
  // Unsigned, because a negative char would print as FFFFFFxx and be cut to fit b.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    s += b;
  }
  return s;
}

namespace {

std::map<int, Served> served;

struct Region {
  char* p;
  size_t n;
};
std::vector<Region> poisoned;

void Poison(char* buf, int got, int len) {
  // Garbage behind the bytes, and poison from one byte past them (a
  // terminator may be written there).
  if (got >= len) return;
  // Filled before poisoning, since ASan would report a write into poisoned bytes. With got 3 and
  // len 8, bytes 3 to 7 are filled and 4 to 7 poisoned.
  std::memset(buf + got, 0xBD, size_t(len - got));
  char* from = buf + got + 1;
  char* to = buf + len;
  if (from >= to) return;
  ASAN_POISON_MEMORY_REGION(from, size_t(to - from));
  poisoned.push_back({from, size_t(to - from)});
}

Served* Find(int s) {
  auto it = served.find(s);
  return it == served.end() ? nullptr : &it->second;
}

// Queued chunks are delivered before closed counts. A chunk of 10 read with len 4 comes out as 4,
// 4 and 2 bytes; an empty chunk returns 0, just as a closed peer does.
int Take(Served& k, char* buf, int len) {
  if (k.in.empty()) {
    if (k.closed) return 0;
    kit::kit_errno = kit::NE_WOULDBLOCK;
    return -1;
  }
  std::string& front = k.in.front();
  int n = int(front.size()) < len ? int(front.size()) : len;
  std::memcpy(buf, front.data(), size_t(n));
  front.erase(0, size_t(n));
  if (front.empty()) k.in.pop_front();
  if (k.poison) Poison(buf, n, len);
  return n;
}

}  // namespace

Served& Serve(int socket) {
  Served& k = served[socket];
  // Serving a socket again drops its old queue and output. The map keeps the reference valid until
  // StopServing.
  k = Served{};
  return k;
}

void StopServing() {
  Unpoison();
  served.clear();
}

void Unpoison() {
  for (const Region& r : poisoned) ASAN_UNPOISON_MEMORY_REGION(r.p, r.n);
  poisoned.clear();
}

}  // namespace fuzz

using fuzz::Find;

extern "C" {
// The linker's wrap option pairs these by mangled name, so a changed parameter type in the kit
// needs new names here.
int __real__ZN3kit4recvEiPcii(int s, char* buf, int len, int flags);
int __real__ZN3kit8recvfromEiPciiPNS_8sockaddrEPi(int s, char* buf, int len, int flags, kit::sockaddr* from,
                                                  int* fromlen);
int __real__ZN3kit4sendEiPKcii(int s, const char* buf, int len, int flags);
int __real__ZN3kit6sendtoEiPKciiPKNS_8sockaddrEi(int s, const char* buf, int len, int flags, const kit::sockaddr* to,
                                                 int tolen);

int __wrap__ZN3kit4recvEiPcii(int s, char* buf, int len, int flags) {
  fuzz::Served* k = Find(s);
  if (!k) return __real__ZN3kit4recvEiPcii(s, buf, len, flags);
  return fuzz::Take(*k, buf, len);
}

int __wrap__ZN3kit8recvfromEiPciiPNS_8sockaddrEPi(int s, char* buf, int len, int flags, kit::sockaddr* from,
                                                  int* fromlen) {
  fuzz::Served* k = Find(s);
  if (!k) return __real__ZN3kit8recvfromEiPciiPNS_8sockaddrEPi(s, buf, len, flags, from, fromlen);
  if (from && fromlen && *fromlen >= int(sizeof(kit::sockaddr_in))) {
    kit::sockaddr_in a{};
    a.sin_family = kit::kAfInet;
    // In little-endian memory this is 30 39, network order for 12345.
    a.sin_port = 0x3930;             // 12345
    a.sin_addr.s_addr = 0x0901A8C0;  // 192.168.1.9
    std::memcpy(from, &a, sizeof a);
    *fromlen = sizeof a;
  }
  // A datagram is taken whole or cut at the size asked.
  if (k->in.empty()) return fuzz::Take(*k, buf, len);
  std::string d = k->in.front();
  k->in.pop_front();
  // Take would keep the tail queued as for a stream, so it is cut off here and lost.
  if (d.size() > size_t(len)) d.resize(size_t(len));
  k->in.push_front(d);
  return fuzz::Take(*k, buf, len);
}

int __wrap__ZN3kit4sendEiPKcii(int s, const char* buf, int len, int flags) {
  fuzz::Served* k = Find(s);
  if (!k) return __real__ZN3kit4sendEiPKcii(s, buf, len, flags);
  if (len < 0) return -1;
  k->out.append(buf, size_t(len));
  return len;
}

int __wrap__ZN3kit6sendtoEiPKciiPKNS_8sockaddrEi(int s, const char* buf, int len, int flags, const kit::sockaddr* to,
                                                 int tolen) {
  fuzz::Served* k = Find(s);
  if (!k) return __real__ZN3kit6sendtoEiPKciiPKNS_8sockaddrEi(s, buf, len, flags, to, tolen);
  if (len < 0) return -1;
  k->datagrams.emplace_back(buf, size_t(len));
  return len;
}
}

// The module's reset after a stored configuration: at once, not after the
// watchdog's two seconds of board time.
extern "C" [[noreturn]] void __wrap__Z11ResetSystemv() { throw vb::BoardReset{vb::ResetCause::CpuWatchdog}; }
