// Feeds arbitrary text to the form-description reader with the standard classes registered: it
// must apply it or throw EStreamError, never crash or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/vcl/forms.h"

namespace {

class TFuzzForm : public vcl::TForm {
 public:
  TFuzzForm() : vcl::TForm(nullptr) {
    PublishMethod<void(vcl::TObject*)>("FormCreate", [](vcl::TObject*) {});
    PublishMethod<void(vcl::TObject*, std::uint16_t&, vcl::TShiftState)>(
        "FormKeyDown", [](vcl::TObject*, std::uint16_t&, vcl::TShiftState) {});
    PublishMethod<void(vcl::TObject*)>("PaintBox1Click", [](vcl::TObject*) {});
    PublishField("PaintBox1", PaintBox1);
  }
  vcl::TPaintBox* PaintBox1 = nullptr;
  const vcl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  static const vcl::TClassInfo& StaticClassInfo() {
    static const vcl::TClassInfo info{"TForm1", &vcl::TForm::StaticClassInfo(), nullptr, {}};
    return info;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TFuzzForm form;
  try {
    vcl::ReadComponent(form, std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vcl::EStreamError&) {
  }
  return 0;
}
