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
Result<boost::json::value> parse_exactly_one(std::string_view text);

// Reads up to `capacity` bytes into `buffer`; 0 means the end of the input.
using ByteReader = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

// The first JSON value of a stream: white space before it is skipped and whatever follows it
// is never parsed.
Result<boost::json::value> parse_first_value(const ByteReader& read);
Result<boost::json::value> parse_first_value(std::string_view text);

// "cannot unmarshal number into LLMPaper.title of type string"
Error type_error(const boost::json::value& got, std::string_view where, std::string_view expected);

// Text fields: a string fills `out` (bytes that are not UTF-8 become U+FFFD), null leaves it
// as it was, anything else fails.
Status read_text(const boost::json::value& value, std::string& out, std::string_view where);

// List fields: null makes the list absent, an array fills it element by element.
template <typename T, typename ReadElement>
Status read_list(const boost::json::value& value, std::optional<std::vector<T>>& out,
                 std::string_view where, ReadElement read_element) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_array()) {
    return type_error(value, where, "array");
  }
  std::vector<T> items;
  items.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    T item{};
    TRY(read_element(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Status read_text_list(const boost::json::value& value, std::optional<std::vector<std::string>>& out,
                      std::string_view where);

// Index of the key that names `member`: an exact match, else one equal without regard to
// letter case; nothing when no key matches.
template <std::size_t N>
std::optional<std::size_t> match_key(std::string_view member,
                                     const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == member) {
      return i;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (equal_fold(keys[i], member)) {
      return i;
    }
  }
  return std::nullopt;
}

// Binds an object to a record: `read_field(index, value)` is called for every member whose
// name matches one of `keys` (members with other names are ignored). Null leaves the record
// as it was; any other kind than an object fails.
template <std::size_t N, typename ReadField>
Status read_object(const boost::json::value& value, std::string_view type,
                   const std::array<std::string_view, N>& keys, ReadField read_field) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_object()) {
    return type_error(value, type, "object");
  }
  for (const auto& member : value.get_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    if (auto index = match_key(name, keys)) {
      TRY(read_field(*index, member.value()));
    }
  }
  return {};
}

}  // namespace quorlane::json
