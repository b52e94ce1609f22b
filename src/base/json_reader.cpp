#include "base/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

namespace quorlane::json {
namespace {

// ---- Lone surrogates ---------------------------------------------------------------------
// The parser refuses a \u escape of a UTF-16 surrogate that lacks its partner, though JSON's
// grammar allows it. Such an escape is rewritten as \ufffd before the parser sees it: the same
// length, so offsets in parse errors stay those of the document.

constexpr std::string_view kReplacementEscape = "fffd";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The code unit of the four hex digits at `digits`, or -1.
int codeUnit(const char* digits) {
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexDigit(digits[i]);
    if (digit < 0) {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

enum class Partner { present, absent, undecided };

// Whether the bytes at `at` are a \u escape of a low surrogate, the partner of a high one;
// undecided while they are a prefix of one that the bytes to come could still finish.
Partner lowSurrogateAt(const char* text, std::size_t at, std::size_t size) {
  const auto fits = [](std::size_t position, char c) {
    switch (position) {
      case 0:
        return c == '\\';
      case 1:
        return c == 'u';
      case 2:
        return c == 'd' || c == 'D';
      case 3:
        return hexDigit(c) >= 0xC;
      default:
        return hexDigit(c) >= 0;
    }
  };
  const std::size_t available = std::min<std::size_t>(size - at, 6);
  for (std::size_t i = 0; i < available; ++i) {
    if (!fits(i, text[at + i])) {
      return Partner::absent;
    }
  }
  return available == 6 ? Partner::present : Partner::undecided;
}

// Mends the escapes of `text` in place, up to the first escape that the bytes so far cannot
// decide (only when more bytes may follow); returns how many bytes are settled.
std::size_t mendLoneSurrogates(char* text, std::size_t size, bool final) {
  std::size_t i = 0;
  while (i < size) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (size - i < 2 || (text[i + 1] == 'u' && size - i < 6)) {
      return final ? size : i;
    }
    if (text[i + 1] != 'u') {
      i += 2;  // \" \\ \n ...: the escaped character never starts an escape
      continue;
    }
    const int unit = codeUnit(text + i + 2);
    if (isHighSurrogate(unit)) {
      const Partner partner = lowSurrogateAt(text, i + 6, size);
      if (partner == Partner::present) {
        i += 12;
        continue;
      }
      if (partner == Partner::undecided && !final) {
        return i;
      }
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      std::copy(kReplacementEscape.begin(), kReplacementEscape.end(), text + i + 2);
    }
    i += 6;
  }
  return size;
}

// ---- Building values ---------------------------------------------------------------------

// The parser's own conversion of decimals is not always the nearest double (0.0011250000000000001
// reads as 0.001125), so the number is read again from its text. A number beyond the range of a
// double keeps the parser's value.
double exactDouble(std::string_view text, double parsed) {
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() ? number : parsed;
}

// Receives the parser's events and builds a Value, keeping every member of an object. The
// handler's names are the ones Boost.JSON's parser calls.
// NOLINTBEGIN(readability-identifier-naming)
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  using ErrorCode = boost::system::error_code;
  using View = boost::json::string_view;

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_array_begin(ErrorCode&) { return open(Value(Value::Array{})); }
  bool on_array_end(std::size_t, ErrorCode&) { return close(); }
  bool on_object_begin(ErrorCode&) { return open(Value(Value::Object{})); }
  bool on_object_end(std::size_t, ErrorCode&) { return close(); }
  bool on_string_part(View part, std::size_t, ErrorCode&) { return append(text_, part); }
  bool on_string(View part, std::size_t, ErrorCode&) {
    append(text_, part);
    return add(Value(std::exchange(text_, {})));
  }
  bool on_key_part(View part, std::size_t, ErrorCode&) { return append(key_, part); }
  bool on_key(View part, std::size_t, ErrorCode&) {
    append(key_, part);
    levels_.back().key = std::exchange(key_, {});
    return true;
  }
  bool on_number_part(View part, ErrorCode&) { return append(number_, part); }
  bool on_int64(std::int64_t number, View part, ErrorCode&) {
    // -0 keeps its sign, as -0.0 does: a figure written so reads back as written.
    const bool negativeZero =
        number == 0 && (number_.empty() ? part.starts_with('-') : number_.front() == '-');
    number_.clear();
    return negativeZero ? add(Value(-0.0)) : add(Value(number));
  }
  bool on_uint64(std::uint64_t number, View, ErrorCode&) {
    number_.clear();
    return add(Value(number));
  }
  bool on_double(double number, View part, ErrorCode&) {
    append(number_, part);
    return add(Value(exactDouble(std::exchange(number_, {}), number)));
  }
  bool on_bool(bool flag, ErrorCode&) { return add(Value(flag)); }
  bool on_null(ErrorCode&) { return add(Value()); }
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }
  // NOLINTEND(readability-identifier-naming)

  Value release() { return std::move(root_); }

  // Hands each element of an array that is a member of the top-level object to `onElement`.
  void divertElements(const OnElement* onElement) { onElement_ = onElement; }
  // Why the diverted elements stopped the reading, if they did.
  std::optional<Error>& elementError() { return elementError_; }

 private:
  struct Level {
    Value value;      // the array or object being filled
    std::string key;  // of the member whose value comes next
  };

  static bool append(std::string& to, View part) {
    to.append(part.data(), part.size());
    return true;
  }

  bool open(Value container) {
    levels_.push_back({std::move(container), {}});
    return true;
  }

  // True when the value that comes next is an element of the top-level array, or of an array
  // that is a member of the top-level object.
  bool divertsNext() const {
    if (levels_.size() == 1) {
      return levels_[0].value.isArray();
    }
    return levels_.size() == 2 && levels_[0].value.isObject() && levels_[1].value.isArray();
  }

  bool close() {
    Value done = std::move(levels_.back().value);
    levels_.pop_back();
    return add(std::move(done));
  }

  bool add(Value value) {
    if (onElement_ != nullptr && divertsNext()) {
      Status taken =
          (*onElement_)(levels_.size() == 2 ? levels_[0].key : std::string(), std::move(value));
      if (!taken.ok()) {
        elementError_ = std::move(taken).error();
        return false;
      }
      return true;
    }
    if (levels_.empty()) {
      root_ = std::move(value);
    } else if (Level& level = levels_.back(); level.value.isArray()) {
      level.value.array().push_back(std::move(value));
    } else {
      level.value.object().push_back({std::move(level.key), std::move(value)});
    }
    return true;
  }

  std::vector<Level> levels_;
  std::string text_;
  std::string key_;
  std::string number_;  // the text of the number being read
  Value root_;
  const OnElement* onElement_ = nullptr;
  std::optional<Error> elementError_;
};

using Parser = boost::json::basic_parser<Builder>;

boost::json::parse_options readerOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // bad bytes are replaced when a text is read
  options.max_depth = kMaxDepth;
  return options;
}

Error parseError(const boost::system::error_code& ec, std::size_t offset) {
  if (ec == boost::json::error::too_deep) {
    return Error(fmt::format("nested deeper than {} levels at offset {}", kMaxDepth, offset));
  }
  if (ec == boost::json::error::incomplete) {
    return Error("unexpected end of JSON input");
  }
  if (ec == boost::json::error::extra_data) {
    return Error(fmt::format("invalid character after top-level value at offset {}", offset));
  }
  return Error(fmt::format("invalid JSON at offset {}: {}", offset, ec.message()));
}

}  // namespace

Value::~Value() {
  if (isArray() || isObject()) {
    releaseChildren();
  }
}

void Value::releaseChildren() noexcept {
  // The containers below are moved out onto a list and emptied one by one, so that no
  // destructor runs inside another however deep the value.
  std::vector<Value> pending;
  const auto moveOut = [&pending](Value& child) {
    if (!child.isArray() && !child.isObject()) {
      return;
    }
    try {
      pending.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
      // Left in place: it is freed as it stands, within the parser's depth bound.
    }
  };
  const auto empty = [&moveOut](Value& value) {
    if (value.isArray()) {
      for (Value& element : value.array()) {
        moveOut(element);
      }
      value.array().clear();
    } else if (value.isObject()) {
      for (Member& member : value.object()) {
        moveOut(member.value);
      }
      value.object().clear();
    }
  };
  empty(*this);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    empty(next);
  }
}

std::string_view Value::kindName() const {
  switch (data_.index()) {
    case 0:
      return "null";
    case 1:
      return "bool";
    case 2:
    case 3:
    case 4:
      return "number";
    case 5:
      return "string";
    case 6:
      return "array";
    default:
      return "object";
  }
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) {
    return nullptr;
  }
  const auto& members = object();
  const auto found = std::find_if(members.rbegin(), members.rend(),
                                  [&](const Member& member) { return member.key == key; });
  return found == members.rend() ? nullptr : &found->value;
}

boost::json::value Value::toBoost() const {
  return std::visit(
      [](const auto& data) -> boost::json::value {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return boost::json::string(data);
        } else if constexpr (std::is_same_v<T, Array>) {
          boost::json::array out;
          out.reserve(data.size());
          for (const Value& element : data) {
            out.push_back(element.toBoost());
          }
          return out;
        } else if constexpr (std::is_same_v<T, Object>) {
          boost::json::object out;
          for (const Member& member : data) {
            out[member.key] = member.value.toBoost();
          }
          return out;
        } else {
          return data;
        }
      },
      data_);
}

std::string Value::toJson() const {
  // One frame per open container: the members to write, in order, and how many are written.
  struct Frame {
    const Value* value;
    std::vector<std::size_t> order;  // of an object: each key's last member, where it first stood
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> open;
  const auto begin = [&](const Value& value) {
    if (value.isArray()) {
      out += '[';
      open.push_back({&value, {}, 0});
    } else if (value.isObject()) {
      out += '{';
      Frame frame{&value, {}, 0};
      std::unordered_map<std::string_view, std::size_t> at;
      const Object& members = value.object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        const auto [found, inserted] = at.emplace(members[i].key, frame.order.size());
        if (inserted) {
          frame.order.push_back(i);
        } else {
          frame.order[found->second] = i;
        }
      }
      open.push_back(std::move(frame));
    } else {
      out += boost::json::serialize(value.toBoost());
    }
  };
  begin(*this);
  while (!open.empty()) {
    Frame& frame = open.back();
    const bool isArray = frame.value->isArray();
    const std::size_t count = isArray ? frame.value->array().size() : frame.order.size();
    if (frame.next == count) {
      out += isArray ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (frame.next > 0) {
      out += ',';
    }
    const std::size_t index = isArray ? frame.next : frame.order[frame.next];
    ++frame.next;
    if (isArray) {
      begin(frame.value->array()[index]);  // may move `open`: `frame` is not used after it
    } else {
      const Member& member = frame.value->object()[index];
      out += boost::json::serialize(boost::json::string(member.key));
      out += ':';
      begin(member.value);
    }
  }
  return out;
}

Result<Value> parseExactlyOne(std::string_view text) {
  std::string mended;
  if (text.find('\\') != std::string_view::npos) {
    mended.assign(text);
    mendLoneSurrogates(mended.data(), mended.size(), true);
    text = mended;
  }
  Parser parser(readerOptions());
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && used < text.size()) {
    ec = boost::json::error::extra_data;
  }
  if (!ec) {
    parser.write_some(false, nullptr, 0, ec);
  }
  if (ec) {
    return parseError(ec, used);
  }
  return parser.handler().release();
}

Result<Value> parseFirstValue(const ByteReader& read) {
  Parser parser(readerOptions());
  boost::system::error_code ec;
  std::size_t offset = 0;
  // Bytes read but not yet parsed: an escape at the end may need the bytes after it.
  std::string pending;
  char buffer[16 * 1024];
  const auto write = [&](bool more) {
    const std::size_t settled = mendLoneSurrogates(pending.data(), pending.size(), !more);
    offset += parser.write_some(true, pending.data(), settled, ec);
    pending.erase(0, settled);
  };
  while (!parser.done()) {
    auto count = read(buffer, sizeof buffer);
    if (!count.ok() || *count == 0) {
      // What arrived may already hold the whole value.
      write(false);
      if (parser.done() || ec) {
        break;
      }
      if (!count.ok()) {
        return std::move(count).error();
      }
      parser.write_some(false, nullptr, 0, ec);
      break;
    }
    pending.append(buffer, *count);
    write(true);
    if (ec) {
      break;
    }
  }
  if (ec) {
    return parseError(ec, offset);
  }
  return parser.handler().release();
}

Result<Value> parseExactlyOne(const ByteReader& read, const OnElement& onElement) {
  Parser parser(readerOptions());
  parser.handler().divertElements(&onElement);
  boost::system::error_code ec;
  std::size_t offset = 0;
  // Bytes read but not yet parsed: an escape at the end may need the bytes after it.
  std::string pending;
  std::vector<char> buffer(std::size_t{1} << 16);
  bool more = true;
  while (more && !ec) {
    TRY_ASSIGN(const std::size_t count, read(buffer.data(), buffer.size()));
    more = count > 0;
    pending.append(buffer.data(), count);
    const std::size_t settled = mendLoneSurrogates(pending.data(), pending.size(), !more);
    const std::size_t used = parser.write_some(true, pending.data(), settled, ec);
    offset += used;
    if (!ec && used < settled) {
      ec = boost::json::error::extra_data;
    }
    pending.erase(0, used);
    if (auto& why = parser.handler().elementError()) {
      return *std::move(why);
    }
  }
  if (!ec) {
    parser.write_some(false, nullptr, 0, ec);
  }
  if (ec) {
    return parseError(ec, offset);
  }
  return parser.handler().release();
}

Result<Value> parseFirstValue(std::string_view text) {
  return parseFirstValue([&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    const std::size_t count = std::min(capacity, text.size());
    std::copy_n(text.data(), count, buffer);
    text.remove_prefix(count);
    return count;
  });
}

Error typeError(const Value& got, std::string_view where, std::string_view expected) {
  return Error(
      fmt::format("cannot unmarshal {} into {} of type {}", got.kindName(), where, expected));
}

Status readText(const Value& value, std::string& out, std::string_view where) {
  if (value.isNull()) {
    return {};
  }
  if (!value.isString()) {
    return typeError(value, where, "string");
  }
  out = replaceInvalidUtf8(value.string());
  return {};
}

Status readNumber(const Value& value, std::optional<double>& out, std::string_view where) {
  if (value.isNull()) {
    out.reset();
    return {};
  }
  if (value.isContainer()) {
    return typeError(value, where, "number");
  }
  const boost::json::value number = value.toBoost();
  if (!number.is_number()) {
    return typeError(value, where, "number");
  }
  out = number.to_number<double>();
  return {};
}

Status readInteger(const Value& value, std::optional<std::int64_t>& out, std::string_view where) {
  if (value.isNull()) {
    out.reset();
    return {};
  }
  if (value.isContainer()) {
    return typeError(value, where, "int64");
  }
  const boost::json::value number = value.toBoost();
  boost::system::error_code error;
  const auto integer = number.is_number() ? number.to_number<std::int64_t>(error) : 0;
  if (!number.is_number() || error) {
    return typeError(value, where, "int64");
  }
  out = integer;
  return {};
}

Status readLooseText(const Value& value, std::string& out, std::string_view where) {
  if (value.isString()) {
    return readText(value, out, where);
  }
  if (value.isContainer()) {
    return {};
  }
  const boost::json::value plain = value.toBoost();
  boost::system::error_code error;
  if (plain.is_int64() || plain.is_uint64()) {
    out = plain.is_int64() ? std::to_string(plain.as_int64()) : std::to_string(plain.as_uint64());
  } else if (const auto integer = plain.is_double() ? plain.to_number<std::int64_t>(error) : 0;
             plain.is_double() && !error) {
    out = std::to_string(integer);
  }
  return {};
}

Status readLooseInteger(const Value& value, std::optional<std::int64_t>& out,
                        std::string_view /*where*/) {
  std::optional<std::int64_t> read;
  if (value.isString()) {
    const std::string_view text = trimSpace(value.string());
    std::int64_t number = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!text.empty() && fault == std::errc() && end == text.data() + text.size()) {
      read = number;
    }
  } else if (!readInteger(value, read, "").ok()) {
    read.reset();
  }
  if (read) {
    out = read;
  }
  return {};
}

Status readTextList(const Value& value, std::optional<std::vector<std::string>>& out,
                    std::string_view where) {
  return readList(value, out, where, [&](const Value& element, std::string& item) {
    return readText(element, item, where);
  });
}

}  // namespace quorlane::json
