/*
 * Replays bytes on a growing list of lines, keeping a write column on the last one, and joins the
 * lines at the end.
 */
#include "screen.hpp"

#include <vector>

namespace quorlane::testing_support {

std::string screenText(std::string_view bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string& line = lines.back();
    const char byte = bytes[at];
    if (byte == '\r') {
      column = 0;
    } else if (byte == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (bytes.substr(at).starts_with("\x1b[K")) {
      // Cuts at the column: "abc\rx" followed by the erase sequence leaves "x".
      line.resize(std::min(line.size(), column));
      // The loop's own step skips the third byte of the sequence.
      at += 2;
    } else {
      if (column < line.size()) {
        line[column] = byte;
      } else {
        line.resize(column, ' ');
        line += byte;
      }
      ++column;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    // Feeds go between lines only, so "a\n" comes back as "a\n", its second line being empty.
    if (i + 1 < lines.size()) {
      text += '\n';
    }
  }
  return text;
}

}  // namespace quorlane::testing_support
