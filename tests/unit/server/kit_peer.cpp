// The kit's header first: the host's socket headers define macros of the
// same names.
#include "tests/unit/server/kit_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kit/kit_api.h"
#include "tests/unit/host_wait.h"

namespace {
constexpr int kKitInet = 2, kKitStream = 1;  // the kit's AF_INET and SOCK_STREAM
}

bool KitPeer::open() {
  listener = kit::socket(kKitInet, kKitStream, 0);
  kit::sockaddr_in a{};
  a.sin_family = kKitInet;
  if (listener < 0 || kit::bind(listener, reinterpret_cast<kit::sockaddr*>(&a), sizeof a) < 0) return false;
  if (kit::listen(listener, 4) < 0) return false;
  ::sockaddr_in host{};
  socklen_t len = sizeof host;
  ::getsockname(kit::test::host_fd(listener), reinterpret_cast<::sockaddr*>(&host), &len);
  host_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(host_fd, reinterpret_cast<::sockaddr*>(&host), sizeof host) < 0) return false;
  kit::sockaddr_in peer{};
  int plen = sizeof peer;
  hostwait::Readable(kit::test::host_fd(listener));  // the host has queued the connection
  for (int tries = 0; tries < 1000 && kit_socket < 0; ++tries)
    kit_socket = kit::accept(listener, reinterpret_cast<kit::sockaddr*>(&peer), &plen);
  return kit_socket >= 0;
}

void KitPeer::close() {
  if (host_fd >= 0) ::close(host_fd);
  if (kit_socket >= 0) kit::closesocket(kit_socket);
  if (listener >= 0) kit::closesocket(listener);
  host_fd = kit_socket = listener = -1;
}

void KitPeer::hang_up() {
  if (host_fd >= 0) ::close(host_fd);
  host_fd = -1;
}

std::string KitPeer::read(int wait_ms) {
  if (kit_socket >= 0 && kit::test::host_fd(kit_socket) >= 0) hostwait::Delivered(kit::test::host_fd(kit_socket));
  std::string got;
  char buf[4096];
  pollfd p{host_fd, POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0) {
    ssize_t n = ::recv(host_fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void KitPeer::write(const std::string& bytes) {
  (void)!::send(host_fd, bytes.data(), bytes.size(), 0);
  hostwait::Delivered(host_fd);
}
