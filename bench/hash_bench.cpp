// One bcrypt comparison at the production cost: the unit that bounds log-in throughput.
#include <benchmark/benchmark.h>

#include "password/password.hpp"

static void BM_CheckPasswordHashCost12(benchmark::State& state) {
  const auto hash = password::HashPassword("B3nch!Passw0rd");
  if (!hash) {
    state.SkipWithError(hash.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(password::CheckPasswordHash("B3nch!Passw0rd", *hash));
}
BENCHMARK(BM_CheckPasswordHashCost12)->Unit(benchmark::kMillisecond)->Iterations(10);
