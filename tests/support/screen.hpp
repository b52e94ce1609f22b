#pragma once

#include <string>
#include <string_view>

namespace quorlane::testing_support {

// The text a terminal shows after receiving `bytes`, its lines joined by line feeds: a carriage
// return goes back to the start of the line, ESC [ K erases from there to the end of the line,
// a line feed starts the next line, and every other byte is written over what stands there.
// Enough for the tool's status line, whose characters each take one column.
std::string screenText(std::string_view bytes);

}  // namespace quorlane::testing_support
