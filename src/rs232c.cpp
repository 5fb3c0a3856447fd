/*
 * Drives a serial port through Win32 communication calls, as a component whose settings and
 * handlers can be loaded from a form. The setters at the end fill the fields, Open turns them into
 * the device's configuration and starts a tcommthread, and that thread calls the assigned rsevent
 * handlers until Close stops it. The line settings and the set of watched events are applied only
 * in Open, so a change made while the port is open waits for the next one. SetDTR and SetRTS act
 * at once, but only between a successful Open and Close.
 */
#include "src/rs232c.h"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "src/comthd.h"

// ---- rsevent ----

rsevent& rsevent::operator=(vcl::TNotifyEvent handler) {
  // Declared before the lock guard, so it is destroyed after it: the old handler, swapped in here,
  // may run any destructor without holding the lock. An empty handler is stored as a null pointer.
  std::shared_ptr<const vcl::TNotifyEvent> next;
  if (handler) next = std::make_shared<const vcl::TNotifyEvent>(std::move(handler));
  std::lock_guard<std::mutex> hold(lock_);
  handler_.swap(next);
  return *this;  // the previous handler is released here, outside the lock
}

std::shared_ptr<const vcl::TNotifyEvent> rsevent::Get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return handler_;
}

void rsevent::operator()(vcl::TObject* sender) const {
  // Get hands back a shared copy and drops the lock before the call. A handler may therefore
  // reassign its own event, or another thread may do so, and the one running stays alive until it
  // returns.
  if (auto handler = Get()) (*handler)(sender);
}

// ---- settings tables ----

namespace {

struct NamedValue {
  std::string_view name;  // code page 932 bytes
  BYTE value;
  std::string_view text = {};  // the name in UTF-8, as a form writes it, where it is not ASCII
};

constexpr NamedValue kStopBits[] = {
    {"1", ONESTOPBIT},
    {"1.5", ONE5STOPBITS},
    {"2", TWOSTOPBITS},
};

// Each parity in kanji or katakana, hiragana, Latin capitals and small letters, and full-width
// capitals and small letters; "none" only in Japanese. Matched exactly, in this order.
constexpr NamedValue kParities[] = {
    {"\x96\xb3\x82\xb5", NOPARITY, "無し"},
    {"\x82\xc8\x82\xb5", NOPARITY, "なし"},
    {"\x8a\xef\x90\x94", ODDPARITY, "奇数"},
    {"\x82\xab\x82\xb7\x82\xa4", ODDPARITY, "きすう"},
    {"ODD", ODDPARITY},
    {"odd", ODDPARITY},
    {"\x82\x6e\x82\x63\x82\x63", ODDPARITY, "ＯＤＤ"},
    {"\x82\x8f\x82\x84\x82\x84", ODDPARITY, "ｏｄｄ"},
    {"\x8b\xf4\x90\x94", EVENPARITY, "偶数"},
    {"\x82\xae\x82\xa4\x82\xb7\x82\xa4", EVENPARITY, "ぐうすう"},
    {"EVEN", EVENPARITY},
    {"even", EVENPARITY},
    {"\x82\x64\x82\x75\x82\x64\x82\x6d", EVENPARITY, "ＥＶＥＮ"},
    {"\x82\x85\x82\x96\x82\x85\x82\x8e", EVENPARITY, "ｅｖｅｎ"},
    {"\x83\x7d\x81\x5b\x83\x4e", MARKPARITY, "マーク"},
    {"\x82\xdc\x81\x5b\x82\xad", MARKPARITY, "まーく"},
    {"MARK", MARKPARITY},
    {"mark", MARKPARITY},
    {"\x82\x6c\x82\x60\x82\x71\x82\x6a", MARKPARITY, "ＭＡＲＫ"},
    {"\x82\x8d\x82\x81\x82\x92\x82\x8b", MARKPARITY, "ｍａｒｋ"},
    {"\x83\x58\x83\x79\x81\x5b\x83\x58", SPACEPARITY, "スペース"},
    {"\x82\xb7\x82\xd8\x81\x5b\x82\xb7", SPACEPARITY, "すぺーす"},
    {"SPACE", SPACEPARITY},
    {"space", SPACEPARITY},
    {"\x82\x72\x82\x6f\x82\x60\x82\x62\x82\x64", SPACEPARITY, "ＳＰＡＣＥ"},
    {"\x82\x93\x82\x90\x82\x81\x82\x83\x82\x85", SPACEPARITY, "ｓｐａｃｅ"},
};

// Also the constructor's default parity, so the first row of the table must stay a "none" row.
constexpr std::string_view kNoParity = kParities[0].name;

// Sets `field` to the value named `name`; leaves it when no row has that name.
template <std::size_t N>
void ApplyNamed(const NamedValue (&table)[N], const std::string& name, BYTE& field) {
  for (const NamedValue& row : table) {
    // An exact byte comparison: "Odd" matches neither "ODD" nor "odd".
    if (row.name == name) {
      field = row.value;
      return;
    }
  }
}

// Which events Open watches, by assigned handler.
struct WatchedEvent {
  // A pointer to member, so one constant table serves every Trs232c.
  rsevent Trs232c::*handler;
  DWORD bit;
};
// OnRXCHAR and OnPACKET share EV_RXCHAR, so either one turns it on. An event without a row here is
// never asked for, even with a handler assigned.
constexpr WatchedEvent kWatched[] = {
    {&Trs232c::OnBREAK, EV_BREAK},   {&Trs232c::OnCTS, EV_CTS},
    {&Trs232c::OnDSR, EV_DSR},       {&Trs232c::OnERR, EV_ERR},
    {&Trs232c::OnRING, EV_RING},     {&Trs232c::OnRLSD, EV_RLSD},
    {&Trs232c::OnRXCHAR, EV_RXCHAR}, {&Trs232c::OnPACKET, EV_RXCHAR},
    {&Trs232c::OnRXFLAG, EV_RXFLAG}, {&Trs232c::OnTXEMPTY, EV_TXEMPTY},
};

// Ends pending reads and writes but leaves queued bytes; kPurgeAll empties both queues as well.
constexpr DWORD kPurgeAbort = PURGE_TXABORT | PURGE_RXABORT;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

}  // namespace

// ---- Trs232c ----

Trs232c::Trs232c(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) {
  bps = 9600;
  charbit = 8;
  stopbit = "1";
  paritymode = std::string(kNoParity);
  portname = "COM1";
  rxbuffsize = 1024;
  txbuffsize = 1024;
  txtimeout = 30000;
  rxtimeout = 30000;
  readinterval = 0;
  packetsize = 0;
  // Becomes the whole DCB flags word in Open. Bit 0 is fBinary, which Win32 requires; with the
  // rest clear there is no handshaking, which leaves DTR and RTS to SetDTR and SetRTS.
  flowflag = 1;
  XonLim = 0;
  XoffLim = 0;
  XonChar = 19;
  XoffChar = 17;
  ErrorChar = 0;
  EofChar = 0;
  EvtChar = 0;
  OnCreate(this);
}

Trs232c::~Trs232c() {
  // A destructor must not throw: an exception from OnClose ends here, the port already released.
  try {
    Close();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the handler's exception has nowhere to go
  }
}

// The common way out of Open once the handle exists. It puts hcomm back to the invalid value, so a
// later Open starts afresh, and returns false for Open to pass on.
bool Trs232c::AbandonOpen() {
  PurgeComm(hcomm, kPurgeAbort);
  CloseHandle(hcomm);
  hcomm = INVALID_HANDLE_VALUE;
  return false;
}

bool Trs232c::Open() {
  if (opened) return false;

  // Share mode 0 asks for exclusive use. Overlapped mode matters because the event thread waits on
  // this same handle: without it, Win32 would hold other calls on the handle back until that wait
  // ended.
  hcomm = CreateFileA(portname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (hcomm == INVALID_HANDLE_VALUE) return false;

  if (!SetupComm(hcomm, static_cast<DWORD>(rxbuffsize), static_cast<DWORD>(txbuffsize)))
    return AbandonOpen();

  dcb.DCBlength = sizeof(DCB);
  // Reads the current state first, so whatever is not set below keeps the driver's value; this
  // includes the stop bits or parity when their name is in no table.
  GetCommState(hcomm, &dcb);
  dcb.BaudRate = static_cast<DWORD>(bps);
  ApplyNamed(kStopBits, stopbit, dcb.StopBits);
  ApplyNamed(kParities, paritymode, dcb.Parity);
  dcb.ByteSize = static_cast<BYTE>(charbit & 0xFF);
  // Replaces all the flags just read, unlike the fields around it.
  dcb.Flags = static_cast<DWORD>(flowflag);
  // For this and the six settings after it, zero means "keep what the driver has", so a limit or
  // character of zero cannot be requested here.
  if (XonLim != 0) dcb.XonLim = static_cast<WORD>(XonLim & 0xFFFF);
  if (XoffLim != 0) dcb.XoffLim = static_cast<WORD>(XoffLim & 0xFFFF);
  if (XonChar != 0) dcb.XonChar = XonChar;
  if (XoffChar != 0) dcb.XoffChar = XoffChar;
  if (ErrorChar != 0) dcb.ErrorChar = ErrorChar;
  if (EofChar != 0) dcb.EofChar = EofChar;
  if (EvtChar != 0) dcb.EvtChar = EvtChar;
  if (!SetCommState(hcomm, &dcb)) return AbandonOpen();

  GetCommTimeouts(hcomm, &timeouts);
  timeouts.ReadIntervalTimeout = static_cast<DWORD>(readinterval);
  // With a multiplier of 0 the limit does not grow with the size of the request: at the default
  // rxtimeout, reads of 10 and of 1000 bytes both get 30000 ms.
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(rxtimeout);
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(txtimeout);
  if (!SetCommTimeouts(hcomm, &timeouts)) return AbandonOpen();

  eventmask = 0;
  // With only OnCTS and OnPACKET assigned the mask is EV_CTS | EV_RXCHAR. A handler first assigned
  // after this point gets no events of its own until the port is reopened.
  for (const WatchedEvent& w : kWatched)
    if (this->*w.handler) eventmask |= w.bit;
  SetCommMask(hcomm, eventmask);

  // Drops bytes queued before this point, ahead of starting the event thread.
  PurgeComm(hcomm, kPurgeAll);

  // No thread could be had (creating the object or starting it failed): the port is not opened.
  try {
    // Created suspended, so that hcomm and owner are in place before Execute can read them; Resume
    // has to stay last.
    commthread = new tcommthread(true);
    // Close waits for the thread and then deletes it, so the thread must not free itself.
    commthread->FreeOnTerminate = false;
    commthread->rxcount = 0;
    commthread->hcomm = hcomm;
    commthread->owner = this;
    commthread->Resume();
  } catch (...) {
    delete commthread;
    commthread = nullptr;
    return AbandonOpen();
  }

  // Set before OnOpen, so that its handler can already use SetDTR and SetRTS.
  opened = true;
  OnOpen(this);
  return true;
}

bool Trs232c::Close() {
  if (!opened) return false;
  // Waiting for the event thread from the event thread itself would never end.
  if (commthread->IsCurrentThread()) return false;

  PurgeComm(hcomm, kPurgeAbort);
  // The request must precede the mask change. Setting the mask makes the pending wait return, and
  // the thread checks for termination just after that; in the other order it could go back to
  // waiting and WaitFor might not end.
  commthread->Terminate();
  SetCommMask(hcomm, 0);
  // A handler still running on the event thread finishes first, so it must not itself wait for the
  // thread that is closing the port. Afterwards the object can be deleted.
  commthread->WaitFor();
  delete commthread;
  commthread = nullptr;
  // Cleared before OnClose runs, so a nested Close there returns at once and SetDTR and SetRTS
  // return false.
  opened = false;

  // The handle is released even when OnClose throws, or opens the port again.
  HANDLE port = std::exchange(hcomm, INVALID_HANDLE_VALUE);
  try {
    OnClose(this);
  } catch (...) {
    // Closes the local copy, as hcomm may by now belong to a port that the handler opened.
    CloseHandle(port);
    throw;
  }
  return CloseHandle(port) != FALSE;
}

bool Trs232c::SetDTR(bool on) {
  if (!opened) return false;
  // The level is not recorded in dcb or any field, so a later Open configures the line from the
  // flags again.
  return EscapeCommFunction(hcomm, on ? SETDTR : CLRDTR) != FALSE;
}

bool Trs232c::SetRTS(bool on) {
  if (!opened) return false;
  return EscapeCommFunction(hcomm, on ? SETRTS : CLRRTS) != FALSE;
}

// ---- streaming ----

namespace {

// An unchecked cast: the setters below may be registered only in the class information of Trs232c
// or of a class derived from it.
Trs232c& Self(vcl::TComponent& c) {
  return static_cast<Trs232c&>(c);
}

// The field is a template argument, so each use yields a setter bound to one member. The lambda
// keeps only a view of the name, which must outlive it; the callers pass string literals.
template <std::int32_t Trs232c::*Field>
vcl::TPropertySetter IntegerSetter(std::string_view name) {
  return [name](vcl::TComponent& c, const vcl::TStreamValue& v, vcl::TComponent&) {
    Self(c).*Field = vcl::StreamInteger(v, name);
  };
}

// These fields hold code page 932 bytes, the form in which ApplyNamed compares them with the
// tables.
template <std::string Trs232c::*Field>
vcl::TPropertySetter Cp932Setter(std::string_view name) {
  return [name](vcl::TComponent& c, const vcl::TStreamValue& v, vcl::TComponent&) {
    Self(c).*Field = vcl::StreamCp932(v, name);
  };
}

template <char Trs232c::*Field>
vcl::TPropertySetter CharSetter(std::string_view name) {
  return [name](vcl::TComponent& c, const vcl::TStreamValue& v, vcl::TComponent&) {
    Self(c).*Field = vcl::StreamChar(v, name);
  };
}

template <rsevent Trs232c::*Field>
vcl::TPropertySetter EventSetter() {
  return [](vcl::TComponent& c, const vcl::TStreamValue& v, vcl::TComponent& root) {
    // The stream carries a method's name, which is looked up in the root component, not in this
    // one.
    Self(c).*Field = root.FindMethod<void(vcl::TObject*)>(v.text);
  };
}

// The keys are the property names as a form spells them, so renaming one breaks forms that use it.
vcl::TClassInfo MakeClassInfo() {
  vcl::TClassInfo info;
  info.name = "Trs232c";
  info.parent = &vcl::TComponent::StaticClassInfo();
  info.create = [](vcl::TComponent* owner) -> vcl::TComponent* { return new Trs232c(owner); };
  auto& p = info.properties;
  p["charbit"] = IntegerSetter<&Trs232c::charbit>("charbit");
  p["stopbit"] = Cp932Setter<&Trs232c::stopbit>("stopbit");
  p["bps"] = IntegerSetter<&Trs232c::bps>("bps");
  p["portname"] = Cp932Setter<&Trs232c::portname>("portname");
  p["rxbuffsize"] = IntegerSetter<&Trs232c::rxbuffsize>("rxbuffsize");
  p["txbuffsize"] = IntegerSetter<&Trs232c::txbuffsize>("txbuffsize");
  p["readinterval"] = IntegerSetter<&Trs232c::readinterval>("readinterval");
  p["txtimeout"] = IntegerSetter<&Trs232c::txtimeout>("txtimeout");
  p["rxtimeout"] = IntegerSetter<&Trs232c::rxtimeout>("rxtimeout");
  // A parity named as the table names it is taken from the table, without loading a converter.
  p["paritymode"] = [](vcl::TComponent& c, const vcl::TStreamValue& v, vcl::TComponent& root) {
    if (v.kind == vcl::TStreamValue::Kind::String) {
      for (const NamedValue& row : kParities) {
        // Rows with an ASCII name have no text. Without the emptiness test, an empty property
        // would match the first of them, "ODD", and select odd parity.
        if (!row.text.empty() && v.text == row.text) {
          Self(c).paritymode = std::string(row.name);
          return;
        }
      }
    }
    // Takes the remaining values, such as "EVEN" or a name in no row; the latter is stored as it
    // is and has no effect on the parity in Open.
    Cp932Setter<&Trs232c::paritymode>("paritymode")(c, v, root);
  };
  p["flowflag"] = IntegerSetter<&Trs232c::flowflag>("flowflag");
  p["packetsize"] = [](vcl::TComponent& c, const vcl::TStreamValue& v, vcl::TComponent&) {
    Self(c).packetsize = vcl::StreamInteger(v, "packetsize");
  };
  p["flow"] = [](vcl::TComponent& c, const vcl::TStreamValue& v, vcl::TComponent&) {
    // Listed in the order of the Win32 DCB flag bits, from fBinary at bit 0 to fAbortOnError at
    // bit 14, with two entries each for the two-bit DTR and RTS controls. The order must not
    // change.
    static const std::vector<std::string_view> kNames = {
        "dfBinary",        "dfParity",        "dfOutxCtsFlow",    "dfOutxDsrFlow",
        "dfDtrControl_b0", "dfDtrControl_b1", "dfDsrSensitivity", "dfTXContinueOnXoff",
        "dfOutX",          "dfInX",           "dfErrorChar",      "dfNull",
        "dfRtsControl_b0", "dfRtsControl_b1", "dfAbortOnError",
    };
    Self(c).set_flow(rsflowset::FromBits(vcl::StreamSet(v, "flow", kNames)));
  };
  p["XonLim"] = IntegerSetter<&Trs232c::XonLim>("XonLim");
  p["XoffLim"] = IntegerSetter<&Trs232c::XoffLim>("XoffLim");
  p["XonChar"] = CharSetter<&Trs232c::XonChar>("XonChar");
  p["XoffChar"] = CharSetter<&Trs232c::XoffChar>("XoffChar");
  p["ErrorChar"] = CharSetter<&Trs232c::ErrorChar>("ErrorChar");
  p["EofChar"] = CharSetter<&Trs232c::EofChar>("EofChar");
  p["EvtChar"] = CharSetter<&Trs232c::EvtChar>("EvtChar");
  p["OnBREAK"] = EventSetter<&Trs232c::OnBREAK>();
  p["OnCTS"] = EventSetter<&Trs232c::OnCTS>();
  p["OnDSR"] = EventSetter<&Trs232c::OnDSR>();
  p["OnERR"] = EventSetter<&Trs232c::OnERR>();
  p["OnRING"] = EventSetter<&Trs232c::OnRING>();
  p["OnRLSD"] = EventSetter<&Trs232c::OnRLSD>();
  p["OnRXCHAR"] = EventSetter<&Trs232c::OnRXCHAR>();
  p["OnRXFLAG"] = EventSetter<&Trs232c::OnRXFLAG>();
  p["OnTXEMPTY"] = EventSetter<&Trs232c::OnTXEMPTY>();
  p["OnCreate"] = EventSetter<&Trs232c::OnCreate>();
  p["OnOpen"] = EventSetter<&Trs232c::OnOpen>();
  p["OnClose"] = EventSetter<&Trs232c::OnClose>();
  p["OnPACKET"] = EventSetter<&Trs232c::OnPACKET>();
  return info;
}

}  // namespace

const vcl::TClassInfo& Trs232c::StaticClassInfo() {
  // Built on the first call and kept until the program ends, so references to it stay valid; the
  // language makes this first call thread-safe.
  static const vcl::TClassInfo info = MakeClassInfo();
  return info;
}

const vcl::TClassInfo& Trs232c::ClassInfo() const {
  return StaticClassInfo();
}
