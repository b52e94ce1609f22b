// JSON Lines: one paper object a line, as the paper list writes its elements; blank lines are
// no records.
#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "intake/fields.hpp"
#include "intake/paper_object.hpp"

namespace quorlane::intake {

Result<std::vector<Record>> readJsonLines(std::string_view text) {
  std::vector<Record> records;
  Lines lines(text);
  while (const auto line = lines.next()) {
    if (trimSpace(*line).empty()) {
      continue;
    }
    auto value = json::parseExactlyOne(*line);
    if (!value.ok()) {
      return lineError(lines.number(), value.error().message());
    }
    if (!value->isObject()) {
      return lineError(lines.number(), "not a JSON object");
    }
    Record record;
    if (Status read = readPaperObject(*value, record.paper); !read.ok()) {
      return lineError(lines.number(), read.error().message());
    }
    records.push_back(std::move(record));
  }
  if (records.empty()) {
    return lineError(1, "no paper object in the file");
  }
  return records;
}

}  // namespace quorlane::intake
