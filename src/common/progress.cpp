#include "common/progress.h"

#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/printable.h"

namespace ferrowain {

namespace {

// Best effort: a terminal that cannot take the status line must not fail the
// command, so short writes and errors are given up on quietly.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr std::string_view kEraseLine = "\r\x1b[K";

}  // namespace

ProgressLine::ProgressLine(int fd) : fd_(fd), enabled_(::isatty(fd) == 1) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(std::string_view text) {
  if (!enabled_) return;
  std::string line(kEraseLine);
  line.append(printable(text));
  writeAll(fd_, line);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!enabled_ || !shown_) return;
  writeAll(fd_, kEraseLine);
  shown_ = false;
}

std::string progressText(std::string_view label, int64_t done, int64_t total, double seconds) {
  // A negative total is not known (nobody counted ahead): no share, no time left.
  std::string out = total < 0 ? cat(label, "：", done, " 行") : cat(label, "：", done, "/", total, " 行");
  if (seconds > 0.05 && done > 0) {
    int64_t rate = static_cast<int64_t>(static_cast<double>(done) / seconds);
    out += cat("，", rate, " 行/秒");
    if (total >= 0 && total > done && rate > 0) out += cat("，约剩 ", (total - done + rate - 1) / rate, " 秒");
  }
  return out;
}

RowProgress::RowProgress(ProgressLine* line, std::string label, int64_t totalRows)
    : line_(line != nullptr && line->enabled() ? line : nullptr),
      label_(std::move(label)),
      total_(totalRows),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {
  if (line_ != nullptr) line_->show(progressText(label_, 0, total_, 0));
}

void RowProgress::redraw(int64_t rowsDone, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(200)) return;
  lastDraw_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  line_->show(progressText(label_, rowsDone, total_, seconds));
}

}  // namespace ferrowain
