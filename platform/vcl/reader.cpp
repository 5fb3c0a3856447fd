// The form-description reader: `object Name: TClass`, `Prop = value` lines, nested objects, `end`.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/classes.h"

namespace vcl {

// Parses a form description in one pass and fills an existing root component as it goes. ReadBody
// applies each property as soon as its value is read, and calls ReadChild for a nested object,
// which creates the component and calls ReadBody again. The methods share one cursor, `pos_` with
// its line count `line_`, and the token readers leave it just past what they took. The parser's
// own errors are EStreamErrors that carry a line number; they end the reading with the values
// applied so far left in place. Loaded is called only once the whole text has parsed.
class TReader {
 public:
  TReader(TComponent& root, std::string_view text) : root_(root), s_(text) {}

  void Read() {
    SkipSpace();
    Header header = ReadHeader();
    const std::string& root_class = root_.ClassInfo().name;
    // Checked before anything on the root is changed, so a description of another class leaves it
    // untouched.
    if (!SameText(header.class_name, root_class)) {
      Fail(header.line, "the description is of class " + header.class_name + ", not " + root_class);
    }
    root_.SetName(header.name);
    loaded_.push_back(&root_);
    ReadBody(root_, 1);
    SkipSpace();
    if (pos_ < s_.size()) Fail(line_, "text after the final end");
    // Root first, then the others in the order of their headers, so an outer object comes before
    // its inner ones.
    for (TComponent* c : loaded_) c->Loaded();
  }

 private:
  struct Header {
    std::string name, class_name;
    // Where the header starts, kept for errors found after the cursor has moved on.
    int line = 0;
  };

  [[noreturn]] void Fail(int line, const std::string& what) {
    throw EStreamError("form description, line " + std::to_string(line) + ": " + what);
  }
  // Puts the component's name before the message, or its class while it has no name.
  [[noreturn]] void Fail(int line, const TComponent& c, const std::string& what) {
    Fail(line, (c.Name().empty() ? c.ClassInfo().name : c.Name()) + ": " + what);
  }

  static bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // The casts matter for bytes from 0x80 up: where char is signed they would be negative,
      // which tolower does not accept.
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  static bool IsIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
  }
  static bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives '\0' at the end, so callers can compare without testing AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  // Skips blanks and line ends; the description has no comments.
  void SkipSpace() {
    while (!AtEnd()) {
      char c = s_[pos_];
      if (c == '\n') {
        // The one place that counts lines, so whatever may cross a line end has to do it through
        // SkipSpace.
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
        return;
      }
      ++pos_;
    }
  }
  // Skips blanks on the current line only.
  void SkipBlanks() {
    while (!AtEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }

  // Describes what stands at the cursor for an error message, a whole word or a single character,
  // without moving.
  std::string Found() {
    if (AtEnd()) return "the end of the text";
    if (IsIdentStart(Peek())) {
      size_t e = pos_;
      while (e < s_.size() && IsIdentChar(s_[e])) ++e;
      return "\"" + std::string(s_.substr(pos_, e - pos_)) + "\"";
    }
    return "\"" + std::string(1, Peek()) + "\"";
  }
  [[noreturn]] void Expected(const std::string& what) {
    Fail(line_, what + " expected, found " + Found());
  }

  // An identifier; `dotted` also takes `Font.Height`.
  std::string Identifier(bool dotted, const char* what) {
    if (!IsIdentStart(Peek())) Expected(what);
    size_t start = pos_;
    for (;;) {
      while (!AtEnd() && IsIdentChar(s_[pos_])) ++pos_;
      // A dot is taken only when a name follows it. "Font.Height" is one identifier, while "Font.
      // =" stops before the dot and fails in ReadBody for want of "=".
      if (dotted && Peek() == '.' && pos_ + 1 < s_.size() && IsIdentStart(s_[pos_ + 1])) {
        ++pos_;
        continue;
      }
      break;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // Matches a whole word in either case without taking it: "END" is an `end`, "EndColor" is not.
  bool PeekWord(std::string_view word) {
    if (s_.size() - pos_ < word.size()) return false;
    if (!SameText(s_.substr(pos_, word.size()), word)) return false;
    return pos_ + word.size() == s_.size() || !IsIdentChar(s_[pos_ + word.size()]);
  }
  bool AtObject() { return PeekWord("object") || PeekWord("inherited") || PeekWord("inline"); }

  // Takes the keyword, the name and class, and an optional index. The three keywords are treated
  // alike from here on.
  Header ReadHeader() {
    Header h;
    h.line = line_;
    if (!AtObject()) Expected("\"object\"");
    Identifier(false, "\"object\"");
    SkipBlanks();
    // Whether this is a name or a class is known only once a colon is looked for: "object Ok:
    // TButton" has both, "object TButton" leaves the name empty.
    std::string first = Identifier(false, "a component name");
    SkipBlanks();
    if (Peek() == ':') {
      ++pos_;
      SkipBlanks();
      h.name = first;
      h.class_name = Identifier(false, "a class name");
    } else {
      h.class_name = first;
    }
    SkipBlanks();
    if (Peek() == '[') {  // a position index in inherited descriptions: of no use here
      ++pos_;
      SkipBlanks();
      ReadNumber();
      SkipBlanks();
      if (Peek() != ']') Expected("\"]\"");
      ++pos_;
    }
    return h;
  }

  // The stored values and inner objects of `target`, which sits `depth` objects deep (the root is
  // 1), up to its `end`. Each inner object is read by a call one level down, so the depth is
  // capped before the stack could run out.
  void ReadBody(TComponent& target, int depth) {
    for (;;) {
      SkipSpace();
      if (AtEnd()) Expected("\"end\"");
      // Tested before the property name, which would otherwise swallow `end` and the object
      // keywords as identifiers.
      if (PeekWord("end")) {
        pos_ += 3;
        return;
      }
      if (AtObject()) {
        ReadChild(depth + 1);
        continue;
      }
      // Noted before the value is read, since a joined string can run over several lines and an
      // error should point at the property.
      int line = line_;
      std::string property = Identifier(true, "a property name or \"end\"");
      SkipBlanks();
      if (Peek() != '=') Expected("\"=\"");
      ++pos_;
      SkipSpace();
      TStreamValue value = ReadValue(property);
      Apply(target, property, value, line);
    }
  }

  void ReadChild(int depth) {
    Header h = ReadHeader();
    // Refused before the component is created and before ReadBody recurses.
    if (depth > kMaxObjectNesting) {
      Fail(h.line, "objects nested more than " + std::to_string(kMaxObjectNesting) + " deep");
    }
    const TClassInfo* info = FindClass(h.class_name);
    if (info == nullptr) Fail(h.line, "unknown class \"" + h.class_name + "\"");
    if (!info->create) Fail(h.line, "the class " + h.class_name + " cannot be placed on a form");
    // Names are looked up in the root whatever the depth, so two objects in different branches
    // cannot share one either.
    if (!h.name.empty() && root_.FindComponent(h.name) != nullptr) {
      Fail(h.line, "a component named " + h.name + " already exists");
    }
    TComponent* child = info->create(&root_);
    // Tested before the child is bound or listed in `loaded_`, so the reader keeps no pointer to
    // what it deletes.
    if (child->Owner() != &root_) {
      delete child;
      Fail(h.line, "the class " + h.class_name + " did not take the form as owner");
    }
    child->SetName(h.name);
    try {
      // An unnamed component is bound to no field. An EStreamError from the binding is thrown
      // again with the header's line added.
      if (!h.name.empty()) root_.BindField(h.name, child);
    } catch (const EStreamError& e) {
      Fail(h.line, e.what());
    }
    loaded_.push_back(child);
    ReadBody(*child, depth);
  }

  // A dotted name is looked up whole, as one property. An Exception thrown by the setter is
  // reported again with the line and the component.
  void Apply(TComponent& target, const std::string& property, const TStreamValue& value, int line) {
    const TPropertySetter* setter = target.ClassInfo().FindProperty(property);
    if (setter == nullptr) Fail(line, target, "unknown property \"" + property + "\"");
    try {
      (*setter)(target, value, root_);
    } catch (const Exception& e) {
      Fail(line, target, e.what());
    }
  }

  // An optional sign, then decimal digits, or hexadecimal ones after `$`; "-$10" is -16.
  std::int64_t ReadNumber() {
    bool negative = false;
    if (Peek() == '-' || Peek() == '+') {
      negative = Peek() == '-';
      ++pos_;
    }
    std::uint64_t value = 0;
    int base = 10;
    if (Peek() == '$') {
      base = 16;
      ++pos_;
    }
    size_t start = pos_;
    while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
      char c = s_[pos_];
      int digit =
          std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
      // The loop accepts hexadecimal digits in either base, so a letter in a decimal number stops
      // it here and is judged below: "1e5" is called floating-point, "12ab" is not a number.
      if (digit >= base) break;
      // Asked before multiplying, which would wrap. With 1844674407370955161 read so far, a
      // further 5 just fits 64 bits and a 6 fails.
      if (value > (UINT64_MAX - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
        Fail(line_, "number out of range");
      }
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      ++pos_;
    }
    if (pos_ == start) Expected("a number");
    if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') {
      Fail(line_, "floating-point values are not supported");
    }
    if (IsIdentChar(Peek())) Expected("a number");
    // The negative side reaches one further, to 2^63.
    if (value > (negative ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(INT64_MAX))) {
      Fail(line_, "number out of range");
    }
    // Negated while unsigned, because -2^63 has no positive counterpart in int64: 0 - 2^63 wraps
    // to itself and converts to INT64_MIN.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  }

  // Expects a code point already checked for range and surrogates, as ReadString does. 0x20AC
  // takes three bytes: E2 82 AC.
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One string: quoted parts and #nnn codes written together, joined by `+` across lines.
  std::string ReadString() {
    std::string out;
    for (;;) {
      bool any = false;
      // Parts that touch form one string: 'a'#13#10'b' is four bytes.
      while (Peek() == '\'' || Peek() == '#') {
        any = true;
        if (Peek() == '\'') {
          ++pos_;
          for (;;) {
            if (AtEnd() || Peek() == '\n') Fail(line_, "unterminated string");
            char c = s_[pos_++];
            if (c == '\'') {
              // A doubled quote stands for one and the string goes on: 'It''s' gives It's.
              if (Peek() == '\'') {
                out += '\'';
                ++pos_;
                continue;
              }
              break;
            }
            out += c;
          }
        } else {
          ++pos_;
          // ReadNumber would accept a sign, so it is refused first. Hexadecimal is allowed: #$41
          // is "A".
          if (Peek() == '-' || Peek() == '+') Expected("a character code");
          std::int64_t code = ReadNumber();
          if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            Fail(line_, "character code #" + std::to_string(code) + " out of range");
          }
          AppendUtf8(out, static_cast<std::uint32_t>(code));
        }
      }
      if (!any) Expected("a string");
      // The `+` may stand on a later line. If there is none, position and line go back together,
      // leaving the cursor right after the string.
      size_t save_pos = pos_;
      int save_line = line_;
      SkipSpace();
      if (Peek() != '+') {
        pos_ = save_pos;
        line_ = save_line;
        return out;
      }
      ++pos_;
      SkipSpace();
    }
  }

  // The first character alone decides the kind. `property` is used only to name the culprit when a
  // list is refused.
  TStreamValue ReadValue(const std::string& property) {
    TStreamValue v;
    char c = Peek();
    if (c == '\'' || c == '#') {
      v.kind = TStreamValue::Kind::String;
      v.text = ReadString();
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '$') {
      v.kind = TStreamValue::Kind::Integer;
      v.integer = ReadNumber();
    } else if (IsIdentStart(c)) {
      v.kind = TStreamValue::Kind::Identifier;
      v.text = Identifier(true, "a value");
    } else if (c == '[') {
      v.kind = TStreamValue::Kind::Set;
      ++pos_;
      SkipSpace();
      // "[]" is an empty set, but a comma must be followed by another member.
      if (Peek() != ']') {
        for (;;) {
          v.members.push_back(Identifier(false, "a set member"));
          SkipSpace();
          if (Peek() == ']') break;
          if (Peek() != ',') Expected("\",\" or \"]\"");
          ++pos_;
          SkipSpace();
        }
      }
      ++pos_;
    } else if (c == '{') {
      // Binary data as hexadecimal digits: handed on as a string of bytes.
      v.kind = TStreamValue::Kind::String;
      ++pos_;
      // Counts digits, not pairs, so blanks and line ends may fall anywhere, even inside a byte:
      // "4 A" gives 4 * 16 + 10 = 74.
      int nibbles = 0;
      unsigned byte = 0;
      for (;;) {
        SkipSpace();
        if (AtEnd()) Expected("\"}\"");
        char h = s_[pos_];
        if (h == '}') break;
        if (!std::isxdigit(static_cast<unsigned char>(h))) Expected("a hexadecimal digit");
        ++pos_;
        byte = byte * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                     ? h - '0'
                                                     : std::tolower(h) - 'a' + 10);
        if (++nibbles % 2 == 0) {
          v.text += static_cast<char>(byte);
          byte = 0;
        }
      }
      if (nibbles % 2 != 0) Fail(line_, "odd number of hexadecimal digits");
      ++pos_;
    } else if (c == '<' || c == '(') {
      Fail(line_,
           property + ": " + (c == '<' ? "item lists" : "value lists") + " are not supported");
    } else {
      Expected("a value");
    }
    return v;
  }

  TComponent& root_;
  // Only a view: the text has to outlive the reader.
  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<TComponent*> loaded_;
};

// Each call makes a fresh reader, since Read starts from a cursor at the beginning and an empty
// `loaded_`. If it throws, the root may be partly filled and no Loaded has been called for a parse
// error.
void ReadComponent(TComponent& root, std::string_view description) {
  TReader(root, description).Read();
}

}  // namespace vcl
