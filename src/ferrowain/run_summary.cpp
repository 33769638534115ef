#include "ferrowain/run_summary.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/error.h"
#include "common/messages.h"
#include "common/printable.h"
#include "common/utf8.h"

namespace ferrowain {

namespace {

std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return msg::fill(msg::kSeconds, buf);
}

// Rows per second; "-" where the time is too short to say.
std::string rateText(int64_t rows, double s) {
  if (s < 0.001 || rows == 0) return "-";
  return std::to_string(static_cast<int64_t>(static_cast<double>(rows) / s));
}

constexpr std::size_t kColumns = 5;
using Line = std::array<std::string, kColumns>;
enum Column { kTable, kRows, kTime, kRate, kState };

std::string pad(const std::string& s, std::size_t width, bool right) {
  std::size_t w = displayWidth(s);
  std::string fill(width > w ? width - w : 0, ' ');
  return right ? fill + s : s + fill;
}

// s in at most cols columns, an ellipsis for what was cut: from the end, or
// (keepTail) from the start, so a path keeps its file name.
std::string fitText(const std::string& s, std::size_t cols, bool keepTail = false) {
  if (displayWidth(s) <= cols) return s;
  if (cols == 0) return "";
  const std::string ellipsis = "…";
  if (!keepTail) return std::string(clipToWidth(s, cols - 1)) + ellipsis;
  std::size_t from = 0;
  while (from < s.size() && displayWidth(std::string_view(s).substr(from)) > cols - 1) {
    ++from;
    while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  }
  return ellipsis + s.substr(from);
}

std::string layout(const std::vector<Line>& lines, const std::array<bool, kColumns>& shown, std::size_t tableWidth) {
  std::array<std::size_t, kColumns> width{};
  for (const Line& l : lines)
    for (std::size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], displayWidth(l[i]));
  width[kTable] = std::min(width[kTable], tableWidth);
  std::string out;
  for (const Line& l : lines) {
    std::string text;
    for (std::size_t i = 0; i < kColumns; ++i) {
      if (!shown[i]) continue;
      if (!text.empty() || i > 0) text += "  ";
      std::string cell = i == kTable ? fitText(l[i], width[i]) : l[i];
      // Names and states to the left, figures to the right.
      text += pad(cell, width[i], i >= kRows && i <= kRate);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

std::size_t widest(const std::string& lines) {
  std::size_t w = 0;
  for (std::size_t at = 0, end; at < lines.size(); at = end + 1) {
    end = lines.find('\n', at);
    w = std::max(w, displayWidth(std::string_view(lines).substr(at, end - at)));
  }
  return w;
}

// The table in at most cols columns: the rate goes first, then the time, then
// the table names are shortened; only then are lines cut.
std::string fittedTable(const std::vector<Line>& lines, std::size_t cols) {
  std::array<bool, kColumns> shown{true, true, true, true, true};
  std::size_t names = 0;
  for (const Line& l : lines) names = std::max(names, displayWidth(l[kTable]));
  std::string out = layout(lines, shown, names);
  if (cols == 0 || widest(out) <= cols) return out;
  for (Column dropped : {kRate, kTime}) {
    shown[dropped] = false;
    out = layout(lines, shown, names);
    if (widest(out) <= cols) return out;
  }
  std::size_t over = widest(out) - cols;
  std::size_t least = displayWidth(lines.back()[kTable]);  // the totals' label stays whole
  out = layout(lines, shown, names > over + least ? names - over : least);
  if (widest(out) <= cols) return out;
  std::string cut;
  for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    cut += fitText(out.substr(at, end - at), cols) + "\n";
  }
  return cut;
}

}  // namespace

std::string runSummary(const std::vector<SummaryRow>& rows, double totalSeconds, const std::string& reportPath,
                       int columns) {
  std::vector<Line> lines;
  lines.push_back({std::string(msg::kSummaryTable.text), std::string(msg::kSummaryRows.text),
                   std::string(msg::kSummaryTime.text), std::string(msg::kSummaryRate.text),
                   std::string(msg::kSummaryState.text)});
  int64_t totalRows = 0;
  for (const SummaryRow& r : rows) {
    lines.push_back({r.table, std::to_string(r.rows), secondsText(r.seconds), rateText(r.rows, r.seconds), r.state});
    totalRows += r.rows;
  }
  lines.push_back({msg::fill(msg::kSummaryTotal, rows.size()), std::to_string(totalRows), secondsText(totalSeconds),
                   rateText(totalRows, totalSeconds), ""});

  // The last column stays free, as for the status line: writing it makes
  // some terminals wrap at once.
  std::size_t cols = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  std::string out = fittedTable(lines, cols);
  std::string verified = msg::fill(msg::kSummaryVerified, rows.size(), rows.size());
  std::string report = msg::fill(msg::kSummaryReport,
                                 reportPath.empty() ? std::string(msg::kStandardOutput.text) : printable(reportPath));
  if (cols > 0) {
    verified = fitText(verified, cols);
    std::string head = msg::fill(msg::kSummaryReport, "");
    std::size_t headWidth = displayWidth(head);
    std::string path = report.substr(head.size());
    report = head + fitText(path, cols > headWidth ? cols - headWidth : 1, true);
  }
  return out + verified + "\n" + report + "\n";
}

}  // namespace ferrowain
