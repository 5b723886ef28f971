// StringPrintf against absl::StrFormat and a plain snprintf into a stack
// buffer, for a short diagnostic and for a text past the 1024-byte stack
// buffer of StringPrintf (where it must format twice).
#include <cstdio>
#include <string>

#include "absl/strings/str_format.h"
#include "base/stringprintf.h"
#include "benchmark/benchmark.h"

namespace {

// Built once on first use and kept until exit, so the pointers and references the long benchmarks
// hold stay valid. With ": 42" appended, the formatted text has 1504 characters.
const std::string& LongText() {
  static const std::string text(1500, 'x');
  return text;
}

void BM_StringPrintfShort(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(StringPrintf("frame %d of %d at %.3f s", 123, 4567, 12.345));
  }
}
BENCHMARK(BM_StringPrintfShort);

void BM_StrFormatShort(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(absl::StrFormat("frame %d of %d at %.3f s", 123, 4567, 12.345));
  }
}
BENCHMARK(BM_StrFormatShort);

// The result, "frame 123 of 4567 at 12.345 s", has 29 characters and fits buf. Copying it into a
// std::string makes this case pay for a string as StrFormat does.
void BM_SnprintfShort(benchmark::State& state) {
  char buf[64];
  for (auto _ : state) {
    std::snprintf(buf, sizeof(buf), "frame %d of %d at %.3f s", 123, 4567, 12.345);
    benchmark::DoNotOptimize(std::string(buf));
  }
}
BENCHMARK(BM_SnprintfShort);

void BM_StringPrintfLong(benchmark::State& state) {
  const char* text = LongText().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(StringPrintf("%s: %d", text, 42));
}
BENCHMARK(BM_StringPrintfLong);

// Passes the std::string itself, whose length is known, where the two printf-style cases pass a
// char pointer that must be scanned for its end.
void BM_StrFormatLong(benchmark::State& state) {
  const std::string& text = LongText();
  for (auto _ : state) benchmark::DoNotOptimize(absl::StrFormat("%s: %d", text, 42));
}
BENCHMARK(BM_StrFormatLong);

void BM_SnprintfLong(benchmark::State& state) {
  const char* text = LongText().c_str();
  // Holds the 1504 characters and the terminator, so one formatting pass is enough.
  char buf[2048];
  for (auto _ : state) {
    std::snprintf(buf, sizeof(buf), "%s: %d", text, 42);
    benchmark::DoNotOptimize(std::string(buf));
  }
}
BENCHMARK(BM_SnprintfLong);

}  // namespace

BENCHMARK_MAIN();
