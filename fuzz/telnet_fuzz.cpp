// Feeds arbitrary bytes, as a server would send them, to the Telnet parser and the option
// negotiation of the network serial port: the items must be the same whether the bytes come at
// once or in two pieces, each bounded, and the negotiation's answers bounded in all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/win32/telnet.h"

namespace tn = win32::detail::telnet;

namespace {

struct Seen {
  int kind;
  std::vector<std::uint8_t> bytes;
  bool truncated;
  bool operator==(const Seen&) const = default;
};

// Data runs are merged: where a piece ends inside a run is not a difference.
void Add(std::vector<Seen>& out, const tn::Item& item) {
  Seen s{item.kind, {}, item.truncated};
  if (item.kind == tn::Item::Data) {
    s.bytes.assign(item.data.begin(), item.data.end());
    if (!out.empty() && out.back().kind == tn::Item::Data) {
      out.back().bytes.insert(out.back().bytes.end(), s.bytes.begin(), s.bytes.end());
      return;
    }
  } else if (item.kind == tn::Item::Option) {
    s.bytes = {item.verb, item.option};
  } else {
    if (item.size > tn::kMaxPayload) std::abort();
    s.bytes.assign(item.payload.begin(), item.payload.begin() + static_cast<long>(item.size));
    s.bytes.insert(s.bytes.begin(), item.option);
  }
  out.push_back(std::move(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  std::vector<Seen> whole, pieces;
  tn::Parser a, b;
  a.Feed(bytes, [&](const tn::Item& item) { Add(whole, item); });
  const std::size_t first = cut < bytes.size() ? cut : bytes.size();
  b.Feed(bytes.first(first), [&](const tn::Item& item) { Add(pieces, item); });
  b.Feed(bytes.subspan(first), [&](const tn::Item& item) { Add(pieces, item); });
  if (whole != pieces) std::abort();

  // Options the client does not do are refused at most once each way: their answers stay bounded
  // whatever the server repeats.
  tn::Negotiation negotiation;
  std::size_t refusals = 0;
  for (const Seen& s : whole) {
    if (s.kind != tn::Item::Option) continue;
    const std::size_t n = negotiation.Answer(s.bytes[0], s.bytes[1]).size();
    const std::uint8_t option = s.bytes[1];
    if (option != tn::kBinary && option != tn::kSuppressGoAhead && option != tn::kComPort)
      refusals += n;
  }
  if (refusals > std::size_t{2} * 256 * 3) std::abort();
  return 0;
}
