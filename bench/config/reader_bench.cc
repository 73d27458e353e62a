// Parse time of each reader for files of growing size: the time per byte
// should stay flat (linear readers), also for inputs built to be slow.
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/common/config/reader.h"

namespace {

using zembrant::config::Format;

// About `bytes` of ordinary settings in `format`.
std::string settings(Format format, size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    switch (format) {
      case Format::kTOML:
        out += "[section" + n + "]\nname = 'value " + n + "'\ncount = " + n + "\nratio = 0.5\non = true\n";
        break;
      case Format::kJSON:
        out += (i ? ",\n" : "{\n") + std::string("\"section") + n + "\": {\"name\": \"value " + n +
               "\", \"count\": " + n + ", \"ratio\": 0.5, \"on\": true}";
        break;
      case Format::kYAML:
        out += "section" + n + ":\n  name: value " + n + "\n  count: " + n + "\n  ratio: 0.5\n  on: true\n";
        break;
      case Format::kHCL:
        out += "\"section" + n + ".name\" = \"value " + n + "\"\ncount" + n + " = " + n +
               "\nblock" + n + " \"l\" { ratio = 0.5 }\n";
        break;
      case Format::kINI:
        out += "[section" + n + "]\nname = value " + n + "\ncount = " + n + "\non = true\n";
        break;
      case Format::kProperties:
        out += "section" + n + ".name = value " + n + "\nsection" + n + ".count = " + n + "\n";
        break;
      case Format::kDotenv:
        out += "SECTION" + n + ".NAME=\"value " + n + "\"\nSECTION" + n + ".COUNT=" + n + "\n";
        break;
    }
  }
  if (format == Format::kJSON) out += "}\n";
  return out;
}

void BM_Parse(benchmark::State& state, Format format) {
  // Built before the timed loop, so making the text costs no measured time.
  std::string text = settings(format, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto tree = zembrant::config::ParseConfig(format, text);
    if (!tree) state.SkipWithError(tree.error().Text().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Inputs shaped against the readers: backslash continuation runs, long
// quoted texts, many short lines.
void BM_Hostile(benchmark::State& state, Format format, std::string unit) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += unit;
  for (auto _ : state) {
    // The result is not tested: input such as brackets that never close may be rejected, and the
    // time to reject it counts too.
    auto tree = zembrant::config::ParseConfig(format, text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// 65536 and 4194304 bytes. Range adds the powers of its default multiplier 8 in between, so the
// runs are at 64 KiB, 256 KiB, 2 MiB and 4 MiB.
constexpr int64_t kSmall = 64 << 10, kLarge = 4 << 20;

BENCHMARK_CAPTURE(BM_Parse, toml, Format::kTOML)->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Parse, json, Format::kJSON)->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Parse, yaml, Format::kYAML)->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Parse, hcl, Format::kHCL)->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Parse, ini, Format::kINI)->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Parse, properties, Format::kProperties)->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Parse, dotenv, Format::kDotenv)->Range(kSmall, kLarge);

BENCHMARK_CAPTURE(BM_Hostile, properties_backslashes, Format::kProperties, "\\\\\\\n")->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Hostile, toml_multiline, Format::kTOML, "a = \"\"\"" + std::string(1000, '"').substr(0, 2) + "x\\\"\"\"\"\n")
    ->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Hostile, yaml_open_quote, Format::kYAML, "'a'")->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Hostile, hcl_brackets, Format::kHCL, "a = [[[[[[[[[[")->Range(kSmall, kLarge);
BENCHMARK_CAPTURE(BM_Hostile, dotenv_quote, Format::kDotenv, "A=\"\\\\\\\\")->Range(kSmall, kLarge);

}  // namespace
