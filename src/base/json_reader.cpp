#include "base/json_reader.hpp"

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace quorlane::json {
namespace {

boost::json::parse_options readerOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // bad bytes are replaced when a text is read
  options.max_depth = 10000;
  return options;
}

Error parseError(const boost::system::error_code& ec, std::size_t offset) {
  if (ec == boost::json::error::incomplete) {
    return Error("unexpected end of JSON input");
  }
  if (ec == boost::json::error::extra_data) {
    return Error(fmt::format("invalid character after top-level value at offset {}", offset));
  }
  return Error(fmt::format("invalid JSON at offset {}: {}", offset, ec.message()));
}

std::string_view kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

Result<boost::json::value> parseExactlyOne(std::string_view text) {
  boost::json::stream_parser parser({}, readerOptions());
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) {
    parser.finish(ec);
  }
  if (ec) {
    return parseError(ec, used);
  }
  return parser.release();
}

Result<boost::json::value> parseFirstValue(const ByteReader& read) {
  boost::json::stream_parser parser({}, readerOptions());
  boost::system::error_code ec;
  std::size_t offset = 0;
  char buffer[16 * 1024];
  while (!parser.done()) {
    TRY_ASSIGN(const std::size_t count, read(buffer, sizeof buffer));
    if (count == 0) {
      parser.finish(ec);
      if (ec) {
        return parseError(ec, offset);
      }
      break;
    }
    const std::size_t used = parser.write_some(buffer, count, ec);
    offset += used;
    if (ec) {
      return parseError(ec, offset);
    }
  }
  return parser.release();
}

Result<boost::json::value> parseFirstValue(std::string_view text) {
  return parseFirstValue([&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    const std::size_t count = std::min(capacity, text.size());
    std::copy_n(text.data(), count, buffer);
    text.remove_prefix(count);
    return count;
  });
}

Error typeError(const boost::json::value& got, std::string_view where, std::string_view expected) {
  return Error(
      fmt::format("cannot unmarshal {} into {} of type {}", kindName(got), where, expected));
}

Status readText(const boost::json::value& value, std::string& out, std::string_view where) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_string()) {
    return typeError(value, where, "string");
  }
  const auto& text = value.get_string();
  out = replaceInvalidUtf8(std::string_view(text.data(), text.size()));
  return {};
}

Status readTextList(const boost::json::value& value, std::optional<std::vector<std::string>>& out,
                    std::string_view where) {
  return readList(value, out, where, [&](const boost::json::value& element, std::string& item) {
    return readText(element, item, where);
  });
}

}  // namespace quorlane::json
