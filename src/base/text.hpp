#pragma once

#include "base/clock.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlane {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when its first byte does not
// begin one (a stray continuation byte, an overlong form, a surrogate, a cut-off sequence).
std::size_t utf8SequenceLength(std::string_view text);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

// `text` with every occurrence of `secret` replaced by "[redacted]"; unchanged for an empty
// secret.
std::string redact(std::string_view text, std::string_view secret);

// A text cut to at most `limit` bytes for a message, with `secret` redacted before the cut, so
// that no start of it survives where the text ends. `text` may be only the beginning of a
// longer one (`whole` false): an occurrence that begins at its end is left out too. The cut never
// splits a UTF-8 character.
struct ShortenedText {
  std::string text;
  bool cut = false;  // something of the whole was left out
};
ShortenedText redactAndShorten(std::string_view text, std::string_view secret, std::size_t limit,
                               bool whole = true);

// A text in double quotes with backslash escapes (\", \\, \n, \t, ...); printable characters,
// non-ASCII ones included, stay as they are; other characters and bad bytes become \x, \u or
// \U escapes.
std::string quote(std::string_view text);

// `text` without the characters of the Unicode White_Space property at either end.
std::string_view trimSpace(std::string_view text);

// `text` on one line: each run of White_Space characters that holds a CR or LF becomes one
// space; other runs, and bytes that are not UTF-8, stay as they are.
std::string joinLines(std::string_view text);

// True when `text` holds a character of the Unicode White_Space property.
bool containsSpace(std::string_view text);

// `text` with the ASCII letters A to Z lower-cased and every other byte kept.
std::string asciiLower(std::string_view text);
// True when the texts are equal once ASCII letters are lower-cased: for protocol words and
// keywords, where no other character may stand in for a letter.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, compared as equalsIgnoringAsciiCase compares.
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// True when the two texts are equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

// `text` under simple case folding with everything but letters and digits left out, so that
// texts which differ only in case, spacing and punctuation give the same key.
std::string foldedLettersAndDigits(std::string_view text);
// The same into `out`, whose room is reused.
void foldLettersAndDigits(std::string_view text, std::string& out);

// `text` upper-cased character by character (simple Unicode mapping).
std::string toUpper(std::string_view text);

// The compact form of a time span: 15m0s, 1.5s, 2h0m0s, 250ms, 0s.
std::string formatDuration(Duration duration);

// A record as {Name:value Name:value}: fields in the given order, values as given.
std::string formatRecord(const std::vector<std::pair<std::string_view, std::string>>& fields);

// Local time in RFC 3339 to the second, with a numeric offset or Z: 2024-01-15T13:00:00+01:00.
std::string formatRfc3339Local(WallTime time);

}  // namespace quorlane
