/*
 * Plays the slave's end of a TCP connection with non-blocking sockets. listen() comes first and
 * publishes the port; accept() must then succeed before take() and send() have a connection to
 * work on, and close() ends both sockets. A descriptor of -1 means that the socket is not there.
 */
#include "slave_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/unit/host_wait.h"

bool SlaveStub::listen() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ::sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<::sockaddr*>(&a), sizeof a) < 0 || ::listen(listener, 4) < 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<::sockaddr*>(&a), &len);
  // The bind left the port at 0, so the kernel chose a free one and its number has to be read
  // back.
  port = ntohs(a.sin_port);
  return true;
}

bool SlaveStub::accept() {
  if (!hostwait::Readable(listener)) return false;
  conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  return conn >= 0;
}

std::string SlaveStub::take() {
  std::string got;
  char buf[512];
  if (!hostwait::Readable(conn)) return got;
  pollfd p{conn, POLLIN, 0};
  while (::poll(&p, 1, 20) > 0) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void SlaveStub::send(const std::string& bytes) {
  (void)!::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  hostwait::Delivered(conn);
}

void SlaveStub::hang_up() {
  if (conn >= 0) ::close(conn);
  conn = -1;
}

void SlaveStub::close() {
  hang_up();
  if (listener >= 0) ::close(listener);
  listener = -1;
}
