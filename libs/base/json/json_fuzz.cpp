// Parse, write, parse again: never a crash, and the value never changes. Records are read from the
// same bytes too, so the record readers meet every shape the parser lets through.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/json/write.h"

namespace fuzz {
namespace json = olva::base::json;

// Puts each input through round trips and aborts on a mismatch, which the fuzzer reports as a
// crash. One trip goes through json::Value in compact and pretty form; check_record makes the
// other through typed records. The types place three tagging styles, newtypes, defaulted fields
// and a map behind Outer, so a single entry point can reach many kinds of reader.
enum class Mode { read, write };
OLVA_JSON_ENUM(Mode, "read", "write")
struct Plain {
  std::string name;
  std::optional<std::uint32_t> size;
  std::vector<std::int64_t> list;
  bool flag = false;
  std::vector<std::pair<std::string, float>> pairs;
};
OLVA_JSON_RECORD(Plain, name, (size, json::defaulted), list, (flag, json::defaulted | json::skip_empty),
                 (pairs, json::defaulted | json::skip_empty))
struct Wrap {
  std::string text;
};
OLVA_JSON_NEWTYPE(Wrap, text)
struct Unit {};
OLVA_JSON_RECORD(Unit)
struct Inner : std::variant<Plain, Wrap, Unit> {
  using variant::variant;
};
OLVA_JSON_UNION(Inner, json::externally_tagged())
struct Flags {
  std::vector<bool> bits;
};
OLVA_JSON_RECORD(Flags, bits)
struct Count {
  std::uint16_t n = 0;
};
OLVA_JSON_NEWTYPE(Count, n)
struct Change : std::variant<Flags, Count, Unit> {
  using variant::variant;
};
OLVA_JSON_UNION(Change, json::adjacently_tagged("setting", "value"))
struct Nested {
  Inner inner;
  Mode mode = Mode::read;
  std::map<std::string, double> scores;
  json::Value raw;
  std::optional<Change> change;
};
OLVA_JSON_RECORD(Nested, inner, mode, (scores, json::defaulted), (raw, json::defaulted | json::skip_empty),
                 (change, json::defaulted))
struct Outer : std::variant<Plain, Nested, Unit> {
  using variant::variant;
};
OLVA_JSON_UNION(Outer, json::internally_tagged("type"))

template <class T>
void check_record(std::string_view text) {
  auto r = json::read<T>(text);
  // A refusal is a normal outcome for random bytes; the check starts from text that was accepted.
  if (!r) return;
  // What was read writes text that reads back to the same text.
  std::string once = json::write(*r);
  auto again = json::read<T>(once);
  // Texts are compared because the structs define no equality. The input can't be the yardstick,
  // since its spacing, key order or unknown keys may differ.
  if (!again || json::write(*again) != once) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = olva::base::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (v) {
    std::string compact = json::write(*v);
    auto back = json::parse(compact);
    if (!back || !(*back == *v)) std::abort();
    auto pretty = json::parse(json::write_pretty(*v));
    if (!pretty || !(*pretty == *v)) std::abort();
    // Equal values alone don't prove equal text, so the compact form is compared as well.
    if (json::write(*back) != compact) std::abort();
  }
  // Runs even when the parse above failed, since the readers take the text themselves.
  fuzz::check_record<fuzz::Outer>(text);
  fuzz::check_record<fuzz::Plain>(text);
  return 0;
}
