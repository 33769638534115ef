#include "common/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "common/error.h"
#include "common/messages.h"
#include "common/utf8.h"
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

// The cursor is kept at the start of the status line (see show()), so going
// back to column 0 and erasing to the end of the screen takes all of it, even
// the rows a narrower window has wrapped it into.
constexpr std::string_view kErase = "\r\x1b[J";
// Autowrap off while the text is written: a line drawn for a width the
// window has just left is cut by the terminal instead of wrapping.
constexpr std::string_view kNoWrap = "\x1b[?7l";
constexpr std::string_view kWrap = "\x1b[?7h";

int terminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Set by SIGWINCH; the next draw comes at once rather than at its time.
std::atomic<bool> gResized{false};

void onResize(int) { gResized.store(true); }

void watchResizes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = onResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
  });
}

// A terminal that takes no control sequences (TERM=dumb) gets no status line.
bool drawsOn(int fd) {
  if (::isatty(fd) != 1) return false;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

// What a verified row costs against a copied one (scans run about ten times
// as fast as the copy, docs/performance.md).
constexpr double kScanCost = 0.1;

double cost(Work w) { return w == Work::Copy ? 1.0 : kScanCost; }

}  // namespace

std::string_view clipLine(std::string_view text, int cols) {
  if (cols <= 1) return text;
  return clipToWidth(text, static_cast<std::size_t>(cols - 1));
}

ProgressLine::ProgressLine(int fd) : fd_(fd), terminal_(::isatty(fd) == 1), enabled_(drawsOn(fd)) {
  if (enabled_) watchResizes();
}

ProgressLine::~ProgressLine() { clear(); }

int ProgressLine::columns() const { return terminal_ ? terminalColumns(fd_) : 0; }

bool ProgressLine::resizePending() const { return gResized.load(); }

void ProgressLine::show(std::string_view text) {
  if (!enabled_) return;
  last_.assign(text);
  gResized.store(false);  // the width is asked now, after the resize
  std::string line(kErase);
  line += kNoWrap;
  line.append(clipLine(printable(text), terminalColumns(fd_)));
  line += kWrap;
  // Back to the line's start: the echo of a Ctrl-C lands inside the line
  // instead of wrapping below it, and a window that rewraps the line keeps
  // the cursor on its first row, where the erase starts.
  line += '\r';
  writeAll(fd_, line);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!enabled_ || !shown_) return;
  writeAll(fd_, kErase);
  shown_ = false;
}

void ProgressLine::note(std::string_view text) {
  bool redraw = shown_;
  clear();
  // One line whatever the text holds: it may carry names another session chose.
  writeAll(fd_, cat(msg::kLinePrefix.text, printable(text), "\n"));
  if (redraw) show(std::string(last_));
}

void ProgressLine::print(std::string_view lines) {
  if (!terminal_) return;
  clear();
  writeAll(fd_, lines);
}

std::string progressText(std::string_view label, int64_t done, int64_t total, double seconds) {
  // A negative total is not known (nobody counted ahead): no share, no time left.
  std::string out = total < 0 ? msg::fill(msg::kRowsDone, label, done) : msg::fill(msg::kRowsOfTotal, label, done, total);
  if (seconds > 0.05 && done > 0) {
    int64_t rate = static_cast<int64_t>(static_cast<double>(done) / seconds);
    out += msg::fill(msg::kRowRate, rate);
    if (total >= 0 && total > done && rate > 0) out += msg::fill(msg::kTimeLeft, (total - done + rate - 1) / rate);
  }
  return out;
}

std::string runText(bool verifying, int64_t tablesDone, int64_t tables, int64_t rowsDone, int64_t rows,
                    int64_t secondsLeft) {
  std::string out =
      msg::fill(msg::kRunWhole, verifying ? msg::kRunVerifying.text : "", tablesDone, tables, rowsDone, rows);
  if (secondsLeft >= 0) out += msg::fill(msg::kTimeLeft, secondsLeft);
  return out;
}

RunProgress::RunProgress(int64_t tables, int64_t rows)
    : tables_(tables), rows_(rows), start_(std::chrono::steady_clock::now()) {}

void RunProgress::beginVerification() {
  verifying_ = true;
  tablesDone_ = 0;
  rowsDone_ = 0;
}

void RunProgress::finishTable(int64_t rows, Work work) {
  ++tablesDone_;
  rowsDone_ += rows;
  unitsDone_ += static_cast<double>(rows) * cost(work);
}

double RunProgress::unitsDone(int64_t rowsInTable, Work work) const {
  return unitsDone_ + static_cast<double>(rowsInTable) * cost(work);
}

std::string RunProgress::text(int64_t rowsInTable, Work work) const {
  int64_t rowsDone = rowsDone_ + rowsInTable;
  // Still to do: the rest of this phase and, while copying, the whole
  // verification; rows still to copy are taken as copies.
  int64_t left = rows_ > rowsDone ? rows_ - rowsDone : 0;
  double unitsLeft = verifying_ ? static_cast<double>(left) * kScanCost
                                : static_cast<double>(left) + static_cast<double>(rows_) * kScanCost;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double units = unitsDone(rowsInTable, work);
  int64_t secondsLeft = -1;
  if (seconds > 0.05 && units > 0) secondsLeft = static_cast<int64_t>(unitsLeft * seconds / units + 0.999);
  return runText(verifying_, tablesDone_, tables_, rowsDone, rows_, secondsLeft);
}

RowProgress::RowProgress(ProgressLine* line, std::string label, int64_t totalRows, Work work)
    : line_(line != nullptr && line->enabled() ? line : nullptr),
      label_(std::move(label)),
      total_(totalRows),
      work_(work),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {
  if (line_ != nullptr) redraw(0, true);
}

void RowProgress::done(int64_t rowsDone) {
  if (line_ == nullptr) return;
  redraw(rowsDone, true);
  if (RunProgress* run = line_->run()) run->finishTable(rowsDone, work_);
}

void RowProgress::redraw(int64_t rowsDone, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(200) && !line_->resizePending()) return;
  lastDraw_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  std::string text = progressText(label_, rowsDone, total_, seconds);
  if (RunProgress* run = line_->run()) text += run->text(rowsDone, work_);
  line_->show(text);
}

}  // namespace ferrowain
