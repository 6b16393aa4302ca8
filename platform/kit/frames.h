// The kit's frame engine: an IPv4 stack on Ethernet frames (liblwip's raw
// API, driven from the firmware's one thread) behind the same socket calls,
// socket numbers, error numbers and select rules as the host-socket engine in
// kit.cpp. It is the engine whenever the controller model has a wire
// (--net slirp, --net vde:URL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/kit/kit_api.h"

namespace kit::frames {

// True when this run's kit works on frames (the runner's --net is not host).
bool active();

int Ninit();  // the engine's part of Ninit: sockets closed, interface removed
void Nterm();

int socket(int family, int type, int protocol);
int bind(int s, const sockaddr* addr, int len);
int listen(int s, int backlog);
int accept(int s, sockaddr* addr, int* len);
int connect(int s, const sockaddr* addr, int len);
int recvfrom(int s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int send(int s, const char* buf, int len, int flags);
int sendto(int s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int selectsocket(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, const timeval* limit);
int closesocket(int s);
int shutdown(int s, int how);
int setsockopt(int s, int level, int option, const char* value, int len);
int ioctlsocket(int s, long cmd, long* arg);
int getsockstate(int s);

// --- the link: frames in and out ----------------------------------------------
// Brings the interface up with this Ethernet address (the link module's init).
void open_interface(const uint8_t mac[6]);
void close_interface();
// A received Ethernet frame for the stack (the link module's screen entry).
void input(const uint8_t* frame, size_t len);
// Where the stack's frames go: the driver's write entry by default; a test
// may put its own link here. Returns false when the frame was refused.
using Transmit = std::function<bool(const uint8_t* frame, size_t len)>;
void set_transmit(Transmit transmit);
// Called when the firmware starts listening on a TCP port or binds a UDP
// port, with the interface's address: the wire may forward it from the host.
using ListenHook = std::function<void(bool udp, uint16_t port, uint32_t ip)>;
void set_listen_hook(ListenHook hook);
// The interface's address, mask and gateway follow the kit's host rows.
void set_address(uint32_t ip, uint32_t mask, uint32_t gateway);  // network order

// The stack's timers and deferred calls; every kit call and wait runs it.
void service();

}  // namespace kit::frames
