/*
 * Answers GET and POST requests with a setup page and stores the settings that came along.
 * TalmHttp adds received bytes to the socket's entry in http, and DoHttp has Examine decide after
 * each piece whether the request is whole. HttpDoFirstLine and AppendPieces then cut the text in
 * place, so Argv points into the entry's data. SetupCgi applies those pieces to the EEPROM and
 * ComData, prints the page from the result and hands the socket to Linger. Argc, Argv, the
 * selected port and the notes are shared by the sockets, so a complete request is carried through
 * in one call.
 */
#include "manage/http.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/console.h"
#include "board/eeprom.h"
#include "board/lib.h"
#include "net/hosttable.h"
#include "server/comport.h"
#include "server/config_needs_placeholder.h"
#include "server/socktab.h"
#include "server/tcpprint.h"
#include "settings/eepsettings.h"

HttpRequestState http[kMaxSocketCount];
const uint32_t HttpBaudList[9] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 600};

namespace {

constexpr const char* kParityName[5] = {"None", "Even", "Odd", "Mark", "Space"};
// The form's lists besides the baud rates.
constexpr uint32_t kDataBitsList[2] = {7, 8};
// The parity number is also the index into the names and the letters, so 1 is Even and E; the
// three tables must keep the same order.
constexpr uint32_t kParityList[5] = {0, 1, 2, 3, 4};
constexpr uint32_t kStopBitsList[2] = {1, 2};
constexpr char kParityLetter[] = "NEOMS";
constexpr int kMethodGet = 1, kMethodPost = 2;
constexpr int kStateComplete = 3, kStateClosing = 4;

// What one request changed or refused, for the page.
int selected_port;
bool selected_changed;
char refused[256];
char not_stored[256];  // what the EEPROM did not take

void ClearState(int s) {
  HttpRequestState& r = http[s];
  r.segments = 0;
  r.state = 0;
  r.consumed = r.received = 0;
  r.method = 0;
  r.path = nullptr;
  r.closing_since = 0;
  r.data[0] = 0;
}

// Reads the rest of what the client sent: a page is closed only after the
// client has stopped sending, so that no reset overtakes the page.
void Linger(int s) {
  // Ends only the sending direction: the client sees the end of the page while its remaining bytes
  // can still be read.
  shutdown(s, 1);
  http[s].state = kStateClosing;
  http[s].closing_since = GetTimeTicks();
}

// Runs on calls of TalmHttp, so a lingering socket is closed by the first call after its time is
// up. The unsigned difference stays right when the tick counter wraps: since 0xFFFFFF00 and now
// 0x700 gives 0x800, or 2048, which is past 2000.
void CloseLingering(uint32_t now) {
  for (int s = 0; s < kMaxSocketCount; ++s) {
    if (http[s].state != kStateClosing || SocketType[s] != 2) continue;
    if (now - http[s].closing_since < kHttpLingerMs) continue;
    http[s].state = 0;
    RaskDisConnect(s);
  }
}

// The bytes are thrown away. When the client has closed too, or recv fails, the socket is released
// without waiting for the linger time.
void Drain(int s) {
  static char sink[kHttpBufSize];
  int n = recv(s, sink, kHttpBufSize - 1, 0);
  if (n <= 0) {
    http[s].state = 0;
    RaskDisConnect(s);
  }
}

// --- completion ------------------------------------------------------------------

const char* FindText(const char* from, const char* end, const char* text) {
  size_t n = std::strlen(text);
  for (const char* p = from; p + n <= end; ++p)
    if (std::memcmp(p, text, n) == 0) return p;
  return nullptr;
}

// The Content-Length header's value, or -1 without one.
long ContentLength(const char* headers, const char* end) {
  // The leading CR LF ties the match to the start of a header line, so the search has to begin at
  // the request line's CR LF and not after it.
  static const char kName[] = "\r\ncontent-length:";
  size_t n = sizeof kName - 1;
  for (const char* p = headers; p + n <= end; ++p) {
    if (strncasecmp(p, kName, n) != 0) continue;
    return std::strtol(p + n, nullptr, 10);
  }
  return -1;
}

// Whether a request line has query parameters, judged on a copy.
bool LineHasParameters(int s, const char* line, size_t len) {
  // HttpDoFirstLine writes NULs into its text and sets the entry's method and path. The copy keeps
  // the received bytes whole for the next Examine, and both fields are put back so that path does
  // not point into this buffer. Argc and Argv stay overwritten until DoHttp parses the real line.
  static char copy[kHttpRequestMax + 1];
  std::memcpy(copy, line, len);
  copy[len] = 0;
  uint16_t method = http[s].method;
  char* path = http[s].path;
  HttpDoFirstLine(s, copy);
  bool has = Argc > 1;
  http[s].method = method;
  http[s].path = path;
  return has;
}

struct Layout {
  bool complete;
  size_t line_end;    // the request line's CR
  size_t body_start;  // 0 while the headers have not ended
  size_t body_end;
};

// Starts over on the whole data at every call and changes none of it, so it can be repeated as
// pieces arrive. A GET without parameters needs only its first line, a POST its headers and body,
// and other requests their headers.
Layout Examine(int s) {
  HttpRequestState& r = http[s];
  const char* d = r.data;
  const char* end = d + r.received;
  Layout l{false, 0, 0, 0};
  const char* crlf = FindText(d, end, "\r\n");
  if (!crlf) return l;
  l.line_end = size_t(crlf - d);
  bool get = std::strncmp(d, "GET", 3) == 0;
  bool post = std::strncmp(d, "POST", 4) == 0;
  if (get && !post && !LineHasParameters(s, d, l.line_end)) {
    l.complete = true;
    return l;
  }
  const char* blank = FindText(crlf, end, "\r\n\r\n");
  if (!blank) return l;
  l.body_start = size_t(blank + 4 - d);
  l.body_end = r.received;
  if (!post) {
    l.complete = true;
    return l;
  }
  long length = ContentLength(crlf, blank + 2);
  size_t have = r.received - l.body_start;
  if (length >= 0) {
    size_t want = size_t(length);
    // Limits the body to what data can hold, else a large length would never be reached. With the
    // body at 300 and a length of 5000, want becomes 3796 and the request is complete at 4096
    // bytes.
    if (l.body_start + want > size_t(kHttpRequestMax)) want = size_t(kHttpRequestMax) - l.body_start;
    l.complete = have >= want;
    l.body_end = l.body_start + want;
  } else {
    // Without a length there is no telling how much will follow, so the first body bytes complete
    // the request.
    l.complete = have > 0;
  }
  return l;
}

// Appends the pieces of an "&"-separated text to the parameters, as many
// as the argument table holds.
void AppendPieces(char* text) {
  // Cuts the text in place and skips empty pieces: COM=2&&baud=9600 gives COM=2 and baud=9600. The
  // text has to outlive the entries in Argv.
  char* p = text;
  while (p && Argc < kMaxArgs) {
    char* amp = std::strchr(p, '&');
    if (amp) *amp = 0;
    if (*p) Argv[Argc++] = p;
    p = amp ? amp + 1 : nullptr;
  }
}

// --- applying the parameters ----------------------------------------------------

void Note(char (&list)[256], const char* param) {
  size_t used = std::strlen(list);
  // An entry takes at most a blank, 32 characters and the NUL, so with 40 bytes free none is cut
  // by the end of the list; later names are left out.
  if (used + 40 >= sizeof list) return;
  std::snprintf(list + used, sizeof list - used, "%s%.32s", used ? " " : "", param);
}

void NoteRefused(const char* param) { Note(refused, param); }

bool ReadsAsAddress(const char* text, uint8_t* out) {
  int v[4];
  char tail;
  if (std::sscanf(text, "%d.%d.%d.%d%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (v[i] < 0 || v[i] > 255) return false;
    out[i] = uint8_t(v[i]);
  }
  return true;
}

ComSetting DefaultCom() {
  ComSetting c{9600, 8, 0, 1, 0};
  const auto* b = reinterpret_cast<const uint8_t*>(&c);
  // The same sum as CheckOf: 9600 is 0x2580, so 0x80 + 0x25 + 8 + 0 + 1 gives 174.
  for (int i = 0; i < 7; ++i) c.check = uint8_t(c.check + b[i]);
  return c;
}

uint8_t CheckOf(const ComSetting& c) {
  const auto* b = reinterpret_cast<const uint8_t*>(&c);
  uint8_t sum = 0;
  for (int i = 0; i < 7; ++i) sum = uint8_t(sum + b[i]);
  return sum;
}

// The stored record of a port into ComData; false when its check byte failed.
bool LoadStoredCom(int port) {
  ComSetting rec{};
  // A failed read counts like a wrong check byte. In both cases ComData gets the default, and the
  // caller decides whether to store it.
  bool ok = EE_MultiRead(kEeBlockServer, kEepComData + kEepComStride * (port - 1), int(sizeof rec), &rec) == 0 &&
            rec.check == CheckOf(rec);
  ComData[port - 1] = ok ? rec : DefaultCom();
  return ok;
}

void StoreCom(int port) {
  ComSetting& c = ComData[port - 1];
  // The check byte must be renewed before the write, or the next LoadStoredCom would discard the
  // record. If the write fails, ComData keeps the new setting and the page names the port.
  c.check = CheckOf(c);
  if (TalmSaveToEep(kEepComData + kEepComStride * (port - 1), int(sizeof c), &c) == 0) return;
  char name[16];
  std::snprintf(name, sizeof name, "COM%d", port);
  Note(not_stored, name);
}

template <size_t N>
bool InList(long v, const uint32_t (&list)[N]) {
  for (uint32_t item : list)
    if (long(item) == v) return true;
  return false;
}

// A serial parameter: the value must be one of the form's own list, or the
// port's setting as it is (the page offers a setting outside the list as its
// selected option, so a form sent back unchanged changes nothing).
template <size_t N>
void SetSerial(const char* param, const char* value, const uint32_t (&list)[N], uint8_t* field8, uint32_t* field32) {
  // Serial values belong to the COM parameter before them; without a selected port they are
  // ignored, and the field pointers are null.
  if (!selected_port) return;
  char* end = nullptr;
  long v = std::strtol(value, &end, 10);
  // With 14400 stored, which is not in the baud list, a returned 14400 passes as unchanged while
  // 14401 is noted as refused.
  bool unchanged = (field32 && long(*field32) == v) || (field8 && long(*field8) == v);
  if (end == value || *end || !(InList(v, list) || unchanged)) {
    NoteRefused(param);
    return;
  }
  if (field32 && *field32 != uint32_t(v)) {
    *field32 = uint32_t(v);
    selected_changed = true;
  }
  if (field8 && *field8 != uint8_t(v)) {
    *field8 = uint8_t(v);
    selected_changed = true;
  }
}

void SetAddress(const char* param, const char* value, uint8_t* stored, int (*set)(const void*)) {
  uint8_t a[4];
  if (!ReadsAsAddress(value, a)) {
    if (*value) NoteRefused(param);
    return;
  }
  // CheckAndUpdate lets only a different address through to the EEPROM. The caller's copy is
  // already new when set fails, so the page shows the new value together with the note.
  if (CheckAndUpdate(value, stored) && set(stored) != 0) Note(not_stored, param);
}

void SelectPort(const char* param, const char* value) {
  char* end = nullptr;
  long port = std::strtol(value, &end, 10);
  if (end == value || *end || port < 1 || port > port_no) {
    NoteRefused(param);
    return;
  }
  // The stored record is loaded first, so the serial values that follow are compared with the
  // EEPROM's. A request changes one port: a later COM parameter starts afresh, and SetupCgi
  // reloads the port selected before.
  selected_port = int(port);
  selected_changed = false;
  LoadStoredCom(selected_port);
}

bool Named(const char* param, const char* name) { return std::strncmp(param, name, std::strlen(name)) == 0; }

void ApplyParameter(char* param, uint8_t* ip, uint8_t* mask, uint8_t* gateway) {
  // Steps over the name and the one character after it: baud=9600 gives 9600. A name without
  // anything behind it gives an empty string, so nothing past the NUL is read.
  auto value = [param](const char* name) {
    size_t n = std::strlen(name);
    return param[n] ? param + n + 1 : param + n;
  };
  ComSetting* c = selected_port ? &ComData[selected_port - 1] : nullptr;
  if (Named(param, "IP")) {
    SetAddress(param, value("IP"), ip, SetIp);
  } else if (Named(param, "MASK")) {
    SetAddress(param, value("MASK"), mask, SetMask);
  } else if (Named(param, "GATEWAY")) {
    SetAddress(param, value("GATEWAY"), gateway, SetGateway);
  } else if (Named(param, "COM")) {
    SelectPort(param, value("COM"));
  } else if (Named(param, "baud")) {
    SetSerial(param, value("baud"), HttpBaudList, nullptr, c ? &c->baud : nullptr);
  } else if (Named(param, "data")) {
    SetSerial(param, value("data"), kDataBitsList, c ? &c->data_bits : nullptr, nullptr);
  } else if (Named(param, "parity")) {
    SetSerial(param, value("parity"), kParityList, c ? &c->parity : nullptr, nullptr);
  } else if (Named(param, "stop")) {
    SetSerial(param, value("stop"), kStopBitsList, c ? &c->stop_bits : nullptr, nullptr);
  } else if (Named(param, "reset")) {
    // Only sets flags, so the parameters after it are still applied and the page still goes out.
    if (value("reset")[0] == '1') QuitTalmer = ResetTalmr = 1;
  }
}

// --- the page -----------------------------------------------------------------------

// Client text on the page, with the HTML specials escaped.
void PrintEscaped(int s, const char* text) {
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '<':
        TcpPuts(s, 0, "&lt;");
        break;
      case '>':
        TcpPuts(s, 0, "&gt;");
        break;
      case '&':
        TcpPuts(s, 0, "&amp;");
        break;
      case '"':
        TcpPuts(s, 0, "&quot;");
        break;
      default:
        TcpPrintPut(p, 1);
    }
  }
}

void PrintNote(int s, const char* title, const char* list) {
  if (!list[0]) return;
  TcpPuts(s, 0, "<p><b>");
  TcpPuts(s, 0, title);
  PrintEscaped(s, list);
  TcpPuts(s, 0, "</b></p>\r\n");
}

const char* Sel(bool on) { return on ? "selected " : ""; }

void PrintAddressRow(int s, const char* label, const uint8_t* running, const char* name, const uint8_t* stored) {
  TcpPrint(s, 0,
           "<tr><td>%s</td><td><b>%d.%d.%d.%d</b></td>"
           "<td><input type=\"text\" size=\"12\" name=\"%s\" value=\"%d.%d.%d.%d\"></td></tr>\r\n",
           label, running[0], running[1], running[2], running[3], name, stored[0], stored[1], stored[2], stored[3]);
}

void PrintDeviceInfo(int s) {
  char date[16] = {};
  GetTcpipLibDate(date);
  uint16_t v = GetTcpipLibVer();
  const char* name = GetserverName();
  // The blank line ends the HTTP header, so nothing may be printed before this. No length is sent:
  // the client knows the end of the page by the end of the connection, which Linger brings.
  TcpPuts(s, 0, "HTTP/1.0 200 OK\r\nServer: KR52T\r\nContent-type: text/html\r\n\r\n");
  TcpPrint(s, 0,
           "<html><head><title>%s Setup Page</title></head>\r\n"
           "<body bgcolor=\"#66FF99\" text=\"#330099\"><font face=\"Arial\">\r\n"
           "<h2>%s Setup Page</h2>\r\n",
           name, name);
  PrintNote(s, "Not stored (the EEPROM did not take it): ", not_stored);
  PrintNote(s, "Not changed (not a value of the form): ", refused);
  TcpPrint(s, 0,
           "<table width=\"708\" border=\"1\">\r\n"
           "<tr><th colspan=\"2\" style=\"background-color: rgb(204, 204, 204)\">Device Information</th></tr>\r\n"
           "<tr style=\"background-color: rgb(204, 255, 255)\"><td>Module name :</td><td>%s</td></tr>\r\n"
           "<tr style=\"background-color: rgb(204, 255, 255)\"><td>Firmware version :</td><td>%s</td></tr>\r\n"
           "<tr style=\"background-color: rgb(204, 255, 255)\"><td>TCP/IP library version :</td>"
           "<td>%d.%02d</td></tr>\r\n"
           "<tr style=\"background-color: rgb(204, 255, 255)\"><td>TCP/IP library date :</td><td>%s</td></tr>\r\n"
           "</table>\r\n",
           name, MsgVersion ? MsgVersion : "", v >> 8, v & 0xFF, date);
}

// Opens the form and leaves it open: PrintSerial adds its lists and PrintEnd closes it. Without a
// host or gateway entry the running address shows as 0.0.0.0.
void PrintNetwork(int s, const uint8_t* ip, const uint8_t* mask, const uint8_t* gateway) {
  static const uint8_t kNone[4] = {};
  const uint8_t* host_ip = NetHost ? NetHost->ip : kNone;
  const uint8_t* host_mask = NetHost ? NetHost->mask : kNone;
  const uint8_t* gw = NetGateway ? NetGateway->ip : kNone;
  TcpPuts(s, 0,
          "<form action=\"setup.cgi\" method=\"post\">\r\n<table width=\"708\" border=\"1\">\r\n"
          "<tr><th>Network Setting</th><th>Current</th><th>New</th></tr>\r\n");
  PrintAddressRow(s, "IP Address", host_ip, "IP", ip);
  PrintAddressRow(s, "Subnet Mask", host_mask, "MASK", mask);
  PrintAddressRow(s, "Gateway", gw, "GATEWAY", gateway);
  TcpPuts(s, 0, "</table>\r\n");
}

char ParityLetter(int parity) { return parity >= 0 && parity < 5 ? kParityLetter[parity] : '?'; }

// One list of the form with the port's setting selected; a setting that is
// not in the list comes first, as it is, so that the form keeps it. names: the
// label of each listed value, null to show the values.
template <size_t N>
void PrintOptions(int s, const uint32_t (&list)[N], uint32_t current, const char* const* names) {
  unsigned long v = current;
  if (!InList(long(current), list)) TcpPrint(s, 0, "<option selected value=\"%lu\">%lu</option>", v, v);
  for (size_t i = 0; i < N; ++i) {
    unsigned long item = list[i];
    if (names)
      TcpPrint(s, 0, "<option %svalue=\"%lu\">%s</option>", Sel(list[i] == current), item, names[i]);
    else
      TcpPrint(s, 0, "<option %svalue=\"%lu\">%lu</option>", Sel(list[i] == current), item, item);
  }
}

void PrintSerial(int s) {
  const ComSetting& sel = ComData[(selected_port ? selected_port : 1) - 1];
  TcpPuts(s, 0,
          "<table width=\"708\" border=\"1\">\r\n<tr><th colspan=\"5\">COM Port Setting</th></tr>\r\n<tr><td "
          "colspan=\"5\">");
  for (int p = 1; p <= port_no; ++p) {
    const ComSetting& c = ComData[p - 1];
    TcpPrint(s, 0, "COM%d:%lu,%d,%c,%d<br>", p, static_cast<unsigned long>(c.baud), c.data_bits, ParityLetter(c.parity),
             c.stop_bits);
  }
  // The port list has to come before the other lists: a browser sends the fields in form order,
  // and SetSerial needs the port chosen by then.
  TcpPuts(s, 0,
          "</td></tr>\r\n<tr><th>Port</th><th>Baud rate</th><th>Data bits</th><th>Parity</th><th>Stop bits</th></tr>"
          "\r\n<tr><td><select name=\"COM\">");
  for (int p = 1; p <= port_no; ++p)
    TcpPrint(s, 0, "<option %svalue=\"%d\">COM%d</option>", Sel(p == selected_port), p, p);
  TcpPuts(s, 0, "</select></td>\r\n<td><select name=\"baud\">");
  PrintOptions(s, HttpBaudList, sel.baud, nullptr);
  TcpPuts(s, 0, "</select></td>\r\n<td><select name=\"data\">");
  PrintOptions(s, kDataBitsList, sel.data_bits, nullptr);
  TcpPuts(s, 0, "</select></td>\r\n<td><select name=\"parity\">");
  PrintOptions(s, kParityList, sel.parity, kParityName);
  TcpPuts(s, 0, "</select></td>\r\n<td><select name=\"stop\">");
  PrintOptions(s, kStopBitsList, sel.stop_bits, nullptr);
  TcpPuts(s, 0, "</select></td></tr>\r\n</table>\r\n");
}

void PrintEnd(int s) {
  TcpPuts(s, 1,
          "<p><input type=\"checkbox\" name=\"reset\" value=\"1\">Reset System</p>\r\n"
          "<p>!!! IP/MASK/GATEWAY changes take affect after system is reset !!!</p>\r\n"
          "<p><input type=\"submit\" value=\"SET TCP/IP and COM PORT\"></p>\r\n"
          "</form>\r\n</font></body></html>\r\n");
}

}  // namespace

// Returns 0 both for unreadable text and for an equal address, which is why SetAddress checks the
// text beforehand.
int CheckAndUpdate(const char* text, uint8_t* address) {
  uint8_t a[4];
  if (!ReadsAsAddress(text, a) || std::memcmp(a, address, 4) == 0) return 0;
  std::memcpy(address, a, 4);
  return 1;
}

int TalmHttp(int s, int event) {
  if (s < 0 || s >= kMaxSocketCount) return 0;
  CloseLingering(GetTimeTicks());
  if (event == 0) {
    ClearState(s);
    return 0;
  }
  HttpRequestState& r = http[s];
  if (r.state == kStateClosing) {
    Drain(s);
    return 0;
  }
  // Keeps the last byte of data for DoHttp's NUL: after 3000 bytes there is room for 1096, and one
  // read takes at most 1459.
  int room = kHttpRequestMax - int(r.received);
  if (room > kHttpBufSize - 1) room = kHttpBufSize - 1;
  if (room <= 0) {
    Linger(s);  // larger than any request of the form: no page
    return 0;
  }
  int n = recv(s, r.data + r.received, room, 0);
  if (n <= 0) {
    ClearState(s);
    RaskDisConnect(s);
    return n;
  }
  return DoHttp(s, n);
}

int DoHttp(int s, int length) {
  HttpRequestState& r = http[s];
  ++r.segments;
  r.received += uint32_t(length);
  r.data[r.received] = 0;
  RefreshWDT();
  Layout l = Examine(s);
  if (!l.complete) {
    // The buffer is full and the request still not whole, so the connection ends without a page.
    if (r.received >= uint32_t(kHttpRequestMax)) Linger(s);
    return length;
  }
  r.state = kStateComplete;
  r.data[l.line_end] = 0;
  HttpDoFirstLine(s, r.data);
  // Has to follow HttpDoFirstLine, which starts the argument list anew. Body pieces join the list
  // behind the query's and are applied after them.
  if (l.body_start && l.body_end > l.body_start) {
    r.data[l.body_end] = 0;
    char* body = r.data + l.body_start;
    if (char* crlf = std::strstr(body, "\r\n")) *crlf = 0;
    AppendPieces(body);
  }
  r.consumed = r.received;
  if (r.method == kMethodGet || r.method == kMethodPost) {
    SetupCgi(s);
  } else {
    Linger(s);
  }
  return length;
}

void HttpDoFirstLine(int s, char* line) {
  HttpRequestState& r = http[s];
  Argc = 0;
  int words = CmdToArg(line);
  r.method = 0;
  if (words >= 1 && std::strncmp(Argv[0], "POST", 4) == 0) {
    r.method = kMethodPost;
  } else if (words >= 1 && std::strncmp(Argv[0], "GET", 3) == 0) {
    r.method = kMethodGet;
  }
  if (words < 2 || Argv[1][0] != '/') {
    Argc = 0;
    r.path = nullptr;
    return;
  }
  // With Argv[1] as /setup.cgi?COM=2&baud=9600, path becomes setup.cgi and the list setup.cgi,
  // COM=2, baud=9600. The word's address is taken first because the same table is then filled
  // again.
  char* path = Argv[1] + 1;
  Argc = 0;
  r.path = path;
  // The path is entry 0, then the query's pieces; a path that begins with
  // "?" is taken whole as the path.
  char* q = *path == '?' ? nullptr : std::strchr(path, '?');
  if (q) *q = 0;
  Argv[Argc++] = path;
  if (q) AppendPieces(q + 1);
}

void SetupCgi(int s) {
  // The watchdog is off while the EEPROM is used and the page is sent, and comes back only if
  // bTalmEnableWDT is set.
  DisableWDT();
  uint8_t ip[4] = {}, mask[4] = {}, gateway[4] = {};
  GetIp(ip);
  GetMask(mask);
  GetGateway(gateway);
  selected_port = 0;
  selected_changed = false;
  refused[0] = not_stored[0] = 0;
  // Entry 0 is the path, so more than one entry means parameters. A plain request selects port 1
  // and has the default stored if its record was bad.
  if (Argc > 1) {
    for (int i = 1; i < Argc; ++i) ApplyParameter(Argv[i], ip, mask, gateway);
  } else if (port_no >= 1) {
    selected_port = 1;
    selected_changed = !LoadStoredCom(1);
  }
  for (int p = 1; p <= port_no; ++p) {
    // The selected port keeps what the parameters just set; a reload would undo it. The others are
    // read again, and a bad record is replaced by the default.
    if (p == selected_port) continue;
    if (!LoadStoredCom(p)) StoreCom(p);
  }
  if (selected_port && selected_changed) StoreCom(selected_port);
  PrintDeviceInfo(s);
  PrintNetwork(s, ip, mask, gateway);
  PrintSerial(s);
  PrintEnd(s);
  Linger(s);
  if (bTalmEnableWDT) EnableWDT();
}
