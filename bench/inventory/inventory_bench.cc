// Listing cost on the client side: 100,000 instances in pages of 500 from
// the inventory emulator on loopback. The emulator runs in a child process,
// so the process CPU time and peak memory reported are the client's alone.
//
//   build/bin/inventory_bench
//
// Counters: instances/s (parsed and mapped, wall clock), client CPU per
// listing in the CPU column (process CPU time is measured), peak_rss_MiB.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/zembrant/cloud/google_client.h"
#include "pkg/zembrant/cloud/google_page.h"
#include "tools/gce-sim/gce_sim.h"

namespace {

using namespace zembrant;

constexpr int kInstances = 100000;
constexpr int kPageSize = 500;

// StartEmulator fills these in; the listing benchmark reads the first two, and main uses the
// child's ID and the file path to clean up.
std::string g_endpoint;
std::string g_credentials;
pid_t g_child = 0;

gcesim::FleetShape FleetOf(int count) {
  gcesim::FleetShape shape;
  shape.count = count;
  shape.zones = 6;
  shape.labels["team"] = "infrastructure";
  shape.cycled_labels["env"] = {"prod", "staging", "dev"};
  shape.cycled_labels["role"] = {"web", "db", "cache", "queue", "batch"};
  return shape;
}

// Forks the emulator; returns its endpoint once it serves.
bool StartEmulator() {
  // Carries one line from child to parent: the endpoint.
  int fds[2];
  if (pipe(fds) != 0) return false;
  g_child = fork();
  if (g_child == 0) {
    close(fds[0]);
    gcesim::SimOptions options;
    options.instances = gcesim::GenerateFleet(FleetOf(kInstances));
    options.page_size = kPageSize;
    auto sim = gcesim::GceSim::Start(std::move(options));
    // _exit skips the exit handlers and buffered output copied from the parent. The pipe closes
    // with the child, so the parent reads end of file and reports failure.
    if (!sim) _exit(1);
    std::string endpoint = (*sim)->endpoint() + "\n";
    if (write(fds[1], endpoint.data(), endpoint.size()) < 0) _exit(1);
    close(fds[1]);
    // Keeps `sim` alive while it serves, until main sends SIGTERM.
    pause();
    _exit(0);
  }
  // The parent must drop its own write end, or its read would never see end of file if the child
  // died.
  close(fds[1]);
  char buffer[256];
  // Blocks until the child has generated the fleet and started, so no polling is needed.
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  // -1 is an error, 0 a child that died and 1 a bare newline. Otherwise n - 1 drops the newline.
  if (n <= 1) return false;
  g_endpoint.assign(buffer, static_cast<size_t>(n - 1));
  char path[] = "/tmp/inventory-bench-XXXXXX";
  // Only the unique name is needed; the stream below opens the file again by that name.
  int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  g_credentials = path;
  // The stream is a temporary, so the file is flushed and closed when the statement ends. "token"
  // is appended directly, so the endpoint has to end in a slash.
  std::ofstream(g_credentials) << R"({"type": "authorized_user", "client_id": "sim-client-id",
    "client_secret": "sim-client-secret", "refresh_token": "sim-refresh-token",
    "token_uri": ")" << g_endpoint << R"(token"})";
  return true;
}

void BM_List100kInstances(benchmark::State& state) {
  size_t listed = 0;
  for (auto _ : state) {
    cloud::GoogleClientOptions options;
    options.endpoint = g_endpoint;
    options.environment.getenv = [](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "GOOGLE_APPLICATION_CREDENTIALS") return g_credentials;
      return std::nullopt;
    };
    auto client = cloud::NewGCPClient(std::move(options));
    if (!client) {
      state.SkipWithError(client.error().Text().c_str());
      return;
    }
    auto list = client->GetInstances("test-project");
    if (!list || list->size() != static_cast<size_t>(kInstances)) {
      state.SkipWithError(list ? "wrong instance count" : list.error().Text().c_str());
      return;
    }
    listed += list->size();
    benchmark::DoNotOptimize(list->data());
  }
  state.counters["instances/s"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_List100kInstances)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

// Taking one page of 500 apart, without the network.
void BM_ParsePageOf500(benchmark::State& state) {
  gcesim::SimOptions options;
  options.instances = gcesim::GenerateFleet(FleetOf(kPageSize));
  // The page as the emulator renders it.
  std::string body;
  nlohmann::ordered_json items = nlohmann::ordered_json::object();
  for (const auto& instance : options.instances) {
    // Indexing creates a zone's entry on first use, and push_back turns the null into an array.
    // The round trip through text converts the instance to the ordered JSON type.
    items["zones/" + instance.zone]["instances"].push_back(nlohmann::ordered_json::parse(instance.api.dump()));
  }
  body = nlohmann::ordered_json({{"items", items}, {"nextPageToken", "page-2"}}).dump();
  size_t parsed = 0;
  for (auto _ : state) {
    auto page = cloud::ParseInstancePage(body);
    if (!page) {
      state.SkipWithError(page.error().Text().c_str());
      return;
    }
    parsed += page->instances.size();
    benchmark::DoNotOptimize(page->instances.data());
  }
  state.counters["instances/s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
  state.counters["page_KiB"] = static_cast<double>(body.size()) / 1024.0;
}
BENCHMARK(BM_ParsePageOf500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The fork comes before the benchmarks run, whichever of them are selected.
  if (!StartEmulator()) {
    std::fprintf(stderr, "inventory_bench: the emulator did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_child, SIGTERM);
  // Reaps the child, so it is gone before the program ends.
  waitpid(g_child, nullptr, 0);
  std::remove(g_credentials.c_str());
  return 0;
}
