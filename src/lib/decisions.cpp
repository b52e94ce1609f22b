#include "lib/decisions.hpp"

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorlane::lib {
namespace {

// An element of the status array.
struct StatusRecord {
  lib::Paper Paper;
  std::string Explanation;
  std::string Status;
};

// A list field: a missing list or null leaves it empty.
template <typename T, typename ReadElement>
quorlane::Status readList(const boost::json::value& value, std::vector<T>& out,
                          std::string_view where, ReadElement readElement) {
  std::optional<std::vector<T>> list;
  TRY(json::readList(value, list, where, readElement));
  out = list ? std::move(*list) : std::vector<T>{};
  return {};
}

quorlane::Status readPaper(const boost::json::value& value, lib::Paper& paper) {
  static constexpr std::array<std::string_view, 3> keys = {"title", "arxiv_id", "abstract"};
  return json::readObject(value, "Paper", keys, [&](std::size_t field, const auto& member) {
    switch (field) {
      case 0:
        return json::readText(member, paper.Title, "Paper.title");
      case 1:
        return json::readText(member, paper.ArxivID, "Paper.arxiv_id");
      default:
        return json::readText(member, paper.Abstract, "Paper.abstract");
    }
  });
}

quorlane::Status readDecision(const boost::json::value& value, PaperDecision& decision) {
  static constexpr std::array<std::string_view, 2> keys = {"paper", "explanation"};
  return json::readObject(value, "PaperDecision", keys, [&](std::size_t field, const auto& member) {
    return field == 0 ? readPaper(member, decision.Paper)
                      : json::readText(member, decision.Explanation, "PaperDecision.explanation");
  });
}

Result<DecisionData> readDecisionData(const boost::json::value& value) {
  static constexpr std::array<std::string_view, 2> keys = {"accepted", "rejected"};
  DecisionData data;
  TRY(json::readObject(value, "DecisionData", keys, [&](std::size_t field, const auto& member) {
    return field == 0 ? readList(member, data.Accepted, "DecisionData.accepted", readDecision)
                      : readList(member, data.Rejected, "DecisionData.rejected", readDecision);
  }));
  return data;
}

quorlane::Status readStatusRecord(const boost::json::value& value, StatusRecord& record) {
  static constexpr std::array<std::string_view, 3> keys = {"paper", "explanation", "status"};
  return json::readObject(value, "StatusRecord", keys, [&](std::size_t field, const auto& member) {
    switch (field) {
      case 0:
        return readPaper(member, record.Paper);
      case 1:
        return json::readText(member, record.Explanation, "StatusRecord.explanation");
      default:
        return json::readText(member, record.Status, "StatusRecord.status");
    }
  });
}

// The first JSON value of the open file, as a results object.
Result<DecisionData> decodeFirstValue(const File& file, const std::string& path) {
  const json::ByteReader reader = [&](char* buffer, std::size_t capacity) {
    return file.readSome(buffer, capacity, path);
  };
  TRY_ASSIGN(const boost::json::value value, json::parseFirstValue(reader));
  return readDecisionData(value);
}

Result<DecisionData> decodeStatusArray(std::string_view text) {
  TRY_ASSIGN(const boost::json::value value, json::parseExactlyOne(text));
  std::vector<StatusRecord> records;
  TRY(readList(value, records, "[]StatusRecord", readStatusRecord));
  DecisionData data;
  for (StatusRecord& record : records) {
    if (record.Status == "accepted") {
      data.Accepted.push_back({std::move(record.Paper), std::move(record.Explanation)});
    } else if (record.Status == "rejected") {
      data.Rejected.push_back({std::move(record.Paper), std::move(record.Explanation)});
    } else {
      printOut(fmt::format("Warning: Paper '{}' has unknown status '{}'\n", record.Paper.Title,
                           record.Status));
    }
  }
  return data;
}

Result<DecisionData> decodeWholeObject(std::string_view text) {
  TRY_ASSIGN(const boost::json::value value, json::parseExactlyOne(text));
  return readDecisionData(value);
}

}  // namespace

Result<DecisionData> ProcessJSONFile(const std::string& inputPath) {
  auto file = File::open(inputPath, O_RDONLY);
  if (!file.ok()) {
    return Error::wrap("error opening input file", std::move(file).error());
  }
  if (auto data = decodeFirstValue(*file, inputPath); data.ok()) {
    return data;
  }
  auto text = readFile(inputPath);
  if (!text.ok()) {
    return Error::wrap("error reading input file", std::move(text).error());
  }
  if (auto data = decodeStatusArray(*text); data.ok()) {
    return data;
  }
  auto data = decodeWholeObject(*text);
  if (!data.ok()) {
    return Error::wrap("error decoding JSON", std::move(data).error());
  }
  return data;
}

}  // namespace quorlane::lib
