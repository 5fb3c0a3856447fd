// The component model gurivo's units are built from: objects, owned and named components with
// published properties that a form description sets by name, notify events, exceptions, and the
// thread class.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vcl {

class TObject {
 public:
  virtual ~TObject() = default;
};

// A handler bound to an object, called with the object that fired the event. An empty function
// is an unassigned event: callers test it before each call.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Every error the library raises. The message is the text shown to the user.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EFOpenError : public Exception {  // a file that cannot be opened
 public:
  using Exception::Exception;
};
class EReadError : public Exception {  // a file too short or malformed for what it must hold
 public:
  using Exception::Exception;
};
class EInvalidGraphic : public Exception {  // a picture file of the wrong kind
 public:
  using Exception::Exception;
};
class EStreamError : public Exception {  // a form description that cannot be applied
 public:
  using Exception::Exception;
};

// One value read from a form description.
struct TStreamValue {
  enum class Kind : std::uint8_t { Integer, String, Identifier, Set };
  Kind kind = Kind::Integer;
  std::int64_t integer = 0;          // Integer
  std::string text;                  // String: the text in UTF-8 (`#nnn` is code point nnn);
                                     // Identifier: the name
  std::vector<std::string> members;  // Set: the member names, in stored order
};

class TComponent;

// Applies one stored value to a component. `root` is the component whose description is being
// read (the form); event properties bind to the methods it publishes. Throws EStreamError when the
// value has the wrong kind or range, naming the property.
using TPropertySetter =
    std::function<void(TComponent& self, const TStreamValue& value, TComponent& root)>;

// What the form-description reader knows of a class: its name, how to construct it with an owner,
// and its published properties (inherited from `parent`). Dotted sub-properties ("Font.Height")
// are registered under their dotted name.
struct TClassInfo {
  std::string name;
  const TClassInfo* parent = nullptr;
  std::function<TComponent*(TComponent* owner)> create;  // empty for classes only used as roots
  std::map<std::string, TPropertySetter, std::less<>> properties;

  // The setter for `property`, looked up through the parents; nullptr when there is none.
  const TPropertySetter* FindProperty(std::string_view property) const;
};

// Makes classes known to the reader by name. Registering the same name twice keeps the first.
void RegisterClass(const TClassInfo& info);
void RegisterClasses(std::initializer_list<const TClassInfo*> infos);
const TClassInfo* FindClass(std::string_view name);

// Value helpers for property setters; each throws EStreamError naming `property` on a mismatch.
std::int32_t StreamInteger(const TStreamValue& v, std::string_view property);
bool StreamBoolean(const TStreamValue& v, std::string_view property);  // True / False
std::string StreamUtf8(const TStreamValue& v, std::string_view property);
std::string StreamCp932(const TStreamValue& v, std::string_view property);  // converted by iconv
char StreamChar(const TStreamValue& v, std::string_view property);  // `#19`, `'A'`: one byte
// An identifier out of `names` (e.g. {"bsDialog", 3}).
int StreamEnum(const TStreamValue& v, std::string_view property,
               std::initializer_list<std::pair<std::string_view, int>> names);
// A set whose members are `names`, in ordinal order; returns the bit mask of the members.
std::uint32_t StreamSet(const TStreamValue& v, std::string_view property,
                        const std::vector<std::string_view>& names);

// UTF-8 to code page 932 (Shift-JIS) and back, through glibc iconv. Throws EStreamError for text
// that has no form in the other encoding.
std::string Utf8ToCp932(std::string_view utf8);
std::string Cp932ToUtf8(std::string_view cp932);

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  // Destroys the owned components, the last created first.
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }
  TComponent* FindComponent(std::string_view name) const;

  // The class the reader streams this component as; every streamable class overrides it.
  virtual const TClassInfo& ClassInfo() const;
  static const TClassInfo& StaticClassInfo();

  // Handlers that a form description can bind events to, by name. Forms publish their methods here
  // in their constructor, before their description is read.
  template <class Signature>
  void PublishMethod(std::string name, std::function<Signature> method) {
    methods_[std::move(name)] = std::move(method);
  }
  // The published method `name` of type `Signature`; throws EStreamError naming it when there is
  // no method of that name, or it has another type.
  template <class Signature>
  std::function<Signature> FindMethod(std::string_view name) const {
    auto it = methods_.find(name);
    if (it == methods_.end()) throw EStreamError(MissingMethodMessage(name));
    if (auto* fn = std::any_cast<std::function<Signature>>(&it->second)) return *fn;
    throw EStreamError(MethodTypeMessage(name));
  }
  // A field the reader fills with the owned component of that name once it is constructed, before
  // its properties are applied; a component of the wrong class is an EStreamError.
  template <class T>
  void PublishField(std::string name, T*& slot) {
    fields_[std::move(name)] = [&slot](TComponent* c) {
      slot = dynamic_cast<T*>(c);
      return slot != nullptr;
    };
  }
  // Called by the reader: fills the field published under `name`, if any.
  void BindField(const std::string& name, TComponent* component);

 protected:
  // Called once after this component's stored values have all been applied.
  virtual void Loaded() {}
  friend class TReader;

 private:
  static std::string MissingMethodMessage(std::string_view name);
  static std::string MethodTypeMessage(std::string_view name);
  void Insert(TComponent* child);
  void Remove(TComponent* child);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
  std::map<std::string, std::any, std::less<>> methods_;
  std::map<std::string, std::function<bool(TComponent*)>, std::less<>> fields_;
};

// The published method of `root` that an event property names; EStreamError naming the property
// when the value is no identifier, or the method is missing or of another type.
template <class Signature>
std::function<Signature> StreamMethod(const TStreamValue& v, std::string_view property,
                                      const TComponent& root) {
  if (v.kind != TStreamValue::Kind::Identifier) {
    throw EStreamError("invalid value for " + std::string(property) + ": a method name expected");
  }
  try {
    return root.FindMethod<Signature>(v.text);
  } catch (const EStreamError& e) {
    throw EStreamError(std::string(e.what()) + " for " + std::string(property));
  }
}

// Reads a form description (UTF-8 text in the `object Name: TClass ... end` format) into `root`,
// whose class must be the description's outer class: sets root's name and stored properties,
// constructs each inner object with `root` as owner (through the class registry), binds root's
// published field of that name, applies the object's stored values in stored order, and calls
// Loaded() on each component at the end. Throws EStreamError naming an unknown class, property or
// method, or a syntax error with its line; objects nest at most kMaxObjectNesting deep, the outer
// one included, and a deeper one is refused at its line.
inline constexpr int kMaxObjectNesting = 64;
void ReadComponent(TComponent& root, std::string_view description);

// A thread object. The thread is created suspended: Execute runs on it after the first Resume.
// Execute runs only if Terminate was not called before. A derived class whose Execute uses its own
// members ends it (Terminate, then WaitFor) before they go, at the latest in its destructor: the
// base destructor runs after them.
class TThread : public TObject {
 public:
  // Either way the thread waits for Resume: it cannot start before the derived object is built.
  explicit TThread(bool CreateSuspended);
  // Requests termination, resumes a suspended thread, and waits for it to end.
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts a thread created suspended; later calls do nothing.
  void Resume();
  // Asks Execute to return; Execute polls Terminated().
  void Terminate();
  bool Terminated() const;
  // Waits until Execute has returned; returns its ReturnValue. Calling it from the thread itself
  // throws Exception instead of waiting forever.
  int WaitFor();
  // When set, the object deletes itself once Execute has returned. Default off.
  bool FreeOnTerminate = false;
  // True while called on this object's own thread.
  bool IsCurrentThread() const;

 protected:
  virtual void Execute() = 0;
  int ReturnValue = 0;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vcl
