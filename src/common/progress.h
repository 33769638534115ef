// A live status line for an operator watching a terminal. It is written to
// standard error only when standard error is a terminal; to a pipe or a file
// nothing extra is ever written, so logs and scripted callers see exactly the
// command's output. The line is cleared when the owner goes away, before any
// error or success line is printed, so those always stand alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowain {

class ProgressLine {
 public:
  explicit ProgressLine(int fd = 2);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // Replaces the line's text.
  void show(std::string_view text);
  // Erases the line (it may be shown again later).
  void clear();

 private:
  int fd_;
  bool enabled_;
  bool shown_ = false;
};

// Progress of one step over a number of rows (negative: not known). tick()
// is cheap enough for the per-row loops: it looks at the clock only every
// few thousand rows and redraws at most a few times a second.
class RowProgress {
 public:
  RowProgress(ProgressLine* line, std::string label, int64_t totalRows);
  void tick(int64_t rowsDone) {
    if (line_ == nullptr || (rowsDone & 4095) != 0) return;
    redraw(rowsDone, false);
  }
  void done(int64_t rowsDone) {
    if (line_ != nullptr) redraw(rowsDone, true);
  }

 private:
  void redraw(int64_t rowsDone, bool force);

  ProgressLine* line_;
  std::string label_;
  int64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// The text RowProgress draws (exposed for tests): label, rows done of total,
// rows per second and the estimated time left.
std::string progressText(std::string_view label, int64_t done, int64_t total, double seconds);

}  // namespace ferrowain
