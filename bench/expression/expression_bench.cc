// Compile time and per-instance cost of target expressions over 100,000
// instances with five labels each, and heap allocations per instance.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "pkg/zembrant/cloud/filter.h"

namespace {

// Constant-initialised, so it is ready even for allocations made by static initialisers before
// main.
std::atomic<uint64_t> allocations{0};

}  // namespace

// Counts every allocation, so the benchmarks can show none per instance.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough: the total matters, and no other data is published through it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes asks
  // for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc, so both forms must hand it to free. The default array forms end up
// here too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using zembrant::cloud::Instance;
using zembrant::cloud::Target;

constexpr int kInstances = 100000;

// Built on the first call and shared afterwards. Callers get a const reference, so a benchmark
// that consumes instances has to copy the list first.
const std::vector<Instance>& fleet() {
  static const std::vector<Instance> list = [] {
    const char* envs[] = {"prod", "staging", "dev"};
    const char* tiers[] = {"a", "b", "c", "d"};
    std::vector<Instance> l;
    l.reserve(kInstances);
    for (int i = 0; i < kInstances; ++i) {
      Instance inst;
      inst.Name = (i % 2 ? "web-" : "db-") + std::to_string(i);
      inst.PublicAddress = "34.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
      inst.PrivateAddress = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
      // The moduli fix how many instances match. env and zone both follow i % 3, so "prod" occurs
      // in zone b alone.
      inst.Labels = {{"env", envs[i % 3]},
                     {"tier", tiers[i % 4]},
                     {"zone", "europe-west1-" + std::string(1, static_cast<char>('b' + i % 3))},
                     {"team", "team-" + std::to_string(i % 17)},
                     {"app", "app-" + std::to_string(i % 101)}};
      l.push_back(std::move(inst));
    }
    return l;
  }();
  return list;
}

// BM_Select picks one by index. By the fleet's pattern the first matches odd i divisible by 3 (3,
// 9, 15, ...), 16667 of 100000; the second and third match half the fleet each.
const char* kExpressions[] = {
    R"(Labels["env"] == "prod" and Name startsWith "web-")",
    R"(Name matches "^web-[0-9]+$")",
    R"(any(["a","b"], {# == Labels["tier"]}))",
};

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto target = Target::Compile(kExpressions[0]);
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_Compile);

// range(0): the expression; range(1): how many instances of the fleet to
// walk (all of them, or a few that stay in the cache).
void BM_Select(benchmark::State& state) {
  const std::vector<Instance>& all = fleet();
  // A view of the first range(1) instances, with no copy; the argument must not exceed kInstances.
  std::span<const Instance> list(all.data(), static_cast<size_t>(state.range(1)));
  auto target = Target::Compile(kExpressions[state.range(0)]);
  if (!target) {
    state.SkipWithError(target.error().Text().c_str());
    return;
  }
  state.SetLabel(kExpressions[state.range(0)]);
  int64_t selected = 0;
  // Read after compiling and labelling, so their allocations stay out of the count.
  uint64_t before = allocations.load();
  for (auto _ : state) {
    for (const Instance& inst : list) selected += target->Selects(inst);
  }
  // Read before the counters are filled in, since adding those can allocate as well.
  uint64_t allocated = allocations.load() - before;
  benchmark::DoNotOptimize(selected);
  int64_t runs = static_cast<int64_t>(state.iterations()) * state.range(1);
  // Rate and invert together give seconds per instance: 100000 instances in 0.01 s show as 100 ns.
  state.counters["per_instance"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_instance"] = static_cast<double>(allocated) / static_cast<double>(runs);
  state.counters["selected"] = static_cast<double>(selected) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Select)->ArgsProduct({{0, 1, 2}, {kInstances, 1000}})->Unit(benchmark::kMicrosecond);

// The whole filter call: compile, evaluate, move the kept instances.
void BM_Filter(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // filter consumes its list, so each iteration needs a fresh copy, made while the clock is
    // stopped. Destroying `kept` at the end of the iteration is timed.
    std::vector<Instance> list = fleet();
    state.ResumeTiming();
    auto kept = zembrant::cloud::filter(std::move(list), kExpressions[0]);
    benchmark::DoNotOptimize(kept);
  }
  state.counters["per_instance"] = benchmark::Counter(static_cast<double>(state.iterations()) * kInstances,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
