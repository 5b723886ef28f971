// Feeds outside text to the number parsers of strings/numbers.h; none may
// crash, read past the text or disagree with its own formatting.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_assert.h"
#include "strings/numbers.h"
#include "strings/util.h"


// Runs one text through the parsers in turn. The leading-value calls are made only to see that
// they return; later blocks format a parsed value and parse it again, or compare two results that
// must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const absl::string_view view(text);

  strings::ParseLeadingInt32Value(view, 0);
  strings::ParseLeadingDec32Value(view, 0);
  strings::ParseLeadingUInt32Value(view, 0);
  strings::ParseLeadingUDec32Value(view, 0);
  strings::ParseLeadingInt64Value(view, 0);
  strings::ParseLeadingDec64Value(view, 0);
  strings::ParseLeadingUInt64Value(view, 0);
  strings::ParseLeadingUDec64Value(view, 0);
  strings::ParseLeadingHex64Value(view, 0);
  strings::ParseLeadingDoubleValue(text.c_str(), 0);
  strings::ParseLeadingBoolValue(view, false);

  for (int base : {0, 2, 8, 10, 16, 36}) {
    size_t value;
    // Only base 10 is checked further, since %zu prints decimal; a 64-bit value needs at most 20
    // digits, which fits buf with its terminator.
    if (strings::safe_strtosize_t_base(view, &value, base) && base == 10) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%zu", value);
      size_t again;
      FUZZ_ASSERT(strings::safe_strtosize_t_base(buf, &again, 10) && again == value);
    }
  }
  uint64_t fp;
  if (strings::StringToFp(view, &fp)) FUZZ_ASSERT(strings::FpToString(fp).size() == 16);
  absl::uint128 v128;
  if (strings::HexStringToUint128(view, &v128)) {
    absl::uint128 again;
    FUZZ_ASSERT(strings::HexStringToUint128(strings::Uint128ToHexString(v128), &again) &&
                again == v128);
  }

  strings::DoubleRangeOptions options;
  options.separators = "-.";
  options.terminators = ",.";
  // The input's length picks the options, so no text bytes are spent on them: size 6 clears the
  // first flag, sets the other two and gives required_bounds 0.
  options.question_mark_unbounded = (size & 1) != 0;
  options.currency_allowed = (size & 2) != 0;
  options.comparators_allowed = (size & 4) != 0;
  options.required_bounds = static_cast<uint32_t>(size % 3);
  double from, to;
  bool currency;
  const char* end = nullptr;
  strings::ParseDoubleRange(text.data(), static_cast<int>(text.size()), &end, &from, &to,
                            &currency, options);
  // One past the last character is a valid end, as when the whole text is consumed; a null end is
  // not checked.
  if (end != nullptr) FUZZ_ASSERT(end >= text.data() && end <= text.data() + text.size());

  const size_t half = size / 2;
  const int c = strings::AutoDigitStrCmp(view.substr(0, half), view.substr(half), true);
  // Swapping the arguments must negate the result exactly, not just flip its sign. An odd size
  // splits unevenly: 5 characters compare as 2 against 3.
  FUZZ_ASSERT(c == -strings::AutoDigitStrCmp(view.substr(half), view.substr(0, half), true));

  if (size == sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof(d));
    const double back = std::strtod(strings::RoundTripDtoa(d).c_str(), nullptr);
    // NaN is exempt because it never equals itself. Zeros compare equal whatever their sign, so a
    // lost minus on zero would pass here.
    FUZZ_ASSERT(std::isnan(d) || back == d);
  }
  if (size == sizeof(float)) {
    float f;
    std::memcpy(&f, data, sizeof(f));
    const float back = std::strtof(strings::RoundTripFtoa(f).c_str(), nullptr);
    FUZZ_ASSERT(std::isnan(f) || back == f);
  }
  return 0;
}
