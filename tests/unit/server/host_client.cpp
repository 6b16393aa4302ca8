/*
 * Plain TCP endpoints on the host's loopback for tests. Connect and Occupy return a descriptor
 * that the caller must pass to Close, or -1 after closing it themselves.
 */
#include "host_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/unit/host_wait.h"

namespace hostnet {

namespace {
::sockaddr_in Loopback(int port, const char* ip = "127.0.0.1") {
  ::sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
}  // namespace

int Connect(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::sockaddr_in b = Loopback(0, from);
  ::sockaddr_in a = Loopback(port);
  // Binding to port 0 fixes the source address and lets the host choose the source port.
  if (::bind(fd, reinterpret_cast<::sockaddr*>(&b), sizeof b) < 0 ||
      ::connect(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens but never accepts; the port stays taken until the descriptor is closed.
int Occupy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 1) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  // A partial send counts as failure and skips the wait for delivery.
  return ::send(fd, data.data(), data.size(), 0) == ssize_t(data.size()) && hostwait::Delivered(fd);
}

std::string TakeWaiting(int fd, bool* closed) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    // EAGAIN means drained but still open; 0 or another error counts as closed.
    if (closed) *closed = n == 0 || errno != EAGAIN;
    return out;
  }
}

void Close(int fd) { ::close(fd); }

}  // namespace hostnet
