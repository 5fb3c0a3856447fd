// Components, the class registry, value helpers and the form-description reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vcl/classes.h"

namespace {

using ::testing::HasSubstr;
using vcl::EStreamError;
using vcl::TClassInfo;
using vcl::TComponent;
using vcl::TStreamValue;

// Shared by the whole file and compared in full by the tests that use it, so each of those starts
// by clearing it; an entry left from an earlier test would break the exact match.
std::vector<std::string> g_log;

// A component that logs its destruction.
class TLogged : public TComponent {
 public:
  explicit TLogged(TComponent* owner, std::string tag) : TComponent(owner), tag_(std::move(tag)) {}
  // A derived destructor body runs before the base destructor, so an owner logs its own tag before
  // anything TComponent does to its children. That is why "destroy root" comes ahead of the
  // children's entries.
  ~TLogged() override { g_log.push_back("destroy " + tag_); }

 private:
  std::string tag_;
};

// A child class with a few properties; setters log the order they run in.
class TProbe : public TComponent {
 public:
  // The constructor receives only the owner, so the entry carries no name; Loaded, which runs much
  // later, can log one.
  explicit TProbe(TComponent* owner) : TComponent(owner) { g_log.push_back("create"); }
  std::int32_t Value = 0;
  vcl::TNotifyEvent OnPing;
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

 protected:
  void Loaded() override { g_log.push_back("loaded " + Name()); }
};

// A root class: one property per value helper, and "Raw" keeping the value as read.
class TRoot : public TComponent {
 public:
  explicit TRoot(TComponent* owner = nullptr) : TComponent(owner) {
    // The lambda captures this, so a handler bound to "Ping" counts calls on this very object,
    // whichever component's event fired it.
    PublishMethod<void(vcl::TObject*)>("Ping", [this](vcl::TObject*) { ++pings; });
    // Has one parameter too many for a notify event, so a lookup by this name has to fail on the
    // signature and not because the name is unknown.
    PublishMethod<void(vcl::TObject*, int)>("Other", [](vcl::TObject*, int) {});
    // Ties the name to the member pointer. When the reader creates an object called Probe1, it
    // stores it here, and an object with no matching field, such as Probe2, is simply owned by the
    // root.
    PublishField("Probe1", Probe1);
    PublishField("Wrong1", Wrong1);
  }
  TStreamValue Raw;
  std::int32_t Int = 0;
  std::string Text, Bytes;
  bool Flag = false;
  char Ch = 0;
  int Mode = 0;
  // Bit i stands for the i-th name in the list given to StreamSet below.
  std::uint32_t Opts = 0;
  std::int32_t SubValue = 0;
  vcl::TNotifyEvent OnPing;
  int pings = 0;
  TProbe* Probe1 = nullptr;
  TRoot* Wrong1 = nullptr;  // a field whose class no description object has
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const TClassInfo& StaticClassInfo();

 protected:
  void Loaded() override { g_log.push_back("loaded root"); }
};

// An unchecked downcast. It relies on a setter being run only for an object whose ClassInfo lists
// it, and the TProbe setters also rely on the root being a TRoot.
template <class C>
C& As(TComponent& c) {
  return static_cast<C&>(c);
}

const TClassInfo& TProbe::StaticClassInfo() {
  // A function-local static is built on first use and then lives until the program ends, so each
  // call returns the same object and the registry can go on referring to it after a test finishes.
  static const TClassInfo info{
      "TProbe",
      &TComponent::StaticClassInfo(),
      [](TComponent* owner) { return new TProbe(owner); },
      {{"Value",
        [](TComponent& c, const TStreamValue& v, TComponent& root) {
          // The root's field is bound before the first value is applied.
          bool bound = As<TRoot>(root).Probe1 == &c;
          // The conversion comes before the log entry, so a value it refuses by throwing leaves no
          // "Value=" line behind.
          As<TProbe>(c).Value = vcl::StreamInteger(v, "Value");
          g_log.push_back("Value=" + std::to_string(As<TProbe>(c).Value) +
                          (bound ? " bound" : " unbound"));
        }},
       {"OnPing", [](TComponent& c, const TStreamValue& v, TComponent& root) {
          // The method is looked up in the root, not in the component being filled: TProbe
          // publishes no methods, and "Ping" belongs to TRoot.
          As<TProbe>(c).OnPing = vcl::StreamMethod<void(vcl::TObject*)>(v, "OnPing", root);
        }}}};
  return info;
}

const TClassInfo& TRoot::StaticClassInfo() {
  using V = const TStreamValue&;
  using R = TComponent&;
  // The null factory means that the reader has no way to create a TRoot from a description. The
  // tests construct the root themselves and pass it in to be filled.
  static const TClassInfo info{
      "TRoot",
      &TComponent::StaticClassInfo(),
      nullptr,
      {
          {"Raw", [](R c, V v, R) { As<TRoot>(c).Raw = v; }},
          {"Int", [](R c, V v, R) { As<TRoot>(c).Int = vcl::StreamInteger(v, "Int"); }},
          {"Text", [](R c, V v, R) { As<TRoot>(c).Text = vcl::StreamUtf8(v, "Text"); }},
          {"Bytes", [](R c, V v, R) { As<TRoot>(c).Bytes = vcl::StreamCp932(v, "Bytes"); }},
          {"Flag", [](R c, V v, R) { As<TRoot>(c).Flag = vcl::StreamBoolean(v, "Flag"); }},
          {"Ch", [](R c, V v, R) { As<TRoot>(c).Ch = vcl::StreamChar(v, "Ch"); }},
          {"Mode",
           [](R c, V v, R) {
             // mdOn maps to 7 and not to its position 1, so a helper that returned the list index
             // would be caught.
             As<TRoot>(c).Mode = vcl::StreamEnum(v, "Mode", {{"mdOff", 0}, {"mdOn", 7}});
           }},
          {"Opts",
           [](R c, V v, R) {
             // Position gives the bit: opA is 1, opB is 2, opC is 4. The set [opC, opA] therefore
             // becomes 4 + 1 = 0b101, whatever order it is written in.
             As<TRoot>(c).Opts = vcl::StreamSet(v, "Opts", {"opA", "opB", "opC"});
           }},
          {"Sub.Value",
           [](R c, V v, R) { As<TRoot>(c).SubValue = vcl::StreamInteger(v, "Sub.Value"); }},
          {"OnPing",
           [](R c, V v, R root) {
             As<TRoot>(c).OnPing = vcl::StreamMethod<void(vcl::TObject*)>(v, "OnPing", root);
           }},
      }};
  return info;
}

class ReaderTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. TProbe has to be in the registry before any
  // description names it, while TRoot needs no entry because it is never looked up there.
  static void SetUpTestSuite() { vcl::RegisterClass(TProbe::StaticClassInfo()); }
  void SetUp() override { g_log.clear(); }
  static std::string Wrap(const std::string& body) {
    return "object Root1: TRoot\n" + body + "\nend\n";
  }
};

TEST_F(ReaderTest, ReadsEachKindOfValue) {
  using K = TStreamValue::Kind;
  struct Case {
    const char* text;
    K kind;
    std::int64_t integer;
    std::string str;
    std::vector<std::string> members;
  };
  // Only the payload that fits the kind is compared, so the other columns are placeholders. Worked
  // values: $1F is 16 + 15 = 31, and #$41#66 is 65 then 66, "AB". 2147483648 is one above the
  // 32-bit maximum, which the raw value keeps in 64 bits. The braces give raw bytes, so 0xFF
  // arrives unchanged although it is not valid UTF-8.
  const Case cases[] = {
      {"0", K::Integer, 0, "", {}},
      {"-12", K::Integer, -12, "", {}},
      {"2147483648", K::Integer, 2147483648LL, "", {}},
      {"$1F", K::Integer, 31, "", {}},
      {"'plain'", K::String, 0, "plain", {}},
      {"''", K::String, 0, "", {}},
      {"'it''s'", K::String, 0, "it's", {}},
      {"'abc'#13'def'", K::String, 0, "abc\rdef", {}},
      {"#19", K::String, 0, "\x13", {}},
      {"#0", K::String, 0, std::string(1, '\0'), {}},
      {"#$41#66", K::String, 0, "AB", {}},
      {"#12354'x'", K::String, 0, "\xE3\x81\x82x", {}},  // U+3042
      {"'ab' +\n    'cd' +\n    #33", K::String, 0, "abcd!", {}},
      {"'無し'", K::String, 0, "無し", {}},
      {"{0A ff}", K::String, 0, "\x0A\xFF", {}},
      {"clBtnFace", K::Identifier, 0, "clBtnFace", {}},
      {"Other.Thing", K::Identifier, 0, "Other.Thing", {}},
      {"[]", K::Set, 0, "", {}},
      {"[dfBinary]", K::Set, 0, "", {"dfBinary"}},
      {"[ dfBinary ,dfParity,\n  dfOutX ]", K::Set, 0, "", {"dfBinary", "dfParity", "dfOutX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh root for each case keeps a value from the previous case from passing as this one's
    // result.
    TRoot root;
    vcl::ReadComponent(root, Wrap(std::string("  Raw = ") + c.text));
    EXPECT_EQ(root.Raw.kind, c.kind);
    if (c.kind == K::Integer) {
      EXPECT_EQ(root.Raw.integer, c.integer);
    } else if (c.kind == K::Set) {
      EXPECT_EQ(root.Raw.members, c.members);
    } else {
      EXPECT_EQ(root.Raw.text, c.str);
    }
  }
}

TEST_F(ReaderTest, AppliesValuesThroughTheHelpers) {
  TRoot root;
  vcl::ReadComponent(root, Wrap(R"(  Int = -2147483648
  Text = 'Horvanti GURIVO COM1'
  Bytes = 'ＭＳ Ｐゴシック'
  Flag = True
  Ch = #17
  Mode = mdOn
  Opts = [opC, opA]
  Sub.Value = 42
  OnPing = Ping)"));
  EXPECT_EQ(root.Name(), "Root1");
  EXPECT_EQ(root.Int, INT32_MIN);
  EXPECT_EQ(root.Text, "Horvanti GURIVO COM1");
  // Compared with the converter's own output; the CodePage932 test checks that converter against
  // literal bytes.
  EXPECT_EQ(root.Bytes, vcl::Utf8ToCp932("ＭＳ Ｐゴシック"));
  EXPECT_TRUE(root.Flag);
  EXPECT_EQ(root.Ch, '\x11');
  EXPECT_EQ(root.Mode, 7);
  EXPECT_EQ(root.Opts, 0b101u);
  EXPECT_EQ(root.SubValue, 42);
  // An assertion and not an expectation, so the test stops here instead of calling an unset
  // handler on the next line.
  ASSERT_TRUE(root.OnPing);
  root.OnPing(&root);
  EXPECT_EQ(root.pings, 1);
}

TEST_F(ReaderTest, BuildsChildrenBindsFieldsAndCallsLoadedAtTheEnd) {
  TRoot root;
  vcl::ReadComponent(root, Wrap(R"(  object Probe1: TProbe
    Value = 1
    OnPing = Ping
    Value = 2
  end
  object Probe2: TProbe
    Value = 3
  end)"));
  ASSERT_EQ(root.ComponentCount(), 2);
  EXPECT_EQ(root.Probe1, root.Components(0));
  EXPECT_EQ(root.Probe1->Name(), "Probe1");
  EXPECT_EQ(root.Probe1->Owner(), &root);
  EXPECT_EQ(root.Probe1->Value, 2);  // stored order: the later value wins
  EXPECT_EQ(root.FindComponent("Probe2"), root.Components(1));
  ASSERT_TRUE(root.Probe1->OnPing);
  // A null sender is fine because the published lambda ignores its argument.
  root.Probe1->OnPing(nullptr);
  EXPECT_EQ(root.pings, 1);
  // Each object is created and gets its values before the next one is created. Loaded waits until
  // the whole description has been read, then runs on the root first and on the children in
  // creation order. Probe2 logs "unbound" because the root's Probe1 field points at the other
  // object.
  EXPECT_THAT(g_log, ::testing::ElementsAre("create", "Value=1 bound", "Value=2 bound", "create",
                                            "Value=3 unbound", "loaded root", "loaded Probe1",
                                            "loaded Probe2"));
}

TEST_F(ReaderTest, RefusesWhatItCannotApplyNamingItAndItsLine) {
  struct Case {
    const char* body;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"  object Thing1: TNoSuchClass\n  end", {"line 2", "TNoSuchClass"}},
      {"  Int = 1\n  Bogus = 1", {"line 3", "Root1", "\"Bogus\""}},
      {"  object Probe1: TProbe\n    Colour = 1\n  end", {"line 3", "Probe1", "\"Colour\""}},
      {"  OnPing = FormCreatx", {"line 2", "\"FormCreatx\"", "OnPing"}},
      {"  OnPing = Other", {"line 2", "\"Other\"", "OnPing"}},
      {"  OnPing = 'Ping'", {"line 2", "OnPing"}},
      {"  Int = 'seven'", {"line 2", "Int", "integer"}},
      {"  Int = 2147483648", {"line 2", "Int"}},
      {"  Flag = Yes", {"line 2", "Flag"}},
      {"  Mode = mdHalf", {"line 2", "Mode", "mdOn"}},
      {"  Opts = [opA, opZ]", {"line 2", "Opts", "opZ"}},
      {"  Ch = 'AB'", {"line 2", "Ch"}},
      {"  Bytes = '\xF0\x9F\x98\x80'", {"line 2", "Bytes"}},  // U+1F600: none in code page 932
      {"  Int 5", {"line 2", "\"=\""}},
      {"  Text = 'open", {"line 2", "unterminated"}},
      {"  Raw = 1.5", {"line 2", "floating-point"}},
      {"  Raw = #1114112", {"line 2", "out of range"}},
      {"  Raw = 99999999999999999999", {"line 2", "out of range"}},
      {"  Raw = [a b]", {"line 2", "\",\""}},
      {"  Raw = <\n    item\n    end>", {"line 2", "Raw", "not supported"}},
      {"  object Wrong1: TProbe\n  end", {"line 2", "Wrong1"}},
      {"  object P: TProbe\n  end\n  object P: TProbe\n  end", {"line 4", "P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TRoot root;
    try {
      vcl::ReadComponent(root, Wrap(c.body));
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const EStreamError& e) {
      for (const std::string& m : c.mentions) EXPECT_THAT(e.what(), HasSubstr(m));
    }
  }
}

TEST_F(ReaderTest, RefusesABrokenOutline) {
  struct Case {
    const char* text;
    const char* mention;
  };
  const Case cases[] = {
      {"object Root1: TOther\nend\n", "TOther"},
      {"object Root1: TRoot\n  Int = 1\n", "\"end\""},
      {"Root1: TRoot\nend\n", "\"object\""},
      {"object Root1: TRoot\nend\nend\n", "line 3"},
      {"", "\"object\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TRoot root;
    EXPECT_THAT([&] { vcl::ReadComponent(root, c.text); },
                ::testing::ThrowsMessage<EStreamError>(HasSubstr(c.mention)));
  }
}

// Objects within objects: as deep as the cap reads; one deeper is refused at its line, and so is
// a description far deeper than any stack would take.
TEST_F(ReaderTest, RefusesObjectsNestedTooDeep) {
  // Writes one header per line and then all the "end" lines, so the object at depth n opens on
  // line n. With levels = 2 the result is the root, one TProbe and two "end" lines.
  auto nested = [](int levels) {  // the root included
    std::string text = "object Root1: TRoot\n";
    for (int i = 1; i < levels; ++i) text += "object TProbe\n";
    for (int i = 0; i < levels; ++i) text += "end\n";
    return text;
  };
  TRoot root;
  vcl::ReadComponent(root, nested(vcl::kMaxObjectNesting));
  // Each TProbe is written inside the one before it, yet all of them count as the root's
  // components: the reader makes the root the owner, not the enclosing object.
  EXPECT_EQ(root.ComponentCount(), vcl::kMaxObjectNesting - 1);
  const std::string too_deep = "line " + std::to_string(vcl::kMaxObjectNesting + 1);
  // Both depths must give the same line, which shows that reading stops at the first object past
  // the cap and does not go on to the deepest one.
  for (int levels : {vcl::kMaxObjectNesting + 1, 20000}) {
    SCOPED_TRACE(levels);
    TRoot deep;
    EXPECT_THAT([&] { vcl::ReadComponent(deep, nested(levels)); },
                ::testing::ThrowsMessage<EStreamError>(
                    ::testing::AllOf(HasSubstr(too_deep), HasSubstr("nested"))));
  }
}

TEST_F(ReaderTest, AcceptsKeywordsInAnyCaseAndCrLfLines) {
  TRoot root;
  vcl::ReadComponent(root,
                     "OBJECT Root1: TRoot\r\n  Int = 5\r\n  Object Probe1: TProbe\r\n"
                     "  END\r\nEnd\r\n");
  EXPECT_EQ(root.Int, 5);
  EXPECT_NE(root.Probe1, nullptr);
}

TEST(Components, OwnerDestroysChildrenLastCreatedFirst) {
  g_log.clear();
  {
    TLogged root(nullptr, "root");
    auto* a = new TLogged(&root, "a");
    // Owned by a and not by root, so it is absent from root's count and goes only when a does.
    new TLogged(a, "a.1");
    new TLogged(&root, "b");
    auto* c = new TLogged(&root, "c");
    auto* d = new TLogged(&root, "d");
    // Deleting d by hand must also take it off root's list; otherwise the count would stay at 4
    // and root would destroy it a second time.
    delete d;  // a child freed early leaves its owner
    EXPECT_EQ(root.ComponentCount(), 3);
    EXPECT_EQ(root.Components(2), c);
  }
  // The early delete of d is logged first. At the closing brace root logs itself, then its
  // children go in reverse order of creation, and a.1 follows a, its owner.
  EXPECT_THAT(g_log, ::testing::ElementsAre("destroy d", "destroy root", "destroy c", "destroy b",
                                            "destroy a", "destroy a.1"));
}

TEST(Components, FindsMethodsOfTheRightTypeOnly) {
  TRoot root;
  EXPECT_NO_THROW(root.FindMethod<void(vcl::TObject*)>("Ping"));
  // A wrong signature and an unknown name end in the same exception type, so callers cannot tell
  // them apart by type.
  EXPECT_THROW(root.FindMethod<void(vcl::TObject*)>("Other"), EStreamError);
  EXPECT_THROW(root.FindMethod<void(vcl::TObject*)>("Nothing"), EStreamError);
}

TEST(Registry, KeepsTheFirstClassOfAName) {
  // The two entries share a name and differ in their parent, null or TComponent, which is how the
  // check below tells which one was kept.
  TClassInfo first{"TRegistryProbe", nullptr, nullptr, {}};
  TClassInfo second{"TRegistryProbe", &TComponent::StaticClassInfo(), nullptr, {}};
  vcl::RegisterClasses({&first, &second});
  const TClassInfo* found = vcl::FindClass("TRegistryProbe");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->parent, nullptr);
  EXPECT_EQ(vcl::FindClass("TNeverRegistered"), nullptr);
  // Properties are looked up through the parents.
  TClassInfo derived{"TDerivedProbe", &TProbe::StaticClassInfo(), nullptr, {}};
  // OnPing is found one step up, in TProbe. Raw is declared by TRoot, which is not on this chain,
  // so the search ends with null.
  EXPECT_NE(derived.FindProperty("OnPing"), nullptr);
  EXPECT_EQ(derived.FindProperty("Raw"), nullptr);
}

TEST(CodePage932, ConvertsBothWays) {
  struct Case {
    const char* utf8;
    std::string cp932;
  };
  // Each pair is checked in both directions. The first has seven two-byte characters and a plain
  // one-byte space, 15 bytes in code page 932.
  const Case cases[] = {
      {"ＭＳ Ｐゴシック", "\x82\x6C\x82\x72\x20\x82\x6F\x83\x53\x83\x56\x83\x62\x83\x4E"},
      {"無し", "\x96\xB3\x82\xB5"},
      {"COM1", "COM1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(vcl::Utf8ToCp932(c.utf8), c.cp932);
    EXPECT_EQ(vcl::Cp932ToUtf8(c.cp932), c.utf8);
  }
  EXPECT_THROW(vcl::Utf8ToCp932("\xF0\x9F\x98\x80"), EStreamError);  // no such character
  EXPECT_THROW(vcl::Utf8ToCp932("\xC3"), EStreamError);              // cut-off UTF-8
  EXPECT_THROW(vcl::Cp932ToUtf8("\x82"), EStreamError);              // lead byte alone
}

TEST(StreamHelpers, CharTakesOneByte) {
  // Builds the value by hand, so the helper is tested without going through the reader.
  auto str = [](std::string s) {
    TStreamValue v;
    v.kind = TStreamValue::Kind::String;
    v.text = std::move(s);
    return v;
  };
  EXPECT_EQ(vcl::StreamChar(str("A"), "c"), 'A');
  EXPECT_EQ(vcl::StreamChar(str("\x13"), "c"), '\x13');
  // C3 88 is the UTF-8 form of code point 200, which comes back as the single byte 0xC8. The
  // length test thus applies to the character after conversion, not to its UTF-8 bytes.
  EXPECT_EQ(vcl::StreamChar(str("\xC3\x88"), "c"), '\xC8');      // #200
  // Three UTF-8 bytes that code page 932 stores as the one byte 0xB1, so they fit in a char.
  EXPECT_EQ(vcl::StreamChar(str("\xEF\xBD\xB1"), "c"), '\xB1');  // half-width katakana A
  EXPECT_THROW(vcl::StreamChar(str(""), "c"), EStreamError);
  EXPECT_THROW(vcl::StreamChar(str("AB"), "c"), EStreamError);
  // One character, but two bytes in code page 932 (96 B3), so it cannot fit in a char.
  EXPECT_THROW(vcl::StreamChar(str("無"), "c"), EStreamError);
}

}  // namespace
