// A live status line for an operator watching a terminal. It is written to
// standard error only when standard error is a terminal; to a pipe or a file
// nothing extra is ever written, so logs and scripted callers see exactly the
// command's output, and to a terminal that takes no control sequences
// (TERM=dumb) no status line either. The line is cleared when the owner goes
// away, before any error or success line is printed, so those always stand
// alone. It is clipped to one column less than the terminal's width (asked
// anew at every draw, and drawn again at once after a resize): a line that
// wrapped could no longer be erased.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/interrupt.h"

namespace ferrowain {

class RunProgress;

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
  // Writes whole lines (the end-of-run summary) after erasing the status
  // line; on any terminal, TERM=dumb too, and never to a pipe or a file.
  void print(std::string_view lines);
  // The terminal's width for print(); 0 when unknown or not a terminal.
  int columns() const;
  // The window was resized since the last draw: draw now, whatever the rate.
  bool resizePending() const;
  // Writes one operator line ("ferrowain: " and text) whether or not the
  // output is a terminal, for what a run says while it goes on (it waits for
  // another run); the status line is drawn again below it.
  void note(std::string_view text);

  // The whole run the per-table progress belongs to, if any.
  void setRun(RunProgress* run) { run_ = run; }
  RunProgress* run() const { return run_; }

 private:
  int fd_;
  bool terminal_;
  bool enabled_;
  bool shown_ = false;
  std::string last_;  // the status line's text, drawn again after a note
  RunProgress* run_ = nullptr;
};

// The kind of pass over a table's rows: a copy is bound by the server's
// inserts, a scan (a confirming source scan, a verification) runs about ten
// times as fast; the run's time left weighs them so.
enum class Work { Copy, Scan };

// The run as a whole, in two phases: first every table is copied or
// confirmed, then every table is verified. It adds "全程" (tables done of
// all, rows done of all, time left for the run) to each table's line.
class RunProgress {
 public:
  RunProgress(int64_t tables, int64_t rows);
  void beginVerification();
  // A table's pass ended with rows rows.
  void finishTable(int64_t rows, Work work);
  // The run's part of a line while the current table has done rows rows.
  std::string text(int64_t rowsInTable, Work work) const;

 private:
  double unitsDone(int64_t rowsInTable, Work work) const;

  int64_t tables_, rows_;
  bool verifying_ = false;
  int64_t tablesDone_ = 0, rowsDone_ = 0;  // of the current phase
  double unitsDone_ = 0;                   // of the whole run
  std::chrono::steady_clock::time_point start_;
};

// Progress of one pass over a number of rows (negative: not known). tick()
// is cheap enough for the per-row loops: it looks at the clock only every
// few thousand rows and redraws at most a few times a second.
class RowProgress {
 public:
  RowProgress(ProgressLine* line, std::string label, int64_t totalRows, Work work = Work::Scan);
  // Also where a long loop notices that the operator stopped the command.
  void tick(int64_t rowsDone) {
    if ((rowsDone & 4095) != 0) return;
    interrupt::throwIfRequested();
    if (line_ != nullptr) redraw(rowsDone, false);
  }
  void done(int64_t rowsDone);

 private:
  void redraw(int64_t rowsDone, bool force);

  ProgressLine* line_;
  std::string label_;
  int64_t total_;
  Work work_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// The text RowProgress draws (exposed for tests): label, rows done of total,
// rows per second and the estimated time left.
std::string progressText(std::string_view label, int64_t done, int64_t total, double seconds);
// The run's part: phase, tables and rows done of all, the time left for the run.
std::string runText(bool verifying, int64_t tablesDone, int64_t tables, int64_t rowsDone, int64_t rows,
                    int64_t secondsLeft);
// The line as drawn on a terminal cols columns wide: the last column stays
// free (writing it makes some terminals wrap at once); 0 is an unknown width.
std::string_view clipLine(std::string_view text, int cols);

}  // namespace ferrowain
