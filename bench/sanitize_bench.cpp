// The input screen over request bodies of the full 10 MiB limit and over short query values.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "security/sanitize.hpp"

namespace {

constexpr std::size_t kBody = 10 * 1024 * 1024;

std::string repeat(std::string_view unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

void run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    bool out = security::detail::screensOut(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// An ordinary JSON body: every byte is lower-cased and every pattern searched for.
void BM_JsonBody(benchmark::State& state) {
  static const std::string body = repeat(
      R"({"username":"Alice.Example","email":"alice@example.com","note":"Meeting on Monday at 10:30, room B=2"},)",
      kBody);
  run(state, body);
}
BENCHMARK(BM_JsonBody)->Unit(benchmark::kMillisecond);

// Text outside ASCII: the Unicode case mapping on every character.
void BM_GreekAndCyrillicBody(benchmark::State& state) {
  static const std::string body = repeat(
      "\u0391\u0398\u0397\u039D\u0391 \u041C\u041E\u0421\u041A\u0412\u0410: value=1; ", kBody);
  run(state, body);
}
BENCHMARK(BM_GreekAndCyrillicBody)->Unit(benchmark::kMillisecond);

// Nothing but patterns: emptied after the first pass.
void BM_AllScriptTags(benchmark::State& state) {
  static const std::string body = repeat("<ScRiPt", kBody);
  run(state, body);
}
BENCHMARK(BM_AllScriptTags)->Unit(benchmark::kMillisecond);

// Every pattern in turn with as much filler: all nineteen passes remove text throughout,
// and exactly half remains, so the body is kept.
void BM_EveryPatternHalfTheBody(benchmark::State& state) {
  static const std::string body = [] {
    std::string unit;
    for (std::string_view p :
         {"<script", "</script>", "javascript:", "vbscript:", "data:text/html",
          "onload=", "onerror=", "onclick=", "onmouseover=", "onfocus=", "onblur=", "onchange=",
          "onsubmit=", "<iframe", "<object", "<embed", "<link", "<meta", "<style"})
      unit += std::string(p) + std::string(p.size(), 'a');
    return repeat(unit, kBody);
  }();
  run(state, body);
}
BENCHMARK(BM_EveryPatternHalfTheBody)->Unit(benchmark::kMillisecond);

// Near-misses for the candidate filter: first and last bytes of a pattern, wrong middle.
void BM_NearMisses(benchmark::State& state) {
  static const std::string body = repeat("<xxxxxt<scripx onxxxx= data:", kBody);
  run(state, body);
}
BENCHMARK(BM_NearMisses)->Unit(benchmark::kMillisecond);

void BM_QueryValue(benchmark::State& state) {
  static const std::string value = "name:Alice Example <a@example.com>";
  run(state, value);
}
BENCHMARK(BM_QueryValue);

}  // namespace
