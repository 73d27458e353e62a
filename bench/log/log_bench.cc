// Lines per second of each handler writing to /dev/null, for the line a host
// task logs: a message with the fields host, address and state.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "pkg/common/log/log.h"

namespace zembrant::log {
namespace {

int devNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

Fields hostFields() {
  return {{"host", "web-frontend-eu-west-042"},
          {"address", "10.132.0.42"},
          {"state", Value::Enum(1, "CHANGED")}};
}

Record hostRecord() {
  return Record{hostFields(), Level::kInfo, std::chrono::system_clock::now(),
                "Service restarted"};
}

void handlerLines(benchmark::State& state, std::unique_ptr<Handler> handler) {
  const Record record = hostRecord();
  for (auto _ : state) benchmark::DoNotOptimize(handler->Handle(record));
  state.SetItemsProcessed(state.iterations());
}

void BM_TextHandler(benchmark::State& state) { handlerLines(state, NewTextHandler(devNull())); }
void BM_JSONHandler(benchmark::State& state) { handlerLines(state, NewJSONHandler(devNull())); }
void BM_FallbackHandler(benchmark::State& state) {
  handlerLines(state, NewFallbackHandler(devNull()));
}

// The whole path of a host task's line: attach the result's state to the
// host entry, merge, take the time, format and write.
void entryLines(benchmark::State& state, std::unique_ptr<Handler> (*make)(int)) {
  static Logger* logger = nullptr;
  if (state.thread_index() == 0) logger = new Logger(make(devNull()), Level::kInfo);
  // Threads start together only after thread 0 has passed this point.
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage): thread 0 has set it
  Entry host = logger->WithFields(
      {{"host", "web-frontend-eu-west-042"}, {"address", "10.132.0.42"}});
  for (auto _ : state) {
    host.WithFields({{"state", Value::Enum(1, "CHANGED")}}).Info("Service restarted");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TextEntry(benchmark::State& state) {
  entryLines(state, [](int fd) { return NewTextHandler(fd); });
}
void BM_JSONEntry(benchmark::State& state) {
  entryLines(state, [](int fd) { return NewJSONHandler(fd); });
}
void BM_FallbackEntry(benchmark::State& state) {
  entryLines(state, [](int fd) { return NewFallbackHandler(fd); });
}

// A call below the level: no merge, no clock, no formatting.
void BM_FilteredDebugf(benchmark::State& state) {
  Logger logger(NewTextHandler(devNull()), Level::kInfo);
  Entry host = logger.WithFields({{"host", "web-1"}});
  std::string arg = "argument";
  for (auto _ : state) host.Debugf("debug %s", arg);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TextHandler);
BENCHMARK(BM_JSONHandler);
BENCHMARK(BM_FallbackHandler);
BENCHMARK(BM_TextEntry)->Threads(1)->Threads(4);
BENCHMARK(BM_JSONEntry)->Threads(1)->Threads(4);
BENCHMARK(BM_FallbackEntry);
BENCHMARK(BM_FilteredDebugf);

}  // namespace
}  // namespace zembrant::log

BENCHMARK_MAIN();
