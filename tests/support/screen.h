// What an operator would see: a small terminal fed the bytes a program wrote,
// enough of one to judge a status line (characters by display width,
// autowrap with the last column's pending wrap, carriage return, line feed,
// erase to the end of the line or the screen, autowrap on and off). A resize
// rewraps the text as the common terminal emulators do, the cursor kept at
// its place in the text. Other control sequences are counted as unknown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrowain::testing {

class Screen {
 public:
  explicit Screen(int cols);
  void feed(std::string_view bytes);
  void resize(int cols);
  // The rows from the first to the last that holds text, trailing blanks cut.
  std::vector<std::string> rows() const;
  int unknownSequences() const { return unknown_; }

 private:
  struct Cell {
    std::string text;  // "" for a blank or the right half of a wide character
    int width = 1;
  };
  struct Row {
    std::vector<Cell> cells;
    bool wrapped = false;  // continues on the next row
  };
  void put(std::string text, int width);
  void lineFeed();
  Row& row();
  void sequence(std::string_view params, char final);

  int cols_;
  std::vector<Row> rows_;
  int y_ = 0, x_ = 0;
  bool pendingWrap_ = false;
  bool autowrap_ = true;
  int unknown_ = 0;
  std::string escape_;  // an escape sequence not yet complete
  std::string utf8_;    // a character not yet complete
};

}  // namespace ferrowain::testing
