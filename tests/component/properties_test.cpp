// The component's properties: defaults, the flow set over the flag word, and streaming from a form
// description.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "src/rs232c.h"

namespace component_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks the component's properties without opening a port: their initial values, the two views of
// the flow settings, and what a textual form description stores in them. The form tests read a
// description into a small form class, whose published field receives the component and whose
// published methods are bound to its events. Text in a description is UTF-8, while paritymode
// holds code page 932 bytes, so expected values are converted or spelled out as bytes.
TEST(Trs232cProperties, Defaults) {
  Trs232c rs(nullptr);
  EXPECT_EQ(rs.charbit, 8);
  EXPECT_EQ(rs.stopbit, "1");
  EXPECT_EQ(rs.bps, 9600);
  EXPECT_EQ(rs.portname, "COM1");
  EXPECT_EQ(rs.rxbuffsize, 1024);
  EXPECT_EQ(rs.txbuffsize, 1024);
  EXPECT_EQ(rs.readinterval, 0);
  EXPECT_EQ(rs.txtimeout, 30000);
  EXPECT_EQ(rs.rxtimeout, 30000);
  EXPECT_EQ(rs.paritymode, vcl::Utf8ToCp932("無し"));
  EXPECT_EQ(rs.flowflag, 1);
  EXPECT_EQ(rs.packetsize, 0);
  EXPECT_EQ(rs.flow(), rsflowset{dfBinary});
  EXPECT_EQ(rs.XonLim, 0);
  EXPECT_EQ(rs.XoffLim, 0);
  EXPECT_EQ(rs.XonChar, 19) << "DC3";
  EXPECT_EQ(rs.XoffChar, 17) << "DC1";
  EXPECT_EQ(rs.ErrorChar, 0);
  EXPECT_EQ(rs.EofChar, 0);
  EXPECT_EQ(rs.EvtChar, 0);
  EXPECT_FALSE(rs.Opened());
}

// flow has no storage of its own that could differ from flowflag: reading it yields bits 0 to 14,
// and writing it replaces the whole word. Each case writes one view and checks both.
TEST(Trs232cProperties, FlowIsTheLowFifteenBitsOfFlowflag) {
  const rsflowset kAll = rsflowset::FromBits(0x7FFF);
  const struct {
    const char* name;
    std::function<void(Trs232c&)> write;
    std::int32_t flowflag;
    rsflowset flow;
  } kCases[] = {
      {"flow := [] clears the word", [](Trs232c& r) { r.set_flow({}); }, 0, {}},
      {"bit 15 is not in the set but stays in the word",
       [](Trs232c& r) { r.flowflag = 0x8001; },
       0x8001,
       {dfBinary}},
      {"writing flow drops bits 15 to 31",
       [](Trs232c& r) {
         // All 32 bits are set, but flow() returns only the low 15, so writing that set back
         // leaves 0x7FFF.
         r.flowflag = -1;
         r.set_flow(r.flow());
       },
       0x7FFF, kAll},
      {"every bit set", [](Trs232c& r) { r.flowflag = -1; }, -1, kAll},
      {"several members",
       [](Trs232c& r) {
         // Bits 8, 9 and 13: 0x100 + 0x200 + 0x2000 = 0x2300.
         r.set_flow({dfOutX, dfInX, dfRtsControl_b1});
       },
       0x2300,
       {dfOutX, dfInX, dfRtsControl_b1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Trs232c rs(nullptr);
    c.write(rs);
    EXPECT_EQ(rs.flowflag, c.flowflag);
    EXPECT_EQ(rs.flow().Bits(), c.flow.Bits());
  }
  // An element's enumerator value is its bit number, so reordering the enumeration would change
  // the meaning of stored flag words.
  for (int bit = 0; bit < rsflowelementcount; ++bit) {
    SCOPED_TRACE(bit);
    Trs232c rs(nullptr);
    rs.set_flow({static_cast<rsflowelement>(bit)});
    EXPECT_EQ(rs.flowflag, 1 << bit);
  }
  EXPECT_EQ(rsflowelementcount, 15);
  EXPECT_EQ(dfAbortOnError, 14);
}

// A form to read descriptions into: it publishes rs232c1 and one method per event.
class TTestForm : public vcl::TComponent {
 public:
  // Kept in the same order as the events array in ReadsEveryValueFromAFormDescription, which calls
  // the handlers in turn and compares the calls with this list. A new event needs an entry in both
  // at the same position.
  static constexpr const char* kMethods[] = {
      "Break",  "Cts",     "Dsr",     "Err",    "Ring",   "Rlsd",   "RxChar",
      "RxFlag", "TxEmpty", "Created", "Opened", "Closed", "Packet",
  };

  // The classes are registered before any description is read, since the text refers to them by
  // name. This runs again for each form a test creates. The published handlers capture this, so
  // the form has to stay where it was built.
  TTestForm() : vcl::TComponent(nullptr) {
    vcl::RegisterClasses({&StaticClassInfo(), &Trs232c::StaticClassInfo()});
    PublishField("rs232c1", rs232c1);
    for (const char* method : kMethods)
      PublishMethod<void(vcl::TObject*)>(
          method, [this, method](vcl::TObject*) { called.push_back(method); });
  }
  static const vcl::TClassInfo& StaticClassInfo() {
    static const vcl::TClassInfo info{"TTestForm", &vcl::TComponent::StaticClassInfo(), {}, {}};
    return info;
  }
  const vcl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Filled in by reading an object of this name. The form is the component's Owner, so nothing
  // here deletes it.
  Trs232c* rs232c1 = nullptr;
  std::vector<std::string> called;
};

TEST(Trs232cProperties, ReadsEveryValueFromAFormDescription) {
  TTestForm form;
  vcl::ReadComponent(form, R"(object TestForm: TTestForm
  object rs232c1: Trs232c
    charbit = 7
    stopbit = '2'
    bps = 19200
    portname = '/dev/pts/9'
    rxbuffsize = 2048
    txbuffsize = 512
    readinterval = 10
    txtimeout = 1000
    rxtimeout = 2000
    paritymode = '偶数'
    flowflag = 32769
    packetsize = -4
    flow = [dfBinary, dfOutX, dfAbortOnError]
    XonLim = 100
    XoffLim = 65536
    XonChar = #1
    XoffChar = 'B'
    ErrorChar = #3
    EofChar = #4
    EvtChar = #255
    OnBREAK = Break
    OnCTS = Cts
    OnDSR = Dsr
    OnERR = Err
    OnRING = Ring
    OnRLSD = Rlsd
    OnRXCHAR = RxChar
    OnRXFLAG = RxFlag
    OnTXEMPTY = TxEmpty
    OnCreate = Created
    OnOpen = Opened
    OnClose = Closed
    OnPACKET = Packet
  end
end
)");
  ASSERT_NE(form.rs232c1, nullptr);
  const Trs232c& rs = *form.rs232c1;
  EXPECT_EQ(rs.Name(), "rs232c1");
  EXPECT_EQ(rs.Owner(), &form);
  EXPECT_EQ(rs.charbit, 7);
  EXPECT_EQ(rs.stopbit, "2");
  EXPECT_EQ(rs.bps, 19200);
  EXPECT_EQ(rs.portname, "/dev/pts/9");
  EXPECT_EQ(rs.rxbuffsize, 2048);
  EXPECT_EQ(rs.txbuffsize, 512);
  EXPECT_EQ(rs.readinterval, 10);
  EXPECT_EQ(rs.txtimeout, 1000);
  EXPECT_EQ(rs.rxtimeout, 2000);
  EXPECT_EQ(rs.paritymode, "\x8b\xf4\x90\x94") << "code page 932";
  EXPECT_EQ(rs.packetsize, -4);
  // The description first sets flowflag to 32769, which is 0x8001. The set that follows has bits
  // 0, 8 and 14, so the word becomes 0x1 + 0x100 + 0x4000 = 0x4101 and bit 15 is gone.
  EXPECT_EQ(rs.flowflag, 0x4101) << "flow, stored after flowflag, replaces the whole word";
  EXPECT_EQ(rs.XonLim, 100);
  EXPECT_EQ(rs.XoffLim, 65536);
  EXPECT_EQ(rs.XonChar, 1);
  EXPECT_EQ(rs.XoffChar, 'B');
  EXPECT_EQ(rs.ErrorChar, 3);
  EXPECT_EQ(rs.EofChar, 4);
  // A char literal, because byte 255 is negative where char is signed and would then differ from
  // the integer 255.
  EXPECT_EQ(rs.EvtChar, '\xff');

  EXPECT_THAT(form.called, IsEmpty()) << "OnCreate is bound after the constructor ran";
  const rsevent* events[] = {&rs.OnBREAK, &rs.OnCTS,    &rs.OnDSR,    &rs.OnERR,     &rs.OnRING,
                             &rs.OnRLSD,  &rs.OnRXCHAR, &rs.OnRXFLAG, &rs.OnTXEMPTY, &rs.OnCreate,
                             &rs.OnOpen,  &rs.OnClose,  &rs.OnPACKET};
  // A null sender is enough, as the form's methods ignore it and only record their own name.
  for (const rsevent* event : events) (*event)(nullptr);
  EXPECT_THAT(form.called, ElementsAreArray(TTestForm::kMethods));
}

// Each parity name a form may hold is stored as its code page 932 bytes, as the converter makes
// them: the parity names, which are read without the converter, as well as any other text.
TEST(Trs232cProperties, AParityNameFromAFormIsStoredInCodePage932) {
  // The backslash and the tilde are here because some Shift_JIS tables map bytes 0x5C and 0x7E to
  // a yen sign and an overline, whereas code page 932 keeps them as in ASCII.
  for (const char* name :
       {"無し",     "なし",   "奇数",     "きすう",     "ODD",        "odd",      "ＯＤＤ",
        "ｏｄｄ",   "偶数",   "ぐうすう", "EVEN",       "even",       "ＥＶＥＮ", "ｅｖｅｎ",
        "マーク",   "まーく", "MARK",     "mark",       "ＭＡＲＫ",   "ｍａｒｋ", "スペース",
        "すぺーす", "SPACE",  "space",    "ＳＰＡＣＥ", "ｓｐａｃｅ", "パリティ", "Odd",
        "\\",       "~",      ""}) {
    SCOPED_TRACE(name);
    TTestForm form;
    // The name goes between single quotes unescaped, so an entry added to the list must not
    // contain one.
    vcl::ReadComponent(form, std::string("object TestForm: TTestForm\n  object rs232c1: Trs232c\n"
                                         "    paritymode = '") +
                                 name + "'\n  end\nend\n");
    ASSERT_NE(form.rs232c1, nullptr);
    EXPECT_EQ(form.rs232c1->paritymode, vcl::Utf8ToCp932(name));
  }
  // The loop only shows that the form reader agrees with the converter; these checks tie the
  // converter itself to known bytes, in both directions.
  EXPECT_EQ(vcl::Utf8ToCp932("偶数"), "\x8b\xf4\x90\x94");
  EXPECT_EQ(vcl::Cp932ToUtf8("\x8b\xf4\x90\x94"), "偶数");
  EXPECT_EQ(vcl::Cp932ToUtf8("COM1 \\ ~"), "COM1 \\ ~");
}

// NoSuchMethod is not among the methods the form publishes, so reading must throw instead of
// leaving OnRXCHAR silently unset.
TEST(Trs232cProperties, AnEventBoundToAMissingMethodIsAnError) {
  TTestForm form;
  EXPECT_THROW(vcl::ReadComponent(form,
                                  "object TestForm: TTestForm\n"
                                  "  object rs232c1: Trs232c\n"
                                  "    OnRXCHAR = NoSuchMethod\n"
                                  "  end\n"
                                  "end\n"),
               vcl::EStreamError);
}

}  // namespace
}  // namespace component_test
