/*
 * Plays a program's output onto a grid of cells around one cursor, so that a test can read the
 * resulting text. Bytes are gathered into whole characters or escape sequences, which may be split
 * across calls, and then applied to the grid. Rows are added on demand, so there is no height
 * limit and no scrolling. Each row records whether its text ran on into the next, and a change of
 * width relies on that to rebuild the lines.
 */
#include "support/screen.h"

#include <algorithm>

#include "common/utf8.h"

namespace ferrowain::testing {

Screen::Screen(int cols) : cols_(cols) { rows_.emplace_back(); }

// Adds rows until the cursor's row exists and fills it to full width, so callers may index any
// column. The reference is good only until rows_ grows again, which is why put calls this anew
// after a line feed.
Screen::Row& Screen::row() {
  while (static_cast<int>(rows_.size()) <= y_) rows_.emplace_back();
  Row& r = rows_[static_cast<std::size_t>(y_)];
  if (static_cast<int>(r.cells.size()) < cols_) r.cells.resize(static_cast<std::size_t>(cols_));
  return r;
}

void Screen::lineFeed() {
  ++y_;
  row();
}

void Screen::put(std::string text, int width) {
  if (width == 0) return;  // combining marks and the like: not needed here
  // A character in the last column leaves the cursor there with the wrap pending; only the next
  // printable one moves down. A wide character that does not fit wraps early: with 10 columns and
  // x_ at 9, 9 + 2 > 10.
  if (pendingWrap_ || x_ + width > cols_) {
    if (autowrap_) {
      row().wrapped = true;
      lineFeed();
      x_ = 0;
    } else {
      x_ = cols_ - width;
    }
    pendingWrap_ = false;
  }
  Row& r = row();
  r.cells[static_cast<std::size_t>(x_)] = {std::move(text), width};
  // The right half gets width 0, so rows() adds no space for it.
  if (width == 2) r.cells[static_cast<std::size_t>(x_ + 1)] = {"", 0};
  x_ += width;
  if (x_ >= cols_) {
    x_ = cols_ - 1;
    pendingWrap_ = autowrap_;
  }
}

void Screen::sequence(std::string_view params, char final) {
  if (final == 'K' && (params.empty() || params == "0")) {
    Row& r = row();
    for (int i = x_; i < cols_; ++i) r.cells[static_cast<std::size_t>(i)] = {};
    r.wrapped = false;
  } else if (final == 'J' && (params.empty() || params == "0")) {
    sequence("", 'K');
    // Erasing to the end of the line has already made sure the cursor's row exists, so this only
    // drops the rows below it.
    rows_.resize(static_cast<std::size_t>(y_ + 1));
  } else if ((final == 'l' || final == 'h') && params == "?7") {
    autowrap_ = final == 'h';
  } else {
    ++unknown_;
  }
  pendingWrap_ = false;
}

void Screen::feed(std::string_view bytes) {
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!escape_.empty()) {
      escape_ += ch;
      if (escape_.size() == 2 && ch != '[') {
        ++unknown_;
        escape_.clear();
      } else if (escape_.size() > 2 && c >= 0x40 && c <= 0x7e) {
        // For ESC [ 0 K the stored sequence has four bytes, so the parameters are the one byte "0"
        // and the final byte is K. The size check above keeps the "[" itself, which lies in the
        // final byte range, from ending the sequence.
        sequence(std::string_view(escape_).substr(2, escape_.size() - 3), ch);
        escape_.clear();
      }
      continue;
    }
    if (!utf8_.empty() || c >= 0x80) {
      utf8_ += ch;
      std::size_t len = utf8SequenceLength(utf8_);
      // No UTF-8 character is longer than four bytes, so bytes that still have no length by then
      // are dropped.
      if (len == 0 && utf8_.size() >= 4) utf8_.clear();
      if (len != 0 && utf8_.size() == len) {
        put(utf8_, displayWidth(utf8Decode(utf8_, len)));
        utf8_.clear();
      }
      continue;
    }
    switch (ch) {
      case '\x1b':
        escape_ = ch;
        break;
      case '\r':
        x_ = 0;
        pendingWrap_ = false;
        break;
      case '\n':
        lineFeed();
        pendingWrap_ = false;
        break;
      case '\b':
        if (x_ > 0) --x_;
        pendingWrap_ = false;
        break;
      default:
        if (c >= 0x20 && c != 0x7f) put(std::string(1, ch), 1);
        else ++unknown_;
    }
  }
}

void Screen::resize(int cols) {
  // Join the wrapped rows into lines, note where the cursor is in its line,
  // and wrap the lines again at the new width.
  std::vector<std::vector<Cell>> lines;
  std::size_t cursorLine = 0, cursorAt = 0;
  bool newLine = true;
  for (std::size_t y = 0; y < rows_.size(); ++y) {
    if (newLine) lines.emplace_back();
    std::vector<Cell>& line = lines.back();
    std::vector<Cell> cells = rows_[y].cells;
    // Blanks at the end of a wrapped row are part of the running line and must stay; only the row
    // that ends a line is trimmed.
    if (!rows_[y].wrapped) {
      while (!cells.empty() && cells.back().text.empty() && cells.back().width == 1) cells.pop_back();
    }
    if (static_cast<int>(y) == y_) {
      cursorLine = lines.size() - 1;
      cursorAt = line.size() + static_cast<std::size_t>(x_);
    }
    line.insert(line.end(), cells.begin(), cells.end());
    newLine = !rows_[y].wrapped;
  }
  cols_ = cols;
  rows_.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t first = rows_.size();
    std::vector<Cell>& line = lines[i];
    // Rounds up, with at least one row so that empty lines survive: 25 cells at 10 columns give 34
    // / 10 = 3 rows, and 0 cells give 0, raised to 1.
    std::size_t n = std::max<std::size_t>(1, (line.size() + static_cast<std::size_t>(cols) - 1) / static_cast<std::size_t>(cols));
    for (std::size_t k = 0; k < n; ++k) {
      Row r;
      auto from = line.begin() + static_cast<std::ptrdiff_t>(std::min(line.size(), k * static_cast<std::size_t>(cols)));
      auto to = line.begin() + static_cast<std::ptrdiff_t>(std::min(line.size(), (k + 1) * static_cast<std::size_t>(cols)));
      r.cells.assign(from, to);
      r.cells.resize(static_cast<std::size_t>(cols));
      r.wrapped = k + 1 < n;
      rows_.push_back(std::move(r));
    }
    if (i == cursorLine) {
      // An offset of 23 at 10 columns lands two rows below the line's first, in column 3.
      y_ = static_cast<int>(first + cursorAt / static_cast<std::size_t>(cols));
      x_ = static_cast<int>(cursorAt % static_cast<std::size_t>(cols));
    }
  }
  pendingWrap_ = false;
  row();
}

std::vector<std::string> Screen::rows() const {
  std::vector<std::string> out;
  for (const Row& r : rows_) {
    std::string text;
    for (const Cell& c : r.cells) text += c.text.empty() && c.width == 1 ? " " : c.text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(text);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  std::size_t first = 0;
  while (first < out.size() && out[first].empty()) ++first;
  return std::vector<std::string>(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace ferrowain::testing
