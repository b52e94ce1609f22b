#pragma once

#include "base/error.hpp"
#include "base/text.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::json {

// Exactly one JSON value with nothing but white space around it.
Result<boost::json::value> parseExactlyOne(std::string_view text);

// Reads up to `capacity` bytes into `buffer`; 0 means the end of the input.
using ByteReader = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

// The first JSON value of a stream: white space before it is skipped and whatever follows it
// is never parsed.
Result<boost::json::value> parseFirstValue(const ByteReader& read);
Result<boost::json::value> parseFirstValue(std::string_view text);

// "cannot unmarshal number into LLMPaper.title of type string"
Error typeError(const boost::json::value& got, std::string_view where, std::string_view expected);

// Text fields: a string fills `out` (bytes that are not UTF-8 become U+FFFD), null leaves it
// as it was, anything else fails.
Status readText(const boost::json::value& value, std::string& out, std::string_view where);

// List fields: null makes the list absent, an array fills it element by element.
template <typename T, typename ReadElement>
Status readList(const boost::json::value& value, std::optional<std::vector<T>>& out,
                std::string_view where, ReadElement readElement) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_array()) {
    return typeError(value, where, "array");
  }
  std::vector<T> items;
  items.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    T item{};
    TRY(readElement(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Status readTextList(const boost::json::value& value, std::optional<std::vector<std::string>>& out,
                    std::string_view where);

// Index of the key that names `member`: an exact match, else one equal without regard to
// letter case; nothing when no key matches.
template <std::size_t N>
std::optional<std::size_t> matchKey(std::string_view member,
                                    const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == member) {
      return i;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (equalFold(keys[i], member)) {
      return i;
    }
  }
  return std::nullopt;
}

// Binds an object to a record: `readField(index, value)` is called for every member whose
// name matches one of `keys` (members with other names are ignored). Null leaves the record
// as it was; any other kind than an object fails.
template <std::size_t N, typename ReadField>
Status readObject(const boost::json::value& value, std::string_view type,
                  const std::array<std::string_view, N>& keys, ReadField readField) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_object()) {
    return typeError(value, type, "object");
  }
  for (const auto& member : value.get_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    if (auto index = matchKey(name, keys)) {
      TRY(readField(*index, member.value()));
    }
  }
  return {};
}

}  // namespace quorlane::json
