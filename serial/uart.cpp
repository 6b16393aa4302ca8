// Driver of the external UARTs COM3 to COM8. One implementation works on the
// per-port state; the per-port functions below forward to it. COM3 to COM5
// add modem-line control; COM6 to COM8 never touch the MCR after opening.
// A port whose opening failed stays closed: reads find nothing waiting, as
// on COM1 and COM2, and its other data and line calls do nothing and return -1.
#include "serial/uart.h"

#include <algorithm>
#include <cstring>

#include "board/timebase.h"
#include "platform/cpu.h"
#include "serial/com.h"

// Moves bytes between six UART ports and their callers through interrupt-driven rings. On receive,
// service reads the interrupt cause, service_receive empties the chip into UartTmpData, and the
// bytes reach the InData ring for is_com, read_com and read_comn. On transmit, to_com and
// to_com_bufn fill the OutData ring and enable the transmit interrupt, which service_transmit uses
// to drain it. XON/XOFF or RTS holds the peer back as the input ring fills, and after_read
// releases it once readers make room. Buffer sizes are set before open_port allocates the rings;
// RTS, CTS and XON/XOFF modes are set after it, because it resets them.
int16_t UartType_[8] = {188, 188, 550, 550, 550, 550, 550, 550};
// Indexed by port number minus one. On a 550, read_received takes this value as the count of bytes
// waiting at a trigger interrupt, so it must match the level programmed into the chip.
int16_t TriggerLevel[8] = {1, 1, 8, 8, 8, 8, 8, 8};
// One scratch buffer serves all ports, so code outside the interrupt routine keeps interrupts off
// from the fill until the bytes are delivered, as take_held_input does. Its size is the limit
// read_received applies.
uint8_t UartTmpData[128];

// The values are positional and must follow the field order of UartPortState. A new field there
// needs a value at the same place here. The defaults pair 1024-byte rings with thresholds of 256
// and 512 free bytes, the same quarter and half that set_buffer_size computes.
#define UART_INITIAL(base, port, partner, modem, hook)                                                                \
  {                                                                                                                   \
    base, port, partner, modem, false, nullptr, nullptr, 1024, 1024, 0, 0, 0, 0, 0, 0, 256, 512, 0, 0, 0, 0, 0, 0, 0, \
        0, 0, 0, 0, 0, 16, 0, 10, 0, hook, 0, 0, 0, 0, 0, nullptr, 9600                                               \
  }

// The element for port N sits at index N - 3. Ports pair up as 3 with 6, 4 with 7 and 5 with 8,
// and each pair shares one interrupt installation; the partner numbers must stay mutual for
// open_port and close_port to work.
UartPortState UartPort_[6] = {UART_INITIAL(0x10, 3, 6, true, PutInBuf_3),  UART_INITIAL(0x18, 4, 7, true, PutInBuf_4),
                              UART_INITIAL(0x20, 5, 8, true, PutInBuf_5),  UART_INITIAL(0x28, 6, 3, false, PutInBuf_6),
                              UART_INITIAL(0x30, 7, 4, false, PutInBuf_7), UART_INITIAL(0x38, 8, 5, false, PutInBuf_8)};

namespace {

// Offset 2 is the IIR when read and the FCR when written, and offset 0 receives when read and
// transmits when written. While LCR bit 7 is set, offsets 0 and 1 are the baud divisor instead.
constexpr int kRbr = 0, kIer = 1, kIir = 2, kFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6;
// Both values enable the receive, line-status and modem-status interrupts; 0x0F adds bit 0x02, the
// transmitter-empty interrupt. Switching between them is how the driver starts and stops sending.
constexpr uint8_t kIerIdle = 0x0D, kIerSending = 0x0F;
constexpr uint8_t kXon = 0x11, kXoff = 0x13;

// UartPort_ starts at port 3, hence the 3, whereas UartType_ and TriggerLevel start at port 1.
UartPortState& partner_of(const UartPortState& s) { return UartPort_[s.Partner - 3]; }
int reg(const UartPortState& s, int off) { return s.ComBase + off; }
int16_t type_of(const UartPortState& s) { return UartType_[s.Port - 1]; }

// One slot always stays unused so that equal indexes mean empty, not full. With size 1024, an
// empty ring gives -1 + 1024 = 1023; in = 1000 and out = 5 gives -996 + 1024 = 28.
int ring_free(int16_t in, int16_t out, int16_t size) {
  int f = out - in - 1;
  return f < 0 ? f + size : f;
}
int input_free(const UartPortState& s) { return ring_free(s.InInIdx, s.InOutIdx, s.InBufSize); }
int output_free(const UartPortState& s) { return ring_free(s.OutInIdx, s.OutOutIdx, s.OutBufSize); }
bool output_empty(const UartPortState& s) { return s.OutInIdx == s.OutOutIdx; }

// Contiguous free run at a ring's write index.
int contiguous_room(int16_t in, int16_t out, int16_t size) {
  // When out is 0, the last slot must stay free, or the write index would wrap onto the read index
  // and the full ring would look empty. With size 1024 and in = 1000, the run is 23 for out = 0
  // and 24 for any other out up to 1000.
  if (in >= out) return size - in - (out == 0 ? 1 : 0);
  return out - in - 1;
}

// Copies n bytes into a ring in at most two pieces; returns the count stored.
int ring_put(uint8_t* data, int16_t& in, int16_t out, int16_t size, const uint8_t* src, int n) {
  // The read index comes in by value, so a consumer that advances meanwhile only leaves more room
  // than computed here.
  int m = std::min(contiguous_room(in, out, size), n);
  if (m <= 0) return 0;
  std::memcpy(data + in, src, size_t(m));
  int16_t idx = int16_t(in + m);
  // The first piece reached the end of the ring, so the rest continues at the start, up to one
  // slot before out. With size 1024, in = 1000, out = 5 and n = 40, the pieces are 24 and 4 bytes;
  // in ends at 4, and 28 is returned.
  if (idx == size) {
    int rest = std::min(n - m, std::max(out - 1, 0));
    std::memcpy(data, src + m, size_t(rest));
    idx = int16_t(rest);
    m += rest;
  }
  in = idx;
  // The write index moves once, after both copies, so a reader never sees a slot that is not
  // filled yet. A result below n means the ring is full and the caller must deal with the
  // remainder.
  return m;
}

// Enabling the transmit interrupt while the transmitter is empty raises it at once, so a caller
// starts output by writing kIerSending and never has to send a first byte itself.
void set_ier(UartPortState& s, uint8_t v) { outp(reg(s, kIer), v); }

// --- service routine -------------------------------------------------------------

void service_modem_status(UartPortState& s) {
  // Reading the MSR clears its change bits and the interrupt, so the value is kept in CurMsr for
  // later queries.
  s.CurMsr = inp(reg(s, kMsr));
  s.bMsrChanged = 1;
  if (!s.Modem || !(s.CurMsr & 0x01)) return;
  s.CurCTS = s.CurMsr & 0x10;
  // Bit 0 of the CTS mode selects software CTS control, which covers modes 1 and 3.
  // service_transmit goes idle while CTS is low, so output must be restarted here when CTS comes
  // back, or queued bytes would stay in the ring.
  if (s.CurCTS && (s.fCtsControlMode & 1) && !output_empty(s)) set_ier(s, kIerSending);
}

void service_transmit(UartPortState& s) {
  int written = 0;
  if (s.bUseXonXoff) {
    // Control bytes go out ahead of ring data and even while the peer has halted us; otherwise two
    // sides that had stopped each other could not resume.
    if (s.NeedXoff) {
      outp(reg(s, kRbr), kXoff);
      s.SendXoff = 1;
      s.NeedXoff = 0;
      written = 1;
    } else if (s.SendXoff && input_free(s) > s.SizeToXon) {
      // SendXoff remembers that the peer is halted. The XON waits until more than SizeToXon bytes
      // are free, well above the XOFF point, so the two bytes do not alternate with every read.
      outp(reg(s, kRbr), kXon);
      s.SendXoff = 0;
      written = 1;
    }
    // With nothing allowed or left to send, the transmit interrupt must go off. An arriving XON
    // turns it on again, as does a new byte from to_com.
    if (s.ReceiveXoff || output_empty(s)) return set_ier(s, kIerIdle);
  }
  // CurCTS is the state noted at the last modem-status change or at opening. The queued bytes stay
  // in the ring until service_modem_status sees CTS rise.
  if (s.Modem && (s.fCtsControlMode & 1) && s.CurCTS == 0) return set_ier(s, kIerIdle);
  if (output_empty(s)) return set_ier(s, kIerIdle);
  int16_t in = s.OutInIdx, out = s.OutOutIdx;
  // Only the run up to the end of the ring is sent in one go. With size 1024, out = 1020 and in =
  // 10, this interrupt sends 4 bytes and the next one sends the 10 at the start.
  int k = in > out ? in - out : s.OutBufSize - out;
  // The transmitter has just reported empty, so TxChunk bytes fit; an XON or XOFF written above
  // already takes one of those places.
  k = std::min(k, s.TxChunk - written);
  outsb(uint16_t(reg(s, kRbr)), s.OutData + out, size_t(k));
  out = int16_t(out + k);
  s.OutOutIdx = out >= s.OutBufSize ? 0 : out;
  // Turning the interrupt off with the last byte avoids one more interrupt that would find nothing
  // to send.
  if (output_empty(s)) set_ier(s, kIerIdle);
}

void check_input_buf_size(UartPortState& s);

int read_received(UartPortState& s, bool timeout) {
  int16_t type = type_of(s);
  int n;
  // A 550 has no receive count register, so after a time-out the data-ready bit is polled byte by
  // byte. The limit of 128 keeps the loop inside UartTmpData.
  if (type == kUart550 && timeout) {
    n = 0;
    while (n < 128 && (inp(reg(s, kLsr)) & 0x01)) UartTmpData[n++] = inp(reg(s, kRbr));
    return n;
  }
  // The 850 and 950 report their fill level, which is used for both trigger and time-out. A 550 at
  // its trigger interrupt holds at least the programmed level, so that many bytes can be read
  // without polling.
  if (type == kUart850)
    n = _850_GetFC(s.ComBase);
  else if (type == kUart950)
    n = _950_GetRFL(s.ComBase, s.ComAcr);
  else
    n = TriggerLevel[s.Port - 1];
  n = std::min(n, 128);
  // One byte is left in the FIFO on purpose: the character time-out fires only while the FIFO
  // holds data, and it is what delivers the tail of a frame. At level 8, a trigger interrupt takes
  // 7 bytes.
  if (!timeout && n > 1) --n;
  insb(uint16_t(reg(s, kRbr)), UartTmpData, size_t(n));
  return n;
}

// Takes XON and XOFF out of the stream, so neither value can arrive as data in this mode. The
// other bytes go one at a time through DoInputData, which the bulk path in service_receive does
// not call.
void deliver_with_xon_xoff(UartPortState& s, int n) {
  for (int i = 0; i < n; ++i) {
    uint8_t b = UartTmpData[i];
    if (b == kXoff) {
      // ReceiveXoff also keeps to_com from enabling the transmit interrupt, so bytes queued now
      // wait for the peer's XON.
      s.ReceiveXoff = 1;
      set_ier(s, kIerIdle);
    } else if (b == kXon) {
      s.ReceiveXoff = 0;
      // An empty ring needs no restart; the next to_com enables the interrupt itself.
      if (!output_empty(s)) set_ier(s, kIerSending);
    } else {
      s.DoInputData(b);
    }
  }
}

void service_receive(UartPortState& s, bool timeout) {
  // Records which kind of receive event came last; a take by take_held_input counts as a time-out.
  s.UartTimeout = timeout ? 1 : 0;
  int n = read_received(s, timeout);
  if (s.bUseXonXoff) {
    deliver_with_xon_xoff(s, n);
    // The XOFF is only requested here, and service_transmit sends it. Testing both flags prevents
    // a second request while one is pending or the peer is already halted. With the default sizes,
    // it happens below 256 free bytes.
    if (input_free(s) < s.SizeToXoff && !s.SendXoff && !s.NeedXoff) {
      s.NeedXoff = 1;
      set_ier(s, kIerSending);
    }
    return;
  }
  // Without XON/XOFF no byte needs inspection, so the whole batch is copied at once.
  int m = ring_put(s.InData, s.InInIdx, s.InOutIdx, s.InBufSize, UartTmpData, n);
  // Bytes that do not fit are dropped, newest first, and counted. ComErr stays set until a read or
  // clear_com resets it, and is_com reports the overflow until then.
  if (m < n) {
    s.ComErr = 1;
    s.lLostDataNo += n - m;
  }
  // In RTS mode 3 the input level drives RTS. Only lowering it matters here, since receiving can
  // only reduce the free space; after_read handles the raising.
  if (s.Modem && s.fRtsControlMode == 3 && s.CurRTS == 1) check_input_buf_size(s);
}

// Reading the LSR clears its error bits: whoever reads it notes them.
void note_line_status(UartPortState& s, uint8_t lsr) {
  // The overrun bit does not tell how many bytes were lost, so each report counts as one.
  if (lsr & 0x02) s.lLostDataNo += 1;
  if (lsr & 0x10) {
    s.bGetBreak = 1;
    // A break puts a zero character into the receiver; reading it here keeps it out of the input
    // ring.
    if (lsr & 0x01) inp(reg(s, kRbr));
  }
}

void service_line_status(UartPortState& s) { note_line_status(s, inp(reg(s, kLsr))); }

// Bytes below the receive FIFO's trigger level reach the ring only at the
// character time-out, and a deep FIFO interrupts only every 63 bytes: a
// reader that finds the ring empty takes what the receiver holds, so a frame
// is never taken as ended while its bytes wait in the FIFO.
void take_held_input(UartPortState& s) {
  // Interrupts stay off because the service routine also writes InInIdx and UartTmpData; an
  // interrupt in between could mix bytes of two batches.
  cpu_flags_t f = save_flags_disable();
  uint8_t lsr = inp(reg(s, kLsr));
  note_line_status(s, lsr);
  // With the break bit set, note_line_status has already consumed the character, so nothing is
  // taken in this pass.
  if ((lsr & 0x11) == 0x01) service_receive(s, true);
  restore_flags(f);
}

// Returns 0 for empty, 1 for data waiting, or kComOverflow. The overflow test comes first, so a
// caller learns of lost bytes before it reads on.
int is_com(UartPortState& s) {
  if (!s.Open) return 0;
  if (s.ComErr) return kComOverflow;
  // The chip is touched only when the ring is empty, which keeps the check cheap while data is
  // queued. ComErr is tested again afterwards because the bytes just taken may overflow a small
  // ring.
  if (s.InInIdx == s.InOutIdx) take_held_input(s);
  if (s.ComErr) return kComOverflow;
  return s.InInIdx != s.InOutIdx ? 1 : 0;
}

void service(UartPortState& s) {
  // The mask removes the FIFO-enabled bits at the top of the IIR, so 0xC4 is handled as 0x04. One
  // call handles one cause, and a value with bit 0 set means nothing is pending and falls to the
  // default.
  switch (inp(reg(s, kIir)) & 0x0F) {
    case 0x00:
      service_modem_status(s);
      break;
    case 0x02:
      service_transmit(s);
      break;
    case 0x04:
      service_receive(s, false);
      break;
    case 0x0C:
      service_receive(s, true);
      break;
    case 0x06:
      service_line_status(s);
      break;
    default:
      break;
  }
}

// --- re-enable checks --------------------------------------------------------------

void check_xon_xoff(UartPortState& s) {
  // Sends nothing itself: it enables the transmit interrupt, and service_transmit writes the XON
  // when SendXoff is set. Both use the same threshold, so the interrupt does not come before the
  // XON is due.
  cpu_flags_t f = save_flags_disable();
  if (input_free(s) > s.SizeToXon) set_ier(s, kIerSending);
  restore_flags(f);
}

// Raises RTS above SizeToXon free bytes and lowers it below SizeToXoff. Between the two, 256 to
// 512 with the default sizes, RTS keeps its state, so the line does not toggle around one level.
void check_input_buf_size(UartPortState& s) {
  int free = input_free(s);
  if (s.CurRTS == 0 && free > s.SizeToXon) {
    // The MCR is read, changed and written back; with interrupts off, CurRTS and the register
    // change together.
    cpu_flags_t f = save_flags_disable();
    s.CurRTS = 1;
    outp(reg(s, kMcr), inp(reg(s, kMcr)) | 0x02);
    restore_flags(f);
  } else if (s.CurRTS == 1 && free < s.SizeToXoff) {
    cpu_flags_t f = save_flags_disable();
    s.CurRTS = 0;
    outp(reg(s, kMcr), inp(reg(s, kMcr)) & ~0x02);
    restore_flags(f);
  }
}

// Readers call this after moving InOutIdx, since only then does the free space include what they
// took. XON/XOFF has priority over RTS control when both are configured.
void after_read(UartPortState& s) {
  if (s.bUseXonXoff) {
    if (s.SendXoff) check_xon_xoff(s);
  } else if (s.Modem && s.fRtsControlMode == 3 && s.CurRTS == 0) {
    check_input_buf_size(s);
  }
}

// --- line settings ---------------------------------------------------------------

int set_baudrate(UartPortState& s, uint32_t baud) {
  // The lower limit keeps the divisor within 16 bits: 921600 / 15 = 61440 fits, while 14 would
  // give 65828. The upper limit keeps it at 1 or more.
  if (baud < 15 || baud > 921600) return kComBadBaud;
  // For example, 9600 baud gives 96 and 115200 gives 8; the division rounds down.
  uint16_t divisor = uint16_t(921600u / baud);
  cpu_flags_t f = save_flags_disable();
  uint8_t lcr = inp(reg(s, kLcr));
  // Bit 7 of the LCR switches offsets 0 and 1 to the divisor. Interrupts must be off in between,
  // because the service routine would read and write the divisor in place of data and IER. The old
  // LCR is put back afterwards.
  outp(reg(s, kLcr), 0x83);
  outpw(uint16_t(reg(s, 0)), divisor);
  outp(reg(s, kLcr), lcr);
  restore_flags(f);
  s.Baud = baud;
  return kComOk;
}

int set_data_format(UartPortState& s, int dataBits, int parity, int stopBits) {
  if (dataBits < 5 || dataBits > 8) return kComBadDataBits;
  // Indexed by parity: 0 none, 1 even, 2 odd, 3 mark, 4 space, as LCR bits 3 to 5.
  static const uint8_t parity_bits[5] = {0x00, 0x18, 0x08, 0x28, 0x38};
  if (parity < 0 || parity > 4) return kComBadParity;
  if (stopBits != 1 && stopBits != 2) return kComBadStopBits;
  // For example, 7 data bits, even parity and 2 stop bits give 0x02 | 0x18 | 0x04 = 0x1E. Bits 6
  // and 7 come out zero, so the write also ends a break and closes the divisor latch.
  uint8_t lcr = uint8_t((dataBits - 5) | parity_bits[parity] | (stopBits == 2 ? 0x04 : 0));
  cpu_flags_t f = save_flags_disable();
  outp(reg(s, kLcr), lcr);
  restore_flags(f);
  return kComOk;
}

// The 850 and 950 accept any level, limited to 1 to 127, while a 550 knows only 1, 4, 8 and 14 and
// refuses others with kComBadTrigger. Nothing is changed on refusal.
int set_trigger_level(UartPortState& s, int level) {
  int16_t type = type_of(s);
  if (type == kUart950 || type == kUart850) {
    level = std::clamp(level, 1, 127);
    if (type == kUart950) {
      WriteIcr(s.ComBase, 5, level);
    } else {
      cpu_flags_t f = save_flags_disable();
      outp(reg(s, kFcr), 0x01);
      uint8_t lcr = inp(reg(s, kLcr));
      // 0xBF in the LCR exposes the extended registers at the usual offsets. The data and
      // interrupt registers are hidden until the LCR is restored, so interrupts remain off for the
      // whole sequence.
      outp(reg(s, kLcr), 0xBF);
      outp(reg(s, 1), inp(reg(s, 1)) | 0x30);
      outp(reg(s, 0), uint8_t(level));
      outp(reg(s, kLcr), lcr);
      restore_flags(f);
    }
  } else {
    uint8_t bits;
    switch (level) {
      case 1:
        bits = 0x00;
        break;
      case 4:
        bits = 0x40;
        break;
      case 8:
        bits = 0x80;
        break;
      case 14:
        bits = 0xC0;
        break;
      default:
        return kComBadTrigger;
    }
    // The level sits in the top two bits of the FCR. The FCR cannot be read back, so ComFcr holds
    // the copy: with 0x81 stored, level 14 gives 0xC1. Later FIFO resets start from this copy and
    // keep the level.
    s.ComFcr = uint8_t((s.ComFcr & 0x0F) | bits);
    outp(reg(s, kFcr), s.ComFcr);
  }
  TriggerLevel[s.Port - 1] = int16_t(level);
  return kComOk;
}

// --- open and close ------------------------------------------------------------------

void identify(UartPortState& s) {
  int16_t type = kUart550;
  s.TxChunk = 16;
  // A 550 with 16 bytes per transmit interrupt is assumed until one of the probes matches; the
  // larger chips take 128.
  if (Is16c850(s.ComBase)) {
    type = kUart850;
    s.TxChunk = 128;
  } else if (IsOX16c950(s.ComBase)) {
    type = kUart950;
    s.TxChunk = 128;
    WriteIcr(s.ComBase, 4, 1);
    // The result is kept because read_received passes it to _950_GetRFL each time it asks a 950
    // for its fill level.
    s.ComAcr = uint8_t(SetRs485HalfDuplexMode(s.ComBase, 1));
  }
  UartType_[s.Port - 1] = type;
}

// An earlier failed open may have left a ring behind, so it is freed first. On failure the pointer
// is null, and open_port reports kComNoMemory.
bool allocate(uint8_t*& ring, int16_t size) {
  if (ring) farfree(ring);
  ring = static_cast<uint8_t*>(farmalloc(uint32_t(size)));
  return ring != nullptr;
}

void install_line(int first_port);
void restore_line(int first_port);
// Indexed by port number minus 3, in the order of UartPort_.
void (*const service_of[6])() = {ServiceUart_3, ServiceUart_4, ServiceUart_5,
                                 ServiceUart_6, ServiceUart_7, ServiceUart_8};

int close_port(UartPortState& s);

int open_port(UartPortState& s, uint32_t baud, int dataBits, int parity, int stopBits) {
  // Closing first puts the original line settings back, so that the values saved below are not the
  // ones of the previous open.
  if (s.Open) close_port(s);
  identify(s);
  s.SavedLcr = inp(reg(s, kLcr));
  // The divisor can be read only with LCR bit 7 set, and SavedLcr must be taken before this write.
  // set_data_format closes the latch again, so it has to run before any access to the IER.
  outp(reg(s, kLcr), 0x80);
  s.SavedDivisor = inpw(uint16_t(reg(s, 0)));
  if (int r = set_baudrate(s, baud)) return r;
  if (int r = set_data_format(s, dataBits, parity, stopBits)) return r;
  s.ComErr = 0;
  if (!allocate(s.InData, s.InBufSize) || !allocate(s.OutData, s.OutBufSize)) return kComNoMemory;
  s.InInIdx = s.InOutIdx = s.OutInIdx = s.OutOutIdx = 0;

  cpu_flags_t f = save_flags_disable();
  s.ComFcr = 0x81;
  // The two extra bits clear the receive and transmit FIFOs. They act once and are not kept in
  // ComFcr, since later writes of the copy would discard data.
  outp(reg(s, kFcr), s.ComFcr | 0x06);
  // type_of is valid only after identify. On an 850 or 950, a level of 64 means far fewer
  // interrupts than the 8 of a 550.
  set_trigger_level(s, type_of(s) == kUart550 ? 8 : 64);
  // Raises DTR, RTS and OUT2. CurRTS and CurCTS are then set to match, because the flow-control
  // code decides from them and not from the registers.
  outp(reg(s, kMcr), 0x0B);
  s.CurRTS = 1;
  s.CurCTS = inp(reg(s, kMsr)) & 0x10;
  s.fRtsControlMode = s.fCtsControlMode = 0;
  s.bUseXonXoff = 0;
  // The chip raises no interrupt until its handler is in place below.
  set_ier(s, 0);

  UartPortState& partner = partner_of(s);
  // A non-null DoUart marks a port as using the shared interrupt. The first port of a pair
  // installs the handler and silences the unopened partner, and the second finds it installed and
  // skips this.
  if (!s.DoUart && !partner.DoUart) {
    outp(reg(partner, kIer), 0);
    if (type_of(s) == kUart850) outp(reg(partner, kMcr), 0x0B);
    // The lower port number names the line, so 6 opened alone still installs the one for 3.
    install_line(std::min(s.Port, partner.Port));
  }
  if (!s.DoUart) s.DoUart = service_of[s.Port - 3];
  // Comes after the rings, the indexes and DoUart are ready, since the service routine needs all
  // of them from the first interrupt on.
  set_ier(s, kIerIdle);
  s.Open = true;
  restore_flags(f);
  return kComOk;
}

void free_rings(UartPortState& s) {
  farfree(s.InData);
  farfree(s.OutData);
  s.InData = s.OutData = nullptr;
}

// A port that is not open only frees a ring that a failed open left.
int close_port(UartPortState& s) {
  if (!s.Open) {
    free_rings(s);
    return kComOk;
  }
  cpu_flags_t f = save_flags_disable();
  UartPortState& partner = partner_of(s);
  // The partner may still be receiving, so the line is given back only when the other port of the
  // pair is closed too.
  if (!partner.DoUart) restore_line(std::min(s.Port, partner.Port));
  s.DoUart = nullptr;
  outp(reg(s, kLcr), 0x80);
  outpw(uint16_t(reg(s, 0)), s.SavedDivisor);
  // The mask keeps bit 7 clear whatever was saved. With the latch open, the IER write below would
  // change the restored divisor and leave the interrupts enabled.
  outp(reg(s, kLcr), s.SavedLcr & 0x7F);
  set_ier(s, 0);
  // The rings go only after the chip's interrupts are off, because the service routine writes into
  // them.
  free_rings(s);
  s.Open = false;
  restore_flags(f);
  return kComOk;
}

void install_line(int first_port) {
  if (first_port == 3) __InstallUartIsr_3();
  if (first_port == 4) __InstallUartIsr_4();
  if (first_port == 5) __InstallUartIsr_5();
}

void restore_line(int first_port) {
  if (first_port == 3) __RestoreUartIsr_3();
  if (first_port == 4) __RestoreUartIsr_4();
  if (first_port == 5) __RestoreUartIsr_5();
}

int set_buffer_size(UartPortState& s, int inSize, int outSize) {
  // A ring needs at least 2 slots, since one always stays empty, and the indexes are 16-bit
  // signed, hence 0x7FFF.
  if (inSize < 2 || outSize < 2 || inSize > 0x7FFF || outSize > 0x7FFF) return kComBadPort;
  s.InBufSize = int16_t(inSize);
  s.OutBufSize = int16_t(outSize);
  // Peers are stopped below a quarter of free space and released above a half. An input size of
  // 1024 gives 256 and 512.
  s.SizeToXoff = int16_t(inSize / 4);
  s.SizeToXon = int16_t(inSize / 2);
  return kComOk;
}

// --- data ------------------------------------------------------------------------------

int to_com(UartPortState& s, int byte) {
  if (!s.Open) return kComBadPort;
  uint32_t start = GetTimeTicks();
  for (;;) {
    // The index the ring would have after the store; if it equals OutOutIdx, the ring is full and
    // the loop waits for service_transmit to free a slot.
    int16_t next = int16_t(s.OutInIdx + 1 == s.OutBufSize ? 0 : s.OutInIdx + 1);
    if (next != s.OutOutIdx) {
      s.OutData[s.OutInIdx] = uint8_t(byte);
      s.OutInIdx = next;
      // The byte is stored before the index moves and the interrupt is enabled, so the service
      // routine never sends a stale slot. While the peer has sent XOFF the byte just waits in the
      // ring.
      if (!(s.bUseXonXoff && s.ReceiveXoff)) set_ier(s, kIerSending);
      return kComOk;
    }
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps. One attempt
    // is made even with a timeout of 0.
    if (GetTimeTicks() - start > s.ComTimeout) return kComTimeout;
  }
}

int to_com_bufn(UartPortState& s, const char* buf, int n) {
  if (!s.Open) return kComBadPort;
  if (!buf || n <= 0) return 0;
  auto src = reinterpret_cast<const uint8_t*>(buf);
  // Whatever fits is queued in one copy; only the remainder takes the slower path that waits for
  // room.
  int m = ring_put(s.OutData, s.OutInIdx, s.OutOutIdx, s.OutBufSize, src, n);
  if (m > 0) {
    cpu_flags_t f = save_flags_disable();
    set_ier(s, kIerSending);
    restore_flags(f);
  }
  // Each remaining byte gets the full ComTimeout, so the total wait can exceed it. The loop stops
  // at the first failure, and the result is the count queued, which the caller uses to resume.
  for (; m < n; ++m)
    if (to_com(s, src[m]) != kComOk) break;
  return m;
}

// Looks only at the ring. Bytes still held in the receiver are fetched by is_com, so a polling
// caller asks that first.
int read_com(UartPortState& s) {
  if (!s.Open || s.InInIdx == s.InOutIdx) return kComNoData;
  uint8_t b = s.InData[s.InOutIdx];
  s.InOutIdx = int16_t(s.InOutIdx + 1 == s.InBufSize ? 0 : s.InOutIdx + 1);
  // A successful read acknowledges an overflow, so is_com reports it at most until the next byte
  // is taken.
  s.ComErr = 0;
  after_read(s);
  return b;
}

int read_comn(UartPortState& s, char* buf, int max) {
  if (!s.Open || !buf || max <= 0 || s.InInIdx == s.InOutIdx) return 0;
  // Working on copies gives one consistent view. Bytes that arrive during the copy stay for the
  // next call, and the slots are released only when InOutIdx is written back.
  int16_t in = s.InInIdx, out = s.InOutIdx;
  // With size 1024, out = 1000, in = 10 and max = 100, the first piece is 24 bytes and the second
  // 10; InOutIdx ends at 10, and 34 is returned.
  int first = std::min(in > out ? in - out : s.InBufSize - out, max);
  std::memcpy(buf, s.InData + out, size_t(first));
  int total = first;
  out = int16_t(out + first);
  if (out >= s.InBufSize) {
    out = 0;
    if (in != 0) {
      int second = std::min(max - first, int(in));
      std::memcpy(buf + first, s.InData, size_t(second));
      out = int16_t(second);
      total += second;
    }
  }
  s.InOutIdx = out;
  after_read(s);
  s.ComErr = 0;
  return total;
}

int clear_com(UartPortState& s) {
  if (!s.Open) return kComBadPort;
  cpu_flags_t f = save_flags_disable();
  s.ComErr = 0;
  s.InInIdx = s.InOutIdx = 0;
  // Clears the receive FIFO as well, or bytes from before the call would still come in afterwards.
  outp(reg(s, kFcr), s.ComFcr | 0x02);
  restore_flags(f);
  // The ring is empty now, so a peer halted by XOFF or a lowered RTS can be released; without this
  // it would wait for a read that finds nothing.
  after_read(s);
  return kComOk;
}

void clear_tx_buffer(UartPortState& s) {
  if (!s.Open) return;
  cpu_flags_t f = save_flags_disable();
  // The transmit interrupt may stay enabled; when it fires, service_transmit finds the ring empty
  // and turns it off.
  s.OutInIdx = s.OutOutIdx = 0;
  outp(reg(s, kFcr), s.ComFcr | 0x04);
  restore_flags(f);
}

int tx_free(UartPortState& s) {
  if (!s.Open) return kComBadPort;
  // The service routine moves OutOutIdx, so interrupts are off while the two indexes are compared.
  cpu_flags_t f = save_flags_disable();
  int v = output_free(s);
  restore_flags(f);
  return v;
}

// Waits for the output ring to drain, bounded by the queued bytes' character
// time plus one second, then for the transmitter to empty.
int wait_transmit_over(UartPortState& s) {
  if (!s.Open) return kComBadPort;
  int queued = s.OutBufSize - 1 - output_free(s);
  uint8_t lcr = inp(reg(s, kLcr));
  // Adds the start bit, 5 to 8 data bits, parity and stop bits. For 8 data bits, no parity and 1
  // stop bit that is 10, so 1023 queued bytes at 9600 baud allow 1065 + 1000 = 2065 ticks.
  uint32_t bits = 1 + 5 + (lcr & 3) + ((lcr & 0x08) ? 1 : 0) + ((lcr & 0x04) ? 2 : 1);
  uint32_t bound = uint32_t(uint64_t(queued) * bits * 1000 / std::max<uint32_t>(s.Baud, 1)) + 1000;
  uint32_t start = GetTimeTicks();
  while (!output_empty(s))
    if (GetTimeTicks() - start > bound) return kComTimeout;
  // An empty ring does not mean the bytes are on the line. LSR bit 0x40 is set only when both the
  // transmit FIFO and the shift register are empty.
  for (int polls = 0; polls < 32761; ++polls)
    if (inp(reg(s, kLsr)) & 0x40) return kComOk;
  return kComTimeout;
}

// --- modem lines and flow-control modes (COM3 to COM5) -----------------------------

void update_efr(UartPortState& s, uint8_t set, uint8_t clear) {
  // The register at offset 2 is reachable only while the LCR holds 0xBF. Callers keep interrupts
  // off, because the service routine expects the normal registers.
  uint8_t lcr = inp(reg(s, kLcr));
  outp(reg(s, kLcr), 0xBF);
  outp(reg(s, 2), uint8_t((inp(reg(s, 2)) | set) & ~clear));
  outp(reg(s, kLcr), lcr);
}

void update_mcr(UartPortState& s, uint8_t set, uint8_t clear) {
  // Only the named bits change, so OUT2 from opening survives. A bit given in both masks ends up
  // cleared.
  outp(reg(s, kMcr), uint8_t((inp(reg(s, kMcr)) | set) & ~clear));
}

// Modes 1 and 3 make service_transmit watch CTS in software, while mode 2 hands flow control to
// the chip. open_port returns the mode to 0.
void set_cts_mode(UartPortState& s, int mode) {
  if (!s.Open || mode < 0 || mode > 3) return;
  s.fCtsControlMode = int16_t(mode);
  bool is850 = type_of(s) == kUart850;
  cpu_flags_t f = save_flags_disable();
  // Outside the 850, the single MCR bit 0x20 covers both directions, so the RTS mode is moved to 2
  // along with this one.
  if (mode == 2) {
    s.fRtsControlMode = 2;
    if (is850)
      update_efr(s, 0x80, 0);
    else
      update_mcr(s, 0x22, 0);
  } else {
    if (is850)
      update_efr(s, 0, 0x80);
    else
      update_mcr(s, 0, 0x20);
    // The other direction cannot stay automatic once this one leaves mode 2, so it takes the same
    // new mode; a different RTS mode chosen earlier is kept.
    if (s.fRtsControlMode == 2) s.fRtsControlMode = int16_t(mode);
  }
  restore_flags(f);
}

// Mirrors set_cts_mode for the other direction. Mode 3 lets the input ring's free space drive RTS
// through check_input_buf_size.
void set_rts_mode(UartPortState& s, int mode) {
  if (!s.Open || mode < 0 || mode > 3) return;
  s.fRtsControlMode = int16_t(mode);
  bool is850 = type_of(s) == kUart850;
  cpu_flags_t f = save_flags_disable();
  if (mode == 2) {
    s.fCtsControlMode = 2;
    if (is850) update_efr(s, 0x40, 0);
    update_mcr(s, 0x22, 0);
  } else {
    if (is850)
      update_efr(s, 0, 0x40);
    else
      update_mcr(s, 0, 0x20);
    if (s.fCtsControlMode == 2) s.fCtsControlMode = int16_t(mode);
    // If RTS was left low, it is raised now when half the ring is free, since an idle peer would
    // cause no event to do it. With less room, after_read raises it later.
    if (mode == 3 && s.CurRTS == 0 && input_free(s) >= s.InBufSize / 2) {
      s.CurRTS = 1;
      update_mcr(s, 0x02, 0);
    }
  }
  restore_flags(f);
}

// Mode 2 is refused. The mode is stored for a closed port too, and open_port does not reset it,
// but the line itself is touched only when the port is open.
void set_dtr_mode(UartPortState& s, int mode) {
  if (mode != 0 && mode != 1 && mode != 3) return;
  s.fDtrControlMode = int16_t(mode);
  if (mode == 3 && s.Open && s.CurDTR == 0 && input_free(s) >= s.InBufSize / 2) {
    s.CurDTR = 1;
    update_mcr(s, 0x01, 0);
  }
}

}  // namespace

// --- per-port functions ------------------------------------------------------------------

#define UART_REF_DEF(name, N, I) decltype(UartPortState::name)& name##_##N = UartPort_[I].name;

#define UART_DEFINE_COMMON(N, I)                                                                                \
  UART_REF_DEF(ComBase, N, I)                                                                                   \
  UART_REF_DEF(InData, N, I)                                                                                    \
  UART_REF_DEF(OutData, N, I)                                                                                   \
  UART_REF_DEF(InBufSize, N, I)                                                                                 \
  UART_REF_DEF(OutBufSize, N, I)                                                                                \
  UART_REF_DEF(InInIdx, N, I)                                                                                   \
  UART_REF_DEF(InOutIdx, N, I)                                                                                  \
  UART_REF_DEF(OutInIdx, N, I)                                                                                  \
  UART_REF_DEF(OutOutIdx, N, I)                                                                                 \
  UART_REF_DEF(ComErr, N, I)                                                                                    \
  UART_REF_DEF(lLostDataNo, N, I)                                                                               \
  UART_REF_DEF(SizeToXoff, N, I)                                                                                \
  UART_REF_DEF(SizeToXon, N, I)                                                                                 \
  UART_REF_DEF(bUseXonXoff, N, I)                                                                               \
  UART_REF_DEF(ReceiveXoff, N, I)                                                                               \
  UART_REF_DEF(NeedXoff, N, I)                                                                                  \
  UART_REF_DEF(SendXoff, N, I)                                                                                  \
  UART_REF_DEF(ComFcr, N, I)                                                                                    \
  UART_REF_DEF(TxChunk, N, I)                                                                                   \
  UART_REF_DEF(ComAcr, N, I)                                                                                    \
  UART_REF_DEF(ComTimeout, N, I)                                                                                \
  UART_REF_DEF(UartTimeout, N, I)                                                                               \
  UART_REF_DEF(DoInputData, N, I)                                                                               \
  UART_REF_DEF(bGetBreak, N, I)                                                                                 \
  UART_REF_DEF(CurMsr, N, I)                                                                                    \
  UART_REF_DEF(bMsrChanged, N, I)                                                                               \
  UART_REF_DEF(SavedLcr, N, I)                                                                                  \
  UART_REF_DEF(SavedDivisor, N, I)                                                                              \
  UART_REF_DEF(DoUart, N, I)                                                                                    \
  int PutInBuf_##N(int byte) {                                                                                  \
    UartPortState& s = UartPort_[I];                                                                            \
    int16_t next = int16_t(s.InInIdx + 1 == s.InBufSize ? 0 : s.InInIdx + 1);                                   \
    if (next == s.InOutIdx) {                                                                                   \
      s.lLostDataNo += 1;                                                                                       \
      s.ComErr = 1;                                                                                             \
      return 1;                                                                                                 \
    }                                                                                                           \
    s.InData[s.InInIdx] = uint8_t(byte);                                                                        \
    s.InInIdx = next;                                                                                           \
    return 0;                                                                                                   \
  }                                                                                                             \
  int SetComPortBufferSize_##N(int in, int out) { return set_buffer_size(UartPort_[I], in, out); }              \
  int InstallCom_##N(uint32_t b, int d, int p, int s) { return open_port(UartPort_[I], b, d, p, s); }           \
  int RestoreCom_##N() { return close_port(UartPort_[I]); }                                                     \
  int SetBaudrate_##N(uint32_t b) { return UartPort_[I].Open ? set_baudrate(UartPort_[I], b) : kComBadPort; }   \
  int SetDataFormat_##N(int d, int p, int s) {                                                                  \
    return UartPort_[I].Open ? set_data_format(UartPort_[I], d, p, s) : kComBadPort;                            \
  }                                                                                                             \
  int SetComFifoTriggerLevel_##N(int level) {                                                                   \
    return UartPort_[I].Open ? set_trigger_level(UartPort_[I], level) : kComBadPort;                            \
  }                                                                                                             \
  int GetComFifoTriggerLevel_##N() { return TriggerLevel[N - 1]; }                                              \
  void SendBreak_##N(int ms) {                                                                                  \
    if (!UartPort_[I].Open) return;                                                                             \
    uint8_t lcr = inp(ComBase_##N + 3);                                                                         \
    outp(ComBase_##N + 3, lcr | 0x40);                                                                          \
    DelayMs(unsigned(std::max(ms, 0)));                                                                         \
    outp(ComBase_##N + 3, lcr);                                                                                 \
  }                                                                                                             \
  void SetBreakMode_##N(int on) {                                                                               \
    if (!UartPort_[I].Open) return;                                                                             \
    uint8_t lcr = inp(ComBase_##N + 3);                                                                         \
    outp(ComBase_##N + 3, on ? (lcr | 0x40) : (lcr & 0xBF));                                                    \
  }                                                                                                             \
  int IsDetectBreak_##N() {                                                                                     \
    if (!UartPort_[I].bGetBreak) return 0;                                                                      \
    UartPort_[I].bGetBreak = 0;                                                                                 \
    return 1;                                                                                                   \
  }                                                                                                             \
  int ToCom_##N(int byte) { return to_com(UartPort_[I], byte); }                                                \
  int ToComBufn_##N(const char* buf, int n) { return to_com_bufn(UartPort_[I], buf, n); }                       \
  int ReadCom_##N() { return read_com(UartPort_[I]); }                                                          \
  int ReadComn_##N(char* buf, int max) { return read_comn(UartPort_[I], buf, max); }                            \
  int IsCom_##N() { return is_com(UartPort_[I]); }                                                              \
  int ClearCom_##N() { return clear_com(UartPort_[I]); }                                                        \
  void ClearTxBuffer_##N() { clear_tx_buffer(UartPort_[I]); }                                                   \
  int GetInputBufFreeSize_##N() { return UartPort_[I].Open ? input_free(UartPort_[I]) : kComBadPort; }          \
  int GetTxBufferFreeSize_##N() { return tx_free(UartPort_[I]); }                                               \
  int IsComOutBufEmpty_##N() { return UartPort_[I].Open ? (output_empty(UartPort_[I]) ? 1 : 0) : kComBadPort; } \
  int IsTxBufEmpty_##N() { return UartPort_[I].Open ? (inp(ComBase_##N + 5) & 0x40) : kComBadPort; }            \
  int WaitTransmitOver_##N() { return wait_transmit_over(UartPort_[I]); }                                       \
  void SetComTimeout_##N(int ms) { UartPort_[I].ComTimeout = uint16_t(ms); }                                    \
  void SetXonXoffControlMode_##N(int on) {                                                                      \
    UartPortState& s = UartPort_[I];                                                                            \
    s.bUseXonXoff = on ? 1 : 0;                                                                                 \
    if (on) s.ReceiveXoff = s.NeedXoff = s.SendXoff = 0;                                                        \
  }                                                                                                             \
  void InstallComInputData_##N(ComInputHook hook) { UartPort_[I].DoInputData = hook ? hook : PutInBuf_##N; }    \
  void CheckXonXoff_##N() {                                                                                     \
    if (UartPort_[I].Open) check_xon_xoff(UartPort_[I]);                                                        \
  }                                                                                                             \
  int GetMSR_##N() { return UartPort_[I].Open ? inp(ComBase_##N + 6) : kComBadPort; }                           \
  int GetCurMsr_##N() { return UartPort_[I].CurMsr; }                                                           \
  int GetMsrChanged_##N() { return UartPort_[I].bMsrChanged; }                                                  \
  int ClrMsrChanged_##N() {                                                                                     \
    UartPort_[I].bMsrChanged = 0;                                                                               \
    return 0;                                                                                                   \
  }                                                                                                             \
  void ServiceUart_##N() { service(UartPort_[I]); }

// SetRtsActive and SetRtsInactive also record CurRTS, because check_input_buf_size decides from
// it. SetMCR sets both low bits from its argument: 1 sets bit 0 and clears bit 1, leaving the
// others alone, while SetMCR_Bit and ClearMCR_Bit change only the bits passed.
#define UART_DEFINE_MODEM(N, I)                                                                                \
  UART_REF_DEF(fCtsControlMode, N, I)                                                                          \
  UART_REF_DEF(fRtsControlMode, N, I)                                                                          \
  UART_REF_DEF(CurCTS, N, I)                                                                                   \
  UART_REF_DEF(CurRTS, N, I)                                                                                   \
  UART_REF_DEF(fDtrControlMode, N, I)                                                                          \
  UART_REF_DEF(fDsrControlMode, N, I)                                                                          \
  UART_REF_DEF(CurDTR, N, I)                                                                                   \
  void SetRtsActive_##N() {                                                                                    \
    if (!UartPort_[I].Open) return;                                                                            \
    update_mcr(UartPort_[I], 0x02, 0);                                                                         \
    UartPort_[I].CurRTS = 1;                                                                                   \
  }                                                                                                            \
  void SetRtsInactive_##N() {                                                                                  \
    if (!UartPort_[I].Open) return;                                                                            \
    update_mcr(UartPort_[I], 0, 0x02);                                                                         \
    UartPort_[I].CurRTS = 0;                                                                                   \
  }                                                                                                            \
  int GetCtsStatus_##N() { return UartPort_[I].Open ? (inp(ComBase_##N + 6) & 0x10) : kComBadPort; }           \
  void SetDtrActive_##N() {                                                                                    \
    if (UartPort_[I].Open) update_mcr(UartPort_[I], 0x01, 0);                                                  \
  }                                                                                                            \
  void SetDtrInactive_##N() {                                                                                  \
    if (UartPort_[I].Open) update_mcr(UartPort_[I], 0, 0x01);                                                  \
  }                                                                                                            \
  int GetDsrStatus_##N() { return UartPort_[I].Open ? ((inp(ComBase_##N + 6) & 0x20) ? 1 : 0) : kComBadPort; } \
  void SetCtsControlMode_##N(int mode) { set_cts_mode(UartPort_[I], mode); }                                   \
  void SetRtsControlMode_##N(int mode) { set_rts_mode(UartPort_[I], mode); }                                   \
  int GetCtsControlMode_##N() { return UartPort_[I].fCtsControlMode; }                                         \
  int GetRtsControlMode_##N() { return UartPort_[I].fRtsControlMode; }                                         \
  void SetDtrControlMode_##N(int mode) { set_dtr_mode(UartPort_[I], mode); }                                   \
  int GetDtrControlMode_##N() { return UartPort_[I].fDtrControlMode; }                                         \
  void SetDsrControlMode_##N(int mode) {                                                                       \
    if (mode == 0 || mode == 1 || mode == 3) UartPort_[I].fDsrControlMode = int16_t(mode);                     \
  }                                                                                                            \
  int GetDsrControlMode_##N() { return UartPort_[I].fDsrControlMode; }                                         \
  int SetMCR_##N(int bits) {                                                                                   \
    if (!UartPort_[I].Open) return kComBadPort;                                                                \
    update_mcr(UartPort_[I], uint8_t(bits & 3), uint8_t(~bits & 3));                                           \
    return 0;                                                                                                  \
  }                                                                                                            \
  void SetMCR_Bit_##N(int bits) {                                                                              \
    if (UartPort_[I].Open) update_mcr(UartPort_[I], uint8_t(bits), 0);                                         \
  }                                                                                                            \
  void ClearMCR_Bit_##N(int bits) {                                                                            \
    if (UartPort_[I].Open) update_mcr(UartPort_[I], 0, uint8_t(bits));                                         \
  }                                                                                                            \
  void CheckInputBufSize_##N() {                                                                               \
    if (UartPort_[I].Open) check_input_buf_size(UartPort_[I]);                                                 \
  }

// The second argument must be the port number minus 3, matching service_of and partner_of; a wrong
// index would make a port's functions work on another port's state. The modem set is defined only
// for the ports marked as modem ports in UartPort_.
UART_DEFINE_COMMON(3, 0)
UART_DEFINE_COMMON(4, 1)
UART_DEFINE_COMMON(5, 2)
UART_DEFINE_COMMON(6, 3)
UART_DEFINE_COMMON(7, 4)
UART_DEFINE_COMMON(8, 5)
UART_DEFINE_MODEM(3, 0)
UART_DEFINE_MODEM(4, 1)
UART_DEFINE_MODEM(5, 2)
