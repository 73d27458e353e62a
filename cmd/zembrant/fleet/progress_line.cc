#include "cmd/zembrant/fleet/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>


#include <fmt/format.h>

#include "pkg/common/base/file_io.h"

namespace zembrant::fleet {
namespace {

// A terminal that went away: nothing to do about it.
void writeAll(int fd, const std::string& text) { (void)base::WriteAll(fd, text); }

}  // namespace

bool ProgressLine::Wanted(int log_fd) { return log_fd != 2 && ::isatty(2) == 1 && ::isatty(log_fd) != 1; }

std::string ProgressLine::Text(const RunTally& tally, std::chrono::steady_clock::duration elapsed) {
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  if (tenths < 0) tenths = 0;
  size_t done = tally.done();
  size_t ok = tally.ok();
  return fmt::format("{}/{} hosts done, {} ok, {} failed, {}.{}s", done, tally.hosts(), ok, done - ok, tenths / 10,
                     tenths % 10);
}

ProgressLine::ProgressLine(const RunTally& tally, int fd, std::chrono::steady_clock::time_point start,
                           std::chrono::milliseconds interval)
    : tally_(tally), fd_(fd), start_(start), interval_(interval), thread_([this] { loop(); }) {}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ProgressLine::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    draw(Text(tally_, std::chrono::steady_clock::now() - start_));
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
  lock.unlock();
  if (drawn_ > 0) writeAll(fd_, "\r" + std::string(drawn_, ' ') + "\r");
}

// The text is ASCII, so its length is its width on the terminal. A line
// as wide as the terminal or wider would wrap, and the carriage return would
// then redraw only its last row: it is cut to fit.
void ProgressLine::draw(const std::string& full) {
  size_t fits = full.size();
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) fits = size.ws_col - 1u;
  std::string text = full.substr(0, fits);
  drawn_ = std::min(drawn_, fits);
  std::string out = "\r" + text;
  if (text.size() < drawn_) out.append(drawn_ - text.size(), ' ');
  writeAll(fd_, out);
  drawn_ = std::max(drawn_, text.size());
}

}  // namespace zembrant::fleet
