/*
 * Builds one TCP connection whose accepted end belongs to the kit and whose other end is an
 * ordinary host socket, and reads back on the host what was sent through the kit. open() has to
 * run first, since connect() needs its listener and drain() needs both ends. drain() sends a
 * marker through the kit socket and gathers host bytes until the marker is at their tail.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kit/kit_api.h"

namespace {

const std::string kMarker("\xA5\x5A\xC3\x3C--end--", 11);

int hostConnect(int listener) {
  // open() binds with port 0, so the port that the system picked has to be asked for here.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(kit::test::host_fd(listener), reinterpret_cast<sockaddr*>(&a), &len);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

}  // namespace

void ModbusPeer::open() {
  ASSERT_EQ(kit::Ninit(), 0);
  listener = kit::socket(kit::kAfInet, kit::kSockStream, 0);
  kit::sockaddr_in a{};
  a.sin_family = kit::kAfInet;
  ASSERT_EQ(kit::bind(listener, reinterpret_cast<kit::sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(kit::listen(listener, 4), 0);
  socket = connect(&client);
  ASSERT_GE(socket, 0);
}

// The host connects before the accept in the same thread, which works because the listen queue
// completes the handshake.
int ModbusPeer::connect(int* hostEnd) {
  *hostEnd = hostConnect(listener);
  return kit::accept(listener, nullptr, nullptr);
}

void ModbusPeer::close() {
  if (client >= 0) ::close(client);
  kit::Nterm();
}

std::string ModbusPeer::drain() {
  EXPECT_EQ(kit::send(socket, kMarker.data(), static_cast<int>(kMarker.size()), 0), static_cast<int>(kMarker.size()));
  std::string got;
  char buf[4096];
  // TCP may cut the stream anywhere, so the tail of all bytes gathered is compared and not a
  // single read.
  while (got.size() < kMarker.size() || got.compare(got.size() - kMarker.size(), kMarker.size(), kMarker) != 0) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      ADD_FAILURE() << "no marker from the kit";
      return got;
    }
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ADD_FAILURE() << "connection closed";
      return got;
    }
    got.append(buf, n);
  }
  return got.substr(0, got.size() - kMarker.size());
}
