#pragma once

#include "base/error.hpp"
#include "base/text.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlane::json {

struct Member;

// Every reader refuses a document whose arrays and objects nest deeper than this (the
// outermost counting 1): "nested deeper than 512 levels at offset N".
inline constexpr int kMaxDepth = 512;

// A JSON value as it stands in the document. Objects keep every member in document order,
// repeated keys included, so that a record can apply them one after the other. A value is
// freed without recursion, however deep.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  explicit Value(bool flag) : data_(flag) {}
  explicit Value(std::int64_t number) : data_(number) {}
  explicit Value(std::uint64_t number) : data_(number) {}
  explicit Value(double number) : data_(number) {}
  explicit Value(std::string text) : data_(std::move(text)) {}
  explicit Value(Array elements) : data_(std::move(elements)) {}
  explicit Value(Object members) : data_(std::move(members)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool isString() const { return std::holds_alternative<std::string>(data_); }
  bool isArray() const { return std::holds_alternative<Array>(data_); }
  bool isObject() const { return std::holds_alternative<Object>(data_); }

  const std::string& string() const { return std::get<std::string>(data_); }
  const Array& array() const { return std::get<Array>(data_); }
  const Object& object() const { return std::get<Object>(data_); }
  Array& array() { return std::get<Array>(data_); }
  Object& object() { return std::get<Object>(data_); }

  // "null", "bool", "number", "string", "array" or "object".
  std::string_view kindName() const;

  // The value of the last member whose key is exactly `key`, as a map of the object would hold
  // it; nothing for other kinds or when no member has that key.
  const Value* find(std::string_view key) const;

  bool isContainer() const { return isArray() || isObject(); }

  // The same value as a Boost.JSON value, repeated keys merged (the last value wins). It is
  // built and freed recursively: for a leaf or a shallow value.
  boost::json::value toBoost() const;
  // The compact text Boost.JSON writes for toBoost(), made without recursion however deep.
  std::string toJson() const;

 private:
  void releaseChildren() noexcept;

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_{nullptr};
};

struct Member {
  std::string key;
  Value value;
};

// Exactly one JSON value with nothing but white space around it.
Result<Value> parseExactlyOne(std::string_view text);

// Reads up to `capacity` bytes into `buffer`; 0 means the end of the input.
using ByteReader = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

// The first JSON value of a stream: white space before it is skipped and whatever follows it
// is never parsed.
Result<Value> parseFirstValue(const ByteReader& read);
Result<Value> parseFirstValue(std::string_view text);

// Receives an element of the top-level array (with an empty key), or of an array that is the
// value of the member `key` of the top-level object; an error stops the reading with that error.
using OnElement = std::function<Status(std::string_view key, Value element)>;
// Exactly one JSON value, read from a stream, except that every element of the top-level array,
// or of an array that is a member of the top-level object, goes to `onElement` as soon as it is
// complete instead of into the value (its array stays empty): a large document is never held
// whole.
Result<Value> parseExactlyOne(const ByteReader& read, const OnElement& onElement);

// Every reader accepts what the JSON grammar allows: a \u escape of a UTF-16 surrogate without
// its partner reads as U+FFFD, as bytes that are not UTF-8 do.

// "cannot unmarshal number into LLMPaper.title of type string"
Error typeError(const Value& got, std::string_view where, std::string_view expected);

// Text fields: a string fills `out` (bytes that are not UTF-8 become U+FFFD), null leaves it
// as it was, anything else fails.
Status readText(const Value& value, std::string& out, std::string_view where);

// List fields: null makes the list absent, an array fills it element by element.
template <typename T, typename ReadElement>
Status readList(const Value& value, std::optional<std::vector<T>>& out, std::string_view where,
                ReadElement readElement) {
  if (value.isNull()) {
    out.reset();
    return {};
  }
  if (!value.isArray()) {
    return typeError(value, where, "array");
  }
  std::vector<T> items;
  items.reserve(value.array().size());
  for (const auto& element : value.array()) {
    T item{};
    TRY(readElement(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Status readTextList(const Value& value, std::optional<std::vector<std::string>>& out,
                    std::string_view where);

// Number fields: a number fills `out`, null makes it absent, anything else fails. An integer
// field also fails on a number with a fraction.
Status readNumber(const Value& value, std::optional<double>& out, std::string_view where);
Status readInteger(const Value& value, std::optional<std::int64_t>& out, std::string_view where);

// Members that a list made elsewhere may hold in another kind, read so that such a list reads as
// it did before they were known: a string fills the text, an integer gives its decimal digits;
// a string of digits fills the integer. Null and every other kind leave the field as it was.
Status readLooseText(const Value& value, std::string& out, std::string_view where);
Status readLooseInteger(const Value& value, std::optional<std::int64_t>& out,
                        std::string_view where);

// A list field that is a plain vector: null or a missing member leaves it empty.
template <typename T, typename ReadElement>
Status readList(const Value& value, std::vector<T>& out, std::string_view where,
                ReadElement readElement) {
  std::optional<std::vector<T>> list;
  TRY(readList(value, list, where, readElement));
  out = list ? std::move(*list) : std::vector<T>{};
  return {};
}

// ---- Records ----------------------------------------------------------------------------

// One field of a record: its JSON key, the name that messages give it ("LLMPaper.title"), and
// how a member's value is applied to the record.
template <typename Record>
struct Field {
  std::string_view key;
  std::string_view where;
  Status (*read)(const Value& value, Record& record, std::string_view where);
};

template <typename>
struct MemberPointer;
template <typename Record, typename Type>
struct MemberPointer<Type Record::*> {
  using RecordType = Record;
};
template <auto member>
using RecordOf = typename MemberPointer<decltype(member)>::RecordType;

// Field readers bound to a member, for the entries of a table:
//   {"title", "LLMPaper.title", &json::bindText<&models::Paper::title>}
template <auto member>
Status bindText(const Value& value, RecordOf<member>& record, std::string_view where) {
  return readText(value, record.*member, where);
}

template <auto member>
Status bindTextList(const Value& value, RecordOf<member>& record, std::string_view where) {
  return readTextList(value, record.*member, where);
}

template <auto member>
Status bindNumber(const Value& value, RecordOf<member>& record, std::string_view where) {
  return readNumber(value, record.*member, where);
}

template <auto member>
Status bindInteger(const Value& value, RecordOf<member>& record, std::string_view where) {
  return readInteger(value, record.*member, where);
}

template <auto member>
Status bindLooseText(const Value& value, RecordOf<member>& record, std::string_view where) {
  return readLooseText(value, record.*member, where);
}

template <auto member>
Status bindLooseInteger(const Value& value, RecordOf<member>& record, std::string_view where) {
  return readLooseInteger(value, record.*member, where);
}

// A nested record, read by `readNested(value, nested)`.
template <auto member, auto readNested>
Status bindRecord(const Value& value, RecordOf<member>& record, std::string_view /*where*/) {
  return readNested(value, record.*member);
}

// A list whose elements `readElement(value, element)` reads.
template <auto member, auto readElement>
Status bindList(const Value& value, RecordOf<member>& record, std::string_view where) {
  return readList(value, record.*member, where, readElement);
}

// Applies an object to a record, member by member in document order: a member whose key is
// a field's key, or else matches it under simple case folding, is read into that field, so
// the last such member decides and a value of the wrong kind fails wherever it stands.
// Members with other keys are ignored. Null leaves the record as it was; any other kind than
// an object fails.
template <typename Record, std::size_t count>
Status readRecord(const Value& value, Record& record, std::string_view type,
                  const std::array<Field<Record>, count>& fields) {
  if (value.isNull()) {
    return {};
  }
  if (!value.isObject()) {
    return typeError(value, type, "object");
  }
  for (const Member& member : value.object()) {
    const Field<Record>* field = nullptr;
    for (const auto& candidate : fields) {
      if (candidate.key == member.key) {
        field = &candidate;
        break;
      }
    }
    for (std::size_t i = 0; field == nullptr && i < count; ++i) {
      if (equalFold(fields[i].key, member.key)) {
        field = &fields[i];
      }
    }
    if (field != nullptr) {
      TRY(field->read(member.value, record, field->where));
    }
  }
  return {};
}

}  // namespace quorlane::json
