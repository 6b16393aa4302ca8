// The kit's frame engine: an IPv4 stack on Ethernet frames (liblwip's raw
// API, driven from the firmware's one thread) behind the kit's socket calls
// (kit.cpp hands them to it through its Engine, platform/kit/engine.h), with
// the same socket numbers, error numbers and select rules as the host-socket
// engine. It is the engine whenever the controller model has a wire (--net
// slirp, --net vde:URL). Here: its link to the controller model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/kit/kit_api.h"

namespace kit::frames {

// True when this run's kit works on frames (the runner's --net is not host).
bool active();

// The receive window every TCP connection offers its peer, from its SYN on:
// six full segments, what the kit buffers for a connection (frames.cpp).
constexpr uint16_t kReceiveWindow = 8760;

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
