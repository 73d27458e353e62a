#include "cmd/agent/audit.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/common/base/text.h"

namespace zembrant::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Field bounds: quoting makes a byte at most four (\xNN), so a line of
// the longest fields stays under kMaxAuditLine.
constexpr size_t kMaxName = 128;
constexpr size_t kMaxCall = 256;
constexpr size_t kMaxRequest = 3072;
constexpr size_t kMaxOutcome = 512;
constexpr size_t kMaxPeer = 64;
// The writer writes at most this much at once, so a recovering sink gets
// the oldest lines first and the queue shrinks in steps.
constexpr size_t kBatch = 64 << 10;
// A failing write (not a blocked one) is tried again after this long.
constexpr std::chrono::milliseconds kRetry{100};
// How long the destructor waits for the queue to go out.
constexpr std::chrono::milliseconds kFinalFlush{1000};

// The length of the longest prefix of `text` within `max` bytes that ends
// at a character start.
size_t cutPoint(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string cutNote(size_t cut) { return cut == 0 ? "" : fmt::format("...({} more bytes)", cut); }

// A field that is already quoted where needed, cut at a character.
std::string rawCut(std::string_view text, size_t max) {
  size_t keep = cutPoint(text, max);
  return std::string(text.substr(0, keep)) + cutNote(text.size() - keep);
}

}  // namespace

std::string QuoteCut(std::string_view text, size_t max) {
  size_t keep = cutPoint(text, max);
  return base::Quote(text.substr(0, keep)) + cutNote(text.size() - keep);
}

struct AuditLog::State {
  State(int fd_in, AuditBounds bounds_in) : fd(fd_in), bounds(bounds_in) {}

  bool acceptingLocked(Clock::time_point now) const {
    if (queued + in_flight > bounds.queue) return false;
    return !writing_since || now - *writing_since <= bounds.stall;
  }
  void pushLocked(std::string line) {
    queued += line.size();
    lines.push_back(std::move(line));
    wake.notify_one();
  }
  // Writes all of `data`, retrying a failing sink; returns when done or
  // when told to stop while failing.
  void writeOut(std::string_view data, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      lock.lock();
      bool stopping = stop;
      lock.unlock();
      if (stopping) break;
      std::this_thread::sleep_for(kRetry);
    }
    lock.lock();
  }
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || !lines.empty(); });
      if (lines.empty()) break;
      std::string batch;
      while (!lines.empty() && batch.size() < kBatch) {
        batch += lines.front();
        lines.pop_front();
      }
      queued -= batch.size();
      in_flight = batch.size();
      writing_since = Clock::now();
      writeOut(batch, lock);
      in_flight = 0;
      writing_since.reset();
      if (dropped > 0 && acceptingLocked(Clock::now())) {
        AuditEntry note;
        note.outcome = fmt::format("audit: {} lines dropped while the audit log could not be written", dropped);
        dropped = 0;
        pushLocked(Format(note, std::chrono::system_clock::now()) + "\n");
      }
      written.notify_all();
    }
    done = true;
    written.notify_all();
  }

  const int fd;
  const AuditBounds bounds;
  mutable std::mutex mu;
  std::condition_variable wake;     // lines to write, or stop
  std::condition_variable written;  // a batch went out, or the writer ended
  std::deque<std::string> lines;    // guarded by mu
  size_t queued = 0;                // bytes in `lines`; guarded by mu
  size_t in_flight = 0;             // bytes being written; guarded by mu
  std::optional<Clock::time_point> writing_since;  // guarded by mu
  uint64_t dropped = 0;             // guarded by mu
  bool stop = false;                // guarded by mu
  bool done = false;                // guarded by mu
};

AuditLog::AuditLog(int fd, AuditBounds bounds) : state_(std::make_shared<State>(fd, bounds)) {
  // The thread holds the state, not this object: it may outlive it,
  // blocked on a sink that never drains.
  std::thread([state = state_] { state->run(); }).detach();
}

AuditLog::~AuditLog() {
  std::unique_lock lock(state_->mu);
  state_->stop = true;
  state_->wake.notify_one();
  state_->written.wait_for(lock, kFinalFlush, [&] { return state_->done; });
}

void AuditLog::Write(const AuditEntry& entry) {
  std::string line = Format(entry, std::chrono::system_clock::now()) + "\n";
  // A connection that ran nothing may go unwritten while the sink is
  // blocked; a call that ran must not (no new call runs while the log is
  // blocked, so these stay as few as the calls in flight).
  std::lock_guard lock(state_->mu);
  size_t pending = state_->queued + state_->in_flight;
  if (!entry.ran &&
      (pending + line.size() > state_->bounds.hard_queue || !state_->acceptingLocked(Clock::now()))) {
    ++state_->dropped;
    return;
  }
  state_->pushLocked(std::move(line));
}

void AuditLog::Notice(std::string_view line) {
  std::lock_guard lock(state_->mu);
  if (state_->queued + state_->in_flight + line.size() > state_->bounds.hard_queue) return;
  state_->pushLocked(std::string(line.substr(0, kMaxAuditLine)) + "\n");
}

bool AuditLog::Accepting() const {
  std::lock_guard lock(state_->mu);
  return state_->acceptingLocked(Clock::now());
}

bool AuditLog::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  return state_->written.wait_until(lock, deadline, [&] {
    return state_->done || (state_->lines.empty() && state_->in_flight == 0);
  }) && state_->lines.empty() && state_->in_flight == 0;
}

std::string AuditLog::Format(const AuditEntry& e, std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  gmtime_r(&secs, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(e.duration).count();
  std::string client = QuoteCut(e.client, kMaxName);
  if (!e.cn.empty() && e.cn != e.client) client += " cn=" + QuoteCut(e.cn, kMaxName);
  return fmt::format("{}.{:03}Z client={} peer={} call={} request={} outcome={} duration={}.{:03}ms", stamp, ms % 1000,
                     client, rawCut(e.peer, kMaxPeer), rawCut(e.call, kMaxCall), rawCut(e.request, kMaxRequest),
                     QuoteCut(e.outcome, kMaxOutcome), took / 1000, took % 1000);
}

}  // namespace zembrant::agent
