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

std::string pad(const std::string& s, std::size_t width, bool right) {
  std::size_t w = displayWidth(s);
  std::string fill(width > w ? width - w : 0, ' ');
  return right ? fill + s : s + fill;
}

}  // namespace

std::string runSummary(const std::vector<SummaryRow>& rows, double totalSeconds, const std::string& reportPath) {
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

  std::array<std::size_t, kColumns> width{};
  for (const Line& l : lines)
    for (std::size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], displayWidth(l[i]));
  std::string out;
  for (const Line& l : lines) {
    std::string text;
    for (std::size_t i = 0; i < kColumns; ++i) {
      if (i > 0) text += "  ";
      // Names and states to the left, figures to the right.
      text += pad(l[i], width[i], i >= 1 && i <= 3);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  out += msg::fill(msg::kSummaryReport, reportPath.empty() ? std::string(msg::kStandardOutput.text) : printable(reportPath));
  return out;
}

}  // namespace ferrowain
