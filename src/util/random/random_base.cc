/*
 * Supplies the operations shared by the generators, written on the virtual draws so that a
 * subclass need only provide the raw words, and the weak seeding helpers. Bounded draws reject the
 * low values that would favour some remainders, and the floating-point draws put random bits
 * straight into a mantissa. WeakSeed gathers bytes from several sources in a fixed order, and
 * WeakSeed32 hashes them to one word.
 */
#include "util/random/random_base.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "absl/base/internal/cycleclock.h"
#include "absl/time/clock.h"
#include "glog/logging.h"
#include "util/hash/jenkins_mix.h"

namespace {

std::atomic<uint64_t> weak_seed_counter{0};

void StoreLittleEndian(uint64_t v, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t LoadWord(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

RandomBase::~RandomBase() = default;

std::string RandomBase::RandString(int desired_len) {
  CHECK_GE(desired_len, 0);
  std::string s(desired_len, '\0');
  for (int i = 0; i < desired_len; ++i) s[i] = static_cast<char>(Rand8());
  return s;
}

int32_t RandomBase::UnbiasedUniform(int32_t n) {
  CHECK_LE(0, n);
  if (n == 0) {
    Rand32();
    return 0;
  }
  const uint32_t un = static_cast<uint32_t>(n);
  // A mask is already uniform here and needs one draw; n = 1 gives the mask 0.
  if ((un & (un - 1)) == 0) return static_cast<int32_t>(Rand32() & (un - 1));
  // Rejecting draws below the limit leaves a multiple of n. For n = 10 the limit is 6, and the
  // remaining 4294967290 values give each remainder 429496729 times.
  const uint32_t limit = static_cast<uint32_t>(-un) % un;  // 2^32 mod n
  uint32_t v;
  do {
    v = Rand32();
  } while (v < limit);
  return static_cast<int32_t>(v % un);
}

uint64_t RandomBase::UnbiasedUniform64(uint64_t n) {
  if (n == 0) {
    Rand64();
    return 0;
  }
  if ((n & (n - 1)) == 0) return Rand64() & (n - 1);
  const uint64_t limit = (0 - n) % n;  // 2^64 mod n
  uint64_t v;
  do {
    v = Rand64();
  } while (v < limit);
  return v % n;
}

float RandomBase::RandFloat() {
  // Exponent bits of 1.0 with a random mantissa give a value in [1, 2); subtracting 1 moves it to
  // [0, 1) exactly.
  const uint32_t bits = 0x3f800000u | (Rand32() & 0x7fffffu);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f - 1.0f;
}

double RandomBase::RandDouble() {
  const uint64_t high = Rand32() & 0xfffffu;
  const uint64_t low = Rand32();
  const uint64_t bits = 0x3ff0000000000000ull | (high << 32) | low;
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d - 1.0;
}

uint32_t RandomBase::Uniform(uint32_t n) {
  const uint32_t v = Rand32();
  return n == 0 ? 0 : v % n;
}

// Inverts the exponential distribution function. RandDouble stays below 1, so the logarithm is
// finite, and the largest result is 52·ln 2, about 36.
double RandomBase::RandExponential() { return -std::log1p(-RandDouble()); }

size_t RandomBase::WeakSeed(void* buffer, size_t len) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t used = 0;
  if (len >= 2) {
    // The atomic increment gives concurrent calls distinct counts. Only the low 16 bits are
    // stored, so the bytes repeat after 65536 calls.
    const uint64_t count = weak_seed_counter.fetch_add(1);
    StoreLittleEndian(count, out, 2);
    used = 2;
  }
  if (len - used >= 8) {
    StoreLittleEndian(static_cast<uint64_t>(absl::base_internal::CycleClock::Now()), out + used, 8);
    used += 8;
  }
  if (used < len) {
    // The time may be cut to fit: 15 bytes are 2 of counter, 8 of cycle counter and the low 5 of
    // the time.
    const size_t n = std::min<size_t>(8, len - used);
    StoreLittleEndian(static_cast<uint64_t>(absl::GetCurrentTimeNanos()), out + used, n);
    used += n;
  }
  if (used < len) {
    char host[256];
    if (gethostname(host, sizeof(host)) == 0) {
      // gethostname need not terminate a truncated name, and strlen below needs the terminator.
      host[sizeof(host) - 1] = '\0';
      const size_t n = std::min(std::strlen(host), len - used);
      std::memcpy(out + used, host, n);
      used += n;
    }
  }
  return used;
}

std::string RandomBase::WeakSeed(size_t len) {
  std::string s(len, '\0');
  // Shrinks the string to the bytes written, which can be fewer than `len` once the host name is
  // used up.
  s.resize(WeakSeed(s.data(), len));
  return s;
}

uint32_t RandomBase::WeakSeed32() {
  constexpr size_t kArea = 1024;
  uint8_t buffer[kArea + 3 * sizeof(uint32_t)];
  const size_t n = WeakSeed(buffer, kArea);
  const size_t remaining = sizeof(buffer) - n;
  CHECK_GT(remaining, 3 * sizeof(uint32_t));
  // Zeros after the seed bytes, so the last group of three words is complete.
  std::memset(buffer + n, 0, 3 * sizeof(uint32_t));
  uint32_t a = LoadWord(buffer);
  uint32_t b = LoadWord(buffer + 4);
  uint32_t c = 0;
  // The last group starts below n and reads at most 11 bytes past it, within the 12 zeros set
  // above.
  for (size_t i = 8; i < n; i += 12) {
    util_hash::JenkinsMix(a, b, c);
    a += LoadWord(buffer + i);
    b += LoadWord(buffer + i + 4);
    c += LoadWord(buffer + i + 8);
  }
  // Mixing in the length tells real trailing zero bytes apart from the padding.
  c += static_cast<uint32_t>(n);
  util_hash::JenkinsMix(a, b, c);
  return c;
}
