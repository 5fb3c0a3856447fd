#include "platform/win32/port_list.h"

#include <dirent.h>
#include <linux/serial_core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include "platform/text/printable.h"
#include "platform/win32/port_name.h"
#include "platform/win32/tty_sysfs.h"

namespace win32::detail {

namespace {

// The UART a serial-core tty's "type" attribute names (the kernel's PORT_* numbers).
std::string UartName(int type) {
  static const std::map<int, const char*> kNames = {
      {PORT_8250, "8250"},     {PORT_16450, "16450"},       {PORT_16550, "16550"},
      {PORT_16550A, "16550A"}, {PORT_16650, "16650"},       {PORT_16650V2, "16650V2"},
      {PORT_16750, "16750"},   {PORT_16C950, "16C950"},     {PORT_16654, "16654"},
      {PORT_16850, "16850"},   {PORT_NS16550A, "NS16550A"}, {PORT_AMBA, "PL011"},
  };
  const auto it = kNames.find(type);
  if (it != kNames.end()) return it->second;
  return "UART type " + std::to_string(type);
}

// The number a "type" attribute holds ("4"), leading blanks and a plus sign allowed; nullopt when
// it holds none.
std::optional<int> UartType(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return number;
}

// Name order with numbers compared as numbers: ttyS2 before ttyS10, ttyACM0 before ttyS0.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      const std::string ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
      const std::string tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// `folder` and `name` joined by one slash.
std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The last component of `path` ("/dev/ttyUSB0" -> "ttyUSB0").
std::string_view LastName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// The folder `path` is in: "/a/b" -> "/a", "/a" -> "/", "a" -> "".
std::string Parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The names in `folder`, "." and ".." left out; none when it cannot be read.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream of one's own
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// `path` with "." and ".." taken out by its text alone (std::filesystem's lexically_normal): a path
// that ended in a folder (".", ".." or a slash) keeps a final slash, unless it ends in "..".
std::string LexicallyNormal(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view last;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    last = rest.substr(0, slash);
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    if (last.empty() || last == ".") continue;
    if (last == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (last != ".." || !absolute) {
      parts.push_back(last);
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  const bool folder = !path.empty() && (path.back() == '/' || last == "." || last == "..");
  if (folder && !parts.empty() && parts.back() != "..") out += '/';
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

// `path` made canonical as far as it exists, the rest appended and normalized by its text
// (std::filesystem::weakly_canonical); "" when a part of it cannot be looked at.
std::string WeaklyCanonical(const std::string& path) {
  if (auto real = RealPath(path)) return *real;
  std::string existing = !path.empty() && path.front() == '/' ? "/" : "";
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) {
      const std::string next = Join(existing, part);
      struct stat st {};
      if (stat(next.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return {};
        break;
      }
      existing = next;
    }
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  if (!existing.empty()) {
    auto real = RealPath(existing);
    if (!real) return {};
    existing = std::move(*real);
  }
  return LexicallyNormal(Join(existing, rest));
}

// The USB device and interface above a tty's device: the first folder with idVendor and
// idProduct, a few levels up (usb-serial: tty -> port -> interface -> device; cdc-acm:
// interface -> device).
void ReadUsb(const std::string& device, SerialPortInfo& port) {
  std::string at = device;
  for (int level = 0; level < 4 && !at.empty() && at != "/"; ++level, at = Parent(at)) {
    if (port.usb_interface.empty()) {
      if (auto number = ReadAttribute(Join(at, "bInterfaceNumber"))) port.usb_interface = *number;
    }
    auto vendor = ReadAttribute(Join(at, "idVendor"));
    auto product = ReadAttribute(Join(at, "idProduct"));
    if (!vendor || !product) continue;
    port.usb = true;
    port.vendor_id = *vendor;
    port.product_id = *product;
    port.manufacturer = ReadAttribute(Join(at, "manufacturer")).value_or("");
    port.product = ReadAttribute(Join(at, "product")).value_or("");
    port.serial = ReadAttribute(Join(at, "serial")).value_or("");
    port.usb_device = LastName(at);
    return;
  }
}

// Where the link `link` leads, through further links, whether or not its end exists.
std::string LinkEnd(std::string link) {
  for (int hop = 0; hop < 16 && IsLink(link); ++hop) {
    const auto target = LinkTarget(link);
    if (!target) break;
    link = !target->empty() && target->front() == '/' ? *target : Join(Parent(link), *target);
  }
  return WeaklyCanonical(link);
}

// The links in `folder` whose names `wanted` accepts that lead to `node`, in name order.
void AddLinksTo(const std::string& folder, const std::string& node, std::vector<std::string>& links,
                bool (*wanted)(std::string_view name)) {
  std::vector<std::string> found;
  for (const std::string& name : FolderNames(folder)) {
    if (!wanted(name)) continue;
    std::string link = Join(folder, name);
    if (IsLink(link) && LinkEnd(link) == node) found.push_back(std::move(link));
  }
  std::sort(found.begin(), found.end(), NaturalLess);
  links.insert(links.end(), found.begin(), found.end());
}

bool AnyName(std::string_view /*name*/) {
  return true;
}

// /dev/COMn links: "COM" and digits.
bool ComName(std::string_view name) {
  return name.size() >= 4 && name.substr(0, 3) == "COM" &&
         name.find_first_not_of("0123456789", 3) == std::string_view::npos;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const MachinePaths& paths) {
  const std::string class_tty = Join(paths.sys, "class/tty");
  std::vector<std::string> names = FolderNames(class_tty);
  std::sort(names.begin(), names.end(), NaturalLess);

  const std::string dev = WeaklyCanonical(paths.dev);
  TerminalJudge judge(paths);
  std::vector<SerialPortInfo> ports;
  for (const std::string& name : names) {
    const std::string tty = Join(class_tty, name);
    const auto device = RealPath(Join(tty, "device"));
    if (!device) continue;  // a virtual tty: a pty, a terminal, the console alias
    SerialPortInfo port;
    if (auto type = ReadAttribute(Join(tty, "type"))) {
      const auto number = UartType(*type);
      if (!number || *number == PORT_UNKNOWN) continue;
      port.uart = UartName(*number);
    }
    port.device = Join(paths.dev, name);
    port.driver = TtyDriver(tty);
    ReadUsb(*device, port);
    const std::string node = Join(dev, name);
    AddLinksTo(Join(dev, "serial/by-id"), node, port.links, AnyName);
    AddLinksTo(Join(dev, "serial/by-path"), node, port.links, AnyName);
    AddLinksTo(dev, node, port.links, ComName);
    struct stat st {};
    if (stat(node.c_str(), &st) == 0) {
      port.held_by = FlockHolder(paths, st.st_dev, st.st_ino);
      if (port.held_by != 0) port.held_how = "flock";
    }
    if (port.held_by == 0) {
      port.held_by = LockHolder(paths, UucpLockName(name));
      if (port.held_by != 0) port.held_how = "UUCP lock file";
    }
    if (port.held_by != 0) port.held_by_name = ProcessName(port.held_by);
    if (auto rdev = TtyDeviceNumber(paths, name)) port.console = judge.IsConsole(*rdev);
    ports.push_back(std::move(port));
  }
  return ports;
}

std::string Printable(std::string_view in) {
  return text::Printable(in);
}

}  // namespace win32::detail

namespace win32 {

namespace {

bool IsHex4(const std::string& s) {
  return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Text a udev rule may hold between quotes as it stands: no quote, backslash, glob or space.
bool RuleSafe(const std::string& s) {
  return !s.empty() && s.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-:") ==
                           std::string::npos;
}

// "FTDI FT232R USB UART": the manufacturer, then the product unless it already starts with it.
std::string Description(const SerialPortInfo& port) {
  std::string text;
  if (port.usb) {
    text = port.manufacturer;
    if (!port.product.empty()) {
      if (text.empty() || port.product.compare(0, text.size(), text) == 0)
        text = port.product;
      else
        text += " " + port.product;
    }
    if (text.empty()) text = "USB " + port.vendor_id + ":" + port.product_id;
  } else {
    text = port.uart;
  }
  return detail::Printable(text);
}

std::string ComLink(const SerialPortInfo& port) {
  for (const std::string& link : port.links) {
    std::string name = link.substr(link.rfind('/') + 1);
    if (name.compare(0, 3, "COM") == 0 && link.find("/serial/") == std::string::npos) return name;
  }
  return {};
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts() {
  return detail::ListSerialPorts(detail::CurrentMachinePaths());
}

std::string PortSummary(const SerialPortInfo& port) {
  std::string text = detail::Printable(port.device);
  std::string about = Description(port);
  if (!port.serial.empty()) {
    if (!about.empty()) about += ", ";
    about += "serial " + detail::Printable(port.serial);
  }
  if (!about.empty()) text += " (" + about + ")";
  return text;
}

std::string UdevRule(const SerialPortInfo& port, const std::vector<SerialPortInfo>& all, int n) {
  if (!port.usb || !IsHex4(port.vendor_id) || !IsHex4(port.product_id)) return {};
  // Every ATTRS key of a rule must match on one device: here the USB device, which holds the
  // ids and the serial string.
  std::string rule = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + port.vendor_id +
                     "\", ATTRS{idProduct}==\"" + port.product_id + "\", ";
  if (RuleSafe(port.serial)) {
    rule += "ATTRS{serial}==\"" + port.serial + "\", ";
  } else if (RuleSafe(port.usb_device)) {
    rule += "KERNELS==\"" + port.usb_device + "\", ";  // no serial string: this USB socket
  } else {
    return {};
  }
  // An adapter with several ports: the interface picks one.
  const bool shared = std::count_if(all.begin(), all.end(), [&](const SerialPortInfo& other) {
                        return other.usb && other.usb_device == port.usb_device &&
                               other.vendor_id == port.vendor_id && other.serial == port.serial;
                      }) > 1;
  if (shared) {
    if (!RuleSafe(port.usb_interface)) return {};
    rule += "ENV{ID_USB_INTERFACE_NUM}==\"" + port.usb_interface + "\", ";
  }
  rule += "SYMLINK+=\"COM" + std::to_string(n) + "\"";
  return rule;
}

std::string PortListText(const std::vector<SerialPortInfo>& ports) {
  if (ports.empty()) return "no serial port found\n";
  std::string text;
  for (const SerialPortInfo& port : ports) {
    text += detail::Printable(port.device) + ":";
    std::vector<std::string> facts;
    if (!port.driver.empty()) facts.push_back("driver " + detail::Printable(port.driver));
    if (port.usb) facts.push_back("USB " + port.vendor_id + ":" + port.product_id);
    if (const std::string about = Description(port); !about.empty()) facts.push_back(about);
    if (!port.serial.empty()) facts.push_back("serial " + detail::Printable(port.serial));
    for (std::size_t i = 0; i < facts.size(); ++i) text += (i == 0 ? " " : ", ") + facts[i];
    text += "\n";
    for (const std::string& link : port.links) text += "  " + detail::Printable(link) + "\n";
    if (port.console) text += "  the kernel's console: never opened\n";
    if (port.held_by != 0) {
      text += "  held by process " + std::to_string(port.held_by);
      if (!port.held_by_name.empty()) text += " (" + detail::Printable(port.held_by_name) + ")";
      text += ", by " + port.held_how + "\n";
    }
    if (port.usb && !port.console) {
      if (const std::string com = ComLink(port); !com.empty()) {
        text += "  opened as " + com + " too\n";
      } else if (const std::string rule = UdevRule(port, ports, 1); !rule.empty()) {
        text +=
            "  to make it COM1, the port gurivo opens when started with no name (from the menu),\n"
            "  put this line in /etc/udev/rules.d/99-gurivo.rules and plug it in again:\n"
            "    " +
            rule + "\n";
      }
    }
  }
  return text;
}

std::string PortsHereHint(const std::vector<SerialPortInfo>& ports) {
  std::vector<const SerialPortInfo*> usable;
  for (const SerialPortInfo& port : ports) {
    if (!port.console) usable.push_back(&port);
  }
  if (usable.empty()) return "no serial port here (is the adapter plugged in?)";
  std::string text = "serial ports here: ";
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (i > 0) text += ", ";
    text += PortSummary(*usable[i]);
  }
  text += usable.size() == 1 ? "; start it as: " : "; start one as: ";
  text += detail::Printable(program_invocation_short_name);
  text += " " + detail::Printable(usable.front()->device);
  return text;
}

}  // namespace win32
