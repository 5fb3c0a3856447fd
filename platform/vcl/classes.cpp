// Components, the class registry, value helpers for property setters, and code page 932.
#include "platform/vcl/classes.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

namespace vcl {

namespace {

// The mutex guards `classes`. Each class info sits behind its own pointer and no code here erases
// or replaces one, so the address that FindClass returns stays good after the lock is released.
// `std::less<>` allows lookup by string_view without building a string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<TClassInfo>, std::less<>> classes;
};

Registry& TheRegistry() {
  static auto* registry = new Registry;  // lives to the end: classes register during static init
  return *registry;
}

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Declared noreturn because it always throws, which lets the Stream functions below end in a call
// to it with no return value after it.
[[noreturn]] void BadValue(std::string_view property, std::string_view expected) {
  throw EStreamError("invalid value for " + std::string(property) + ": " + std::string(expected) +
                     " expected");
}

// Converts with iconv, all or nothing.
std::string Convert(const char* to, const char* from, std::string_view in, std::string_view what) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open's documented error value is (iconv_t)-1.
  if (cd == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
    throw EStreamError(std::string("no converter from ") + from + " to " + to);
  }
  std::string out;
  // Four output bytes per input byte cover both directions used here: a one-byte katakana of code
  // page 932 grows to three bytes in UTF-8.
  out.resize(in.size() * 4 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inleft = in.size();
  char* outp = out.data();
  size_t outleft = out.size();
  size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
  int err = errno;
  // A call without input writes whatever is needed to return the output to its initial shift
  // state. It is skipped after a failure so that the -1 in `r` survives to the check below.
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &outp, &outleft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inleft != 0) {
    (void)err;
    throw EStreamError(Quoted(in.substr(0, 64)) + " has no form in " + std::string(what));
  }
  // Trims the buffer to what was written: one input byte gives a buffer of 20, and a three-byte
  // result leaves `outleft` at 17, so 3 remain.
  out.resize(out.size() - outleft);
  return out;
}

// The code point at the start of a UTF-8 text, or -1 when it is not exactly one.
long SingleCodePoint(std::string_view s) {
  if (s.empty()) return -1;
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one, such
  // as a continuation byte. For C3 A9, C3 >> 5 is 6, so the length is 2, the lead contributes 3,
  // and (3 << 6) | 0x29 gives 0xE9.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || s.size() != len) return -1;
  long cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    auto d = static_cast<unsigned char>(s[i]);
    if ((d >> 6) != 2) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  return cp;
}

}  // namespace

// Searches from this class up through its parents, so a property redeclared in a derived class
// hides the inherited one. The result points into the class info's own table, and nullptr means no
// class in the chain has the property.
const TPropertySetter* TClassInfo::FindProperty(std::string_view property) const {
  for (const TClassInfo* info = this; info != nullptr; info = info->parent) {
    auto it = info->properties.find(property);
    if (it != info->properties.end()) return &it->second;
  }
  return nullptr;
}

void RegisterClass(const TClassInfo& info) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // The first registration of a name wins; a repeated one is ignored, which keeps pointers already
  // handed out by FindClass valid.
  if (r.classes.find(info.name) == r.classes.end()) {
    r.classes.emplace(info.name, std::make_unique<TClassInfo>(info));
  }
}

void RegisterClasses(std::initializer_list<const TClassInfo*> infos) {
  for (const TClassInfo* info : infos) RegisterClass(*info);
}

const TClassInfo* FindClass(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second.get();
}

std::int32_t StreamInteger(const TStreamValue& v, std::string_view property) {
  if (v.kind != TStreamValue::Kind::Integer) BadValue(property, "an integer");
  // The range is checked before the cast narrows the value, so 2147483648 is refused instead of
  // wrapping to a negative number.
  if (v.integer < INT32_MIN || v.integer > INT32_MAX) {
    BadValue(property, "an integer from -2147483648 to 2147483647");
  }
  return static_cast<std::int32_t>(v.integer);
}

bool StreamBoolean(const TStreamValue& v, std::string_view property) {
  if (v.kind == TStreamValue::Kind::Identifier) {
    auto equal = [&](std::string_view word) {
      // The four-iterator form also compares lengths, so a mere prefix such as "Tru" does not
      // match.
      return std::equal(v.text.begin(), v.text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    };
    if (equal("True")) return true;
    if (equal("False")) return false;
  }
  BadValue(property, "True or False");
}

std::string StreamUtf8(const TStreamValue& v, std::string_view property) {
  if (v.kind != TStreamValue::Kind::String) BadValue(property, "a string");
  return v.text;
}

std::string StreamCp932(const TStreamValue& v, std::string_view property) {
  std::string text = StreamUtf8(v, property);
  try {
    // A failed conversion is caught only to be thrown again with the property's name in front, as
    // Utf8ToCp932 cannot know it.
    return Utf8ToCp932(text);
  } catch (const EStreamError& e) {
    throw EStreamError("invalid value for " + std::string(property) + ": " + e.what());
  }
}

char StreamChar(const TStreamValue& v, std::string_view property) {
  if (v.kind == TStreamValue::Kind::String) {
    long cp = SingleCodePoint(v.text);
    // Code points up to 0xFF become the byte of the same value without passing through the code
    // page: U+00E9 gives 0xE9.
    if (cp >= 0 && cp <= 0xFF) return static_cast<char>(static_cast<unsigned char>(cp));
    if (cp > 0) {
      try {
        std::string b = Utf8ToCp932(v.text);
        // Only characters that take a single byte in code page 932 fit, such as half-width
        // katakana U+FF71, which becomes 0xB1. A two-byte kanji falls through to the error.
        if (b.size() == 1) return b[0];
      } catch (const EStreamError&) {  // NOLINT(bugprone-empty-catch)
        // No such character in the code page: not a char.
      }
    }
  }
  BadValue(property, "one character");
}

int StreamEnum(const TStreamValue& v, std::string_view property,
               std::initializer_list<std::pair<std::string_view, int>> names) {
  if (v.kind == TStreamValue::Kind::Identifier) {
    for (const auto& [name, value] : names) {
      // Names must match exactly, case included, unlike the words StreamBoolean takes.
      if (name == v.text) return value;
    }
  }
  std::string expected = "one of";
  for (const auto& [name, value] : names) expected += " " + std::string(name);
  BadValue(property, expected);
}

// A member's position in `names` is its bit number, so the order of that list fixes the mask: the
// first and third names together give 1 | 4 = 5. An empty set gives 0 and a repeated member
// changes nothing. Positions from 32 up are refused because the mask has no bit for them.
std::uint32_t StreamSet(const TStreamValue& v, std::string_view property,
                        const std::vector<std::string_view>& names) {
  if (v.kind != TStreamValue::Kind::Set) BadValue(property, "a set");
  std::uint32_t mask = 0;
  for (const std::string& member : v.members) {
    auto it = std::find(names.begin(), names.end(), member);
    if (it == names.end() || it - names.begin() >= 32) {
      throw EStreamError("invalid value for " + std::string(property) + ": " + Quoted(member) +
                         " is no member of its set");
    }
    mask |= 1u << (it - names.begin());
  }
  return mask;
}

namespace {
// Code page 932 writes ASCII as itself (0x5C and 0x7E included), as UTF-8 does: a text of ASCII
// alone, the usual port name, is the same in both and needs no converter loaded.
bool IsAscii(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0x83 would otherwise be negative and
  // pass as ASCII. An empty text counts as ASCII.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

std::string Utf8ToCp932(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  return Convert("CP932", "UTF-8", utf8, "code page 932");
}

std::string Cp932ToUtf8(std::string_view cp932) {
  if (IsAscii(cp932)) return std::string(cp932);
  return Convert("UTF-8", "CP932", cp932, "UTF-8");
}

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
  if (owner_ != nullptr) owner_->Insert(this);
}

// Owned components go first, newest to oldest, while this object's list still exists. The loop
// ends only because each child's destructor calls Remove on its owner. A component deleted
// directly leaves its owner's list the same way, so it is not deleted twice.
TComponent::~TComponent() {
  while (!components_.empty()) {
    delete components_.back();  // its destructor removes it from the list
  }
  if (owner_ != nullptr) owner_->Remove(this);
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  // Without this check an empty name would match the first unnamed component. The search covers
  // directly owned components, not what they own in turn.
  if (name.empty()) return nullptr;
  for (TComponent* c : components_) {
    if (c->name_ == name) return c;
  }
  return nullptr;
}

const TClassInfo& TComponent::ClassInfo() const {
  return StaticClassInfo();
}

const TClassInfo& TComponent::StaticClassInfo() {
  // Built on the first call, so other static initializers can use it whatever order they run in.
  static const TClassInfo info{
      "TComponent", nullptr, [](TComponent* owner) { return new TComponent(owner); }, {}};
  return info;
}

// A name with no declared field is ignored; a declared field whose setter refuses the component's
// type is an error.
void TComponent::BindField(const std::string& name, TComponent* component) {
  auto it = fields_.find(name);
  if (it == fields_.end()) return;
  if (!it->second(component)) {
    throw EStreamError("the field " + name + " cannot hold a " + component->ClassInfo().name);
  }
}

std::string TComponent::MissingMethodMessage(std::string_view name) {
  return "unknown method " + Quoted(name);
}

std::string TComponent::MethodTypeMessage(std::string_view name) {
  return "the method " + Quoted(name) + " does not fit this event";
}

void TComponent::Insert(TComponent* child) {
  child->owner_ = this;
  components_.push_back(child);
}

void TComponent::Remove(TComponent* child) {
  auto it = std::find(components_.begin(), components_.end(), child);
  if (it != components_.end()) components_.erase(it);
  // Clearing the owner keeps the child's destructor from calling back into a component it no
  // longer belongs to.
  child->owner_ = nullptr;
}

}  // namespace vcl
