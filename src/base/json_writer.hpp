#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::json {

enum class Layout {
  compact,   // no white space between tokens
  indented,  // one member or element per line, two spaces per level
};

// Appends `text` as a JSON string, in double quotes, HTML-safe: \" \\ \b \f \n \r \t, other
// controls as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, every byte
// that is not valid UTF-8 as \ufffd, everything else as raw UTF-8.
void appendString(std::string& out, std::string_view text);

// Writes JSON tokens in the order given; members keep the order in which they are written.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact) : layout_(layout) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& null();
  Writer& boolean(bool value);
  Writer& integer(std::int64_t value);
  // The shortest form that reads back as `value`, which must be finite.
  Writer& number(double value);
  // A member with a text value: key(name).string(text).
  Writer& member(std::string_view name, std::string_view text) { return key(name).string(text); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newlineAndIndent(std::size_t depth);

  struct Level {
    bool empty = true;
  };
  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace quorlane::json
