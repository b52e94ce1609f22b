/*
 * Works through UTF-8 text one character at a time, and renders durations, records and local
 * times. The scanning functions share decode(), which reads the character at the front of a view
 * and gives length 0 for a bad byte; their loops then move on by that length or deal with the
 * single byte. Depending on the function, a bad byte is replaced, escaped, kept or dropped.
 * Comparison without regard to case works either on ASCII bytes or through Unicode folding.
 * Nothing here keeps state between calls.
 */
#include "base/text.hpp"

#include "base/error.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <ctime>

namespace quorlane {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Decoded {
  char32_t codePoint;
  std::size_t length;  // 0: invalid byte
};

// utf8proc_iterate returns 0 for empty text and a negative code for a bad sequence; both become
// length 0. Callers must test the length, not the code point: a genuine U+FFFD in the text decodes
// to the same code point with length 3.
Decoded decode(std::string_view text) {
  utf8proc_int32_t codePoint = -1;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                       static_cast<utf8proc_ssize_t>(text.size()), &codePoint);
  if (length <= 0) {
    return {0xFFFD, 0};
  }
  return {static_cast<char32_t>(codePoint), static_cast<std::size_t>(length)};
}

// The case folding of one character: one code point for most, several for a few (the sharp s
// folds to ss). Comparing these one character at a time is simple case folding: characters
// that fold to several match only characters with the same folding (capital sharp s matches
// sharp s), never a run of characters.
struct Folded {
  utf8proc_int32_t codePoints[4];
  utf8proc_ssize_t count;

  // The four-iterator std::equal also compares the counts, so a folding to "ss" does not match a
  // single "s".
  bool operator==(const Folded& other) const {
    return std::equal(codePoints, codePoints + count, other.codePoints,
                      other.codePoints + other.count);
  }
};

Folded caseFold(char32_t c) {
  Folded folded{};
  int boundary = 0;
  folded.count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded.codePoints, 4,
                                         UTF8PROC_CASEFOLD, &boundary);
  // utf8proc reports the count it needs even when that exceeds the four slots, and a negative code
  // on failure. In both cases the character stands for itself, which keeps count within the array
  // for operator==.
  if (folded.count < 1 || folded.count > 4) {
    folded.codePoints[0] = static_cast<utf8proc_int32_t>(c);
    folded.count = 1;
  }
  return folded;
}

// The simple case folding of one character: its one-character folding, or else its lower case
// (the capital sharp s folds to the sharp s, which stays itself).
char32_t simpleFold(char32_t c) {
  const Folded folded = caseFold(c);
  if (folded.count == 1) {
    return static_cast<char32_t>(folded.codePoints[0]);
  }
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// Combining marks do not count, so "e" followed by U+0301 adds only "e" to a folded key, while the
// single character U+00E9 stays whole.
bool isLetterOrDigit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

void appendUtf8(std::string& out, char32_t codePoint) {
  utf8proc_uint8_t buffer[4];
  // Four bytes hold the longest UTF-8 sequence. For a code point beyond U+10FFFF the length is 0
  // and nothing is appended.
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool isPrintable(char32_t codePoint) {
  if (codePoint == U' ') {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendQuotedCodePoint(std::string& out, char32_t c) {
  // The quote and the backslash are printable by category, so they must be handled before that
  // test.
  switch (c) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (isPrintable(c)) {
    appendUtf8(out, c);
  } else if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

// The list is spelled out because tab and the line ends are controls by category, not separators.
// The zero width space U+200B lies just past the range and is not white space.
bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Renders a fraction of `unit` units, without trailing zeros: 1.5, 250, 0.001.
void appendFraction(std::string& out, std::int64_t value, std::int64_t unit) {
  // Needs a `value` that is not negative and a `unit` that is a power of ten, as each pass below
  // yields one decimal place. With value 1500000 and unit 1000000 the whole part is 1, the digits
  // are 500000, and trimming leaves 1.5.
  out += fmt::format("{}", value / unit);
  std::int64_t rest = value % unit;
  if (rest == 0) {
    return;
  }
  std::string digits;
  for (std::int64_t scale = unit / 10; scale > 0; scale /= 10) {
    digits += static_cast<char>('0' + rest / scale % 10);
  }
  // As the rest is not 0, at least one digit survives and the point never stands alone.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
  }
  out += '.';
  out += digits;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  return decode(text).length;
}

// Each bad byte gets its own U+FFFD: a sequence cut off after two of its three bytes yields two of
// them. The result can thus grow past the reserved size.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the valid run up to the next bad byte in one piece.
    std::size_t run = i;
    while (run < text.size()) {
      const std::size_t length =
          static_cast<unsigned char>(text[run]) < 0x80 ? 1 : utf8SequenceLength(text.substr(run));
      if (length == 0) {
        break;
      }
      run += length;
    }
    out.append(text.substr(i, run - i));
    // The inner loop stops short of the end only at a bad byte, so this is the one to replace.
    if (run < text.size()) {
      out += kReplacementCharacter;
      ++run;
    }
    i = run;
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text.substr(i));
    if (d.length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    appendQuotedCodePoint(out, d.codePoint);
    i += d.length;
  }
  out += '"';
  return out;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text.substr(begin));
    if (d.length == 0 || !isWhiteSpace(d.codePoint)) {
      break;
    }
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Continuation bytes look like 10xxxxxx, so stepping over at most three of them reaches the
    // lead byte. For a final U+3000 (E3 80 80) `start` ends up three bytes before `end`.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const Decoded d = decode(text.substr(start, end - start));
    // The character must fill the whole stretch. A space followed by a stray 0x80 decodes to
    // length 1 out of 2, so trimming stops there.
    if (d.length != end - start || !isWhiteSpace(d.codePoint)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string joinLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    bool breaksLine = false;
    // Collects one run of white space; at the end of the text decode() gives length 0 and ends it.
    // "a \r\n b" becomes "a b", while two plain spaces between words stay two.
    for (;;) {
      const Decoded d = decode(text.substr(end));
      if (d.length == 0 || !isWhiteSpace(d.codePoint)) {
        break;
      }
      breaksLine = breaksLine || d.codePoint == U'\n' || d.codePoint == U'\r';
      end += d.length;
    }
    if (end == i) {
      // One byte at a time is enough: the remaining bytes of a longer character do not decode by
      // themselves and are copied the same way.
      out += text[i++];
      continue;
    }
    if (breaksLine) {
      out += ' ';
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

bool containsSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text.substr(i));
    if (d.length == 0) {
      ++i;  // a bad byte is no white space
      continue;
    }
    if (isWhiteSpace(d.codePoint)) {
      return true;
    }
    i += d.length;
  }
  return false;
}

namespace {
// Unlike std::tolower this ignores the locale and leaves bytes from 0x80 up alone, so UTF-8
// sequences stay intact.
char asciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLowerChar);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLowerChar(x) == asciiLowerChar(y); });
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool equalFold(std::string_view a, std::string_view b) {
  // Two offsets are needed because matching characters may differ in length: "k" takes one byte,
  // the Kelvin sign U+212A three.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded x = decode(a.substr(i));
    const Decoded y = decode(b.substr(j));
    // When either side fails to decode, the raw bytes must be identical.
    if (x.length == 0 || y.length == 0) {
      if (a[i] != b[j]) {
        return false;
      }
      ++i;
      ++j;
      continue;
    }
    if (x.codePoint != y.codePoint && !(caseFold(x.codePoint) == caseFold(y.codePoint))) {
      return false;
    }
    i += x.length;
    j += y.length;
  }
  // The loop ends when either text runs out; a mere prefix is not equal.
  return i == a.size() && j == b.size();
}

std::string foldedLettersAndDigits(std::string_view text) {
  std::string out;
  foldLettersAndDigits(text, out);
  return out;
}

void foldLettersAndDigits(std::string_view text, std::string& out) {
  // `text` must not be a view into `out`, which is emptied before the text is read.
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte >= 'A' && byte <= 'Z') {
        out += static_cast<char>(byte + ('a' - 'A'));
      } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const Decoded d = decode(text.substr(i));
    // A bad byte has length 0, so at least one byte is skipped to keep the loop moving.
    i += std::max<std::size_t>(d.length, 1);
    if (d.length != 0 && isLetterOrDigit(d.codePoint)) {
      appendUtf8(out, simpleFold(d.codePoint));
    }
  }
}

std::string toUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text.substr(i));
    if (d.length == 0) {
      out += text[i];
      ++i;
      continue;
    }
    // One code point gives one code point, but its byte length may change, so offsets into `text`
    // do not fit the result.
    appendUtf8(out,
               static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.codePoint))));
    i += d.length;
  }
  return out;
}

std::string formatDuration(Duration duration) {
  std::int64_t ns = duration.count();
  if (ns == 0) {
    return "0s";
  }
  std::string out;
  // The sign goes out first, so that the divisions below work on a positive count.
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  constexpr std::int64_t kMicro = 1000;
  constexpr std::int64_t kMilli = 1000 * kMicro;
  constexpr std::int64_t kSecond = 1000 * kMilli;
  if (ns < kMicro) {
    return out + fmt::format("{}ns", ns);
  }
  if (ns < kMilli) {
    appendFraction(out, ns, kMicro);
    return out + "\xC2\xB5s";
  }
  if (ns < kSecond) {
    appendFraction(out, ns, kMilli);
    return out + "ms";
  }
  // 90.5 seconds give 0 hours, 1 minute and 30.5 seconds: "1m30.5s". Once hours are shown the
  // minutes are too, even when 0, as in "2h0m0s".
  const std::int64_t hours = ns / (3600 * kSecond);
  const std::int64_t minutes = ns / (60 * kSecond) % 60;
  const std::int64_t belowMinute = ns % (60 * kSecond);
  if (hours > 0) {
    out += fmt::format("{}h", hours);
  }
  if (hours > 0 || minutes > 0) {
    out += fmt::format("{}m", minutes);
  }
  appendFraction(out, belowMinute, kSecond);
  return out + "s";
}

std::string formatRecord(const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += fields[i].first;
    out += ':';
    out += fields[i].second;
  }
  out += '}';
  return out;
}

std::string formatRfc3339Local(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // tm_gmtoff counts seconds east of UTC.
  long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    return out + "Z";
  }
  // Splitting off the sign keeps it out of the minutes: -210 becomes -03:30.
  const char sign = offsetMinutes < 0 ? '-' : '+';
  offsetMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return out + fmt::format("{}{:02}:{:02}", sign, offsetMinutes / 60, offsetMinutes % 60);
}

std::string redact(std::string_view text, std::string_view secret) {
  return Error::maskText(text, secret, "[redacted]");
}

ShortenedText redactAndShorten(std::string_view text, std::string_view secret, std::size_t limit,
                               bool whole) {
  // Redaction runs before the cut, while a secret lying across the limit is still whole. A partial
  // text counts as cut even when it is short.
  ShortenedText shortened{redact(text, secret), !whole};
  std::string& out = shortened.text;
  if (!whole && !secret.empty()) {
    // The rest of an occurrence at the end was never received.
    for (std::size_t length = std::min(secret.size() - 1, out.size()); length > 0; --length) {
      // The longest start is tried first: with the secret "abab1" and a text ending in "abab",
      // starting from the shortest would remove only the last "ab".
      if (std::string_view(out).ends_with(secret.substr(0, length))) {
        out.resize(out.size() - length);
        break;
      }
    }
  }
  if (out.size() > limit) {
    std::size_t end = limit;
    // out[end] is the first byte dropped; if it is a continuation byte, the cut would split a
    // character. With limit 4, "abc" and a three-byte character are cut back to "abc".
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80;
         ++back) {
      --end;
    }
    out.resize(end);
    shortened.cut = true;
  }
  return shortened;
}

}  // namespace quorlane
