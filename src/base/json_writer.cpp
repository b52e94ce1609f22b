/*
 * Builds JSON text in one growing string, one token at a time, escaping strings on the way. Keys
 * and values first pass through beforeValue, which reads the stack of open levels to decide
 * whether a comma or a line break is due. A key raises afterKey_ so that its value gets neither.
 * Callers must pair each begin with its matching end and follow each key with one value.
 */
#include "base/json_writer.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <array>

namespace quorlane::json {
namespace {

// Bytes that can be copied as they are: printable ASCII except " \ < > &.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> table{};
  // Bytes from 0x80 up stay false, so appendString stops at them and checks them as UTF-8.
  for (int c = 0x20; c < 0x80; ++c) {
    table[c] = true;
  }
  for (char c : {'"', '\\', '<', '>', '&'}) {
    table[static_cast<unsigned char>(c)] = false;
  }
  return table;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    // Gathers the longest stretch of plain bytes so that it is copied with one append; the stretch
    // is empty when text[i] itself needs attention.
    while (run < n && kPlain[static_cast<unsigned char>(text[run])]) {
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) {
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) {
      // Only one byte is skipped, so the next one is tried as the start of a new sequence and each
      // bad byte gets its own replacement.
      out += "\\ufffd";
      ++i;
    } else if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking the lowest bit lets one test match
      // both, and the last byte then tells them apart.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out += '"';
}

void Writer::newlineAndIndent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    // The separator was written before the key. Were the flag left set, the next member would lose
    // its comma.
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) {
    return;
  }
  Level& level = levels_.back();
  if (!level.empty) {
    out_ += ',';
  }
  level.empty = false;
  if (layout_ == Layout::indented) {
    newlineAndIndent(levels_.size());
  }
}

void Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  levels_.push_back({});
}

void Writer::close(char bracket) {
  // Must be read before the pop discards the level. The indent then uses the parent's depth, so
  // the bracket lines up with the line that opened it, while an empty container stays on one line
  // as {} or [].
  const bool wasEmpty = levels_.back().empty;
  levels_.pop_back();
  if (layout_ == Layout::indented && !wasEmpty) {
    newlineAndIndent(levels_.size());
  }
  out_ += bracket;
}

Writer& Writer::beginObject() {
  open('{');
  return *this;
}

Writer& Writer::endObject() {
  close('}');
  return *this;
}

Writer& Writer::beginArray() {
  open('[');
  return *this;
}

Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_ += layout_ == Layout::indented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendString(out_, text);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::number(double value) {
  beforeValue();
  out_ += fmt::format("{}", value);
  return *this;
}

}  // namespace quorlane::json
