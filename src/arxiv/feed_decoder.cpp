#include "arxiv/feed_decoder.hpp"

#include "base/text.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quorlane::arxiv {
namespace {

// Separates a namespace URI from the local name in the names expat reports. U+0001 is not a
// legal XML character, so it can never be part of a URI or a name.
constexpr char kNamespaceSeparator = '\x01';

// Element depths, counting the feed element as 1.
constexpr int kEntryDepth = 2;
constexpr int kEntryFieldDepth = 3;
constexpr int kAuthorNameDepth = 4;

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using XmlParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

std::string_view localName(const XML_Char* name) {
  const char* separator = std::strrchr(name, kNamespaceSeparator);
  return separator != nullptr ? separator + 1 : name;
}

}  // namespace

struct FeedDecoder::State {
  XmlParser parser;
  int depth = 0;
  bool inEntry = false;
  bool inAuthor = false;
  bool feedEnded = false;

  // The text being collected: the string it goes to and the depth of its element.
  std::string* text = nullptr;
  int textDepth = 0;
  // Set while collecting a time, which is parsed when its element ends.
  DateTime* time = nullptr;
  std::string_view timeName;

  // The first two bytes of the document, which tell UTF-16 from UTF-8.
  std::string firstBytes;

  Paper entry;
  std::vector<Paper> papers;
  std::string timeText;  // reused for every time element
  std::optional<Error> error;

  void fail(Error cause) {
    if (!error) {
      error = std::move(cause);
      XML_StopParser(parser.get(), XML_FALSE);
    }
  }

  void collect(std::string* target) {
    target->clear();
    text = target;
    textDepth = depth;
  }

  void collectTime(DateTime* target, std::string_view name) {
    collect(&timeText);
    time = target;
    timeName = name;
  }

  void startEntryField(std::string_view name) {
    if (name == "id") {
      collect(&entry.id);
    } else if (name == "title") {
      collect(&entry.title);
    } else if (name == "summary") {
      collect(&entry.summary);
    } else if (name == "author") {
      entry.authors.emplace_back();
      inAuthor = true;
    } else if (name == "published") {
      collectTime(&entry.published, "published");
    } else if (name == "updated") {
      collectTime(&entry.updated, "updated");
    }
  }

  void start(std::string_view name) {
    ++depth;
    if (depth == kEntryDepth) {
      if (name == "entry") {
        inEntry = true;
        entry = Paper{};
      }
    } else if (depth == kEntryFieldDepth) {
      if (inEntry) {
        startEntryField(name);
      }
    } else if (depth == kAuthorNameDepth) {
      if (inAuthor && name == "name") {
        collect(&entry.authors.back().name);
      }
    }
  }

  void endText() {
    text = nullptr;
    textDepth = 0;
    if (time != nullptr) {
      auto parsed = parseRFC3339(timeText);
      if (!parsed) {
        fail(Error::wrap(fmt::format("invalid {} time", timeName), std::move(parsed).error()));
      } else {
        *time = *parsed;
      }
      time = nullptr;
    }
  }

  void end() {
    if (text != nullptr && depth == textDepth) {
      endText();
    }
    if (depth == kEntryFieldDepth) {
      inAuthor = false;
    } else if (depth == kEntryDepth && inEntry) {
      papers.push_back(std::move(entry));
      inEntry = false;
    } else if (depth == 1) {
      // Nothing after the feed element matters, trailing junk included.
      feedEnded = true;
      XML_StopParser(parser.get(), XML_FALSE);
    }
    --depth;
  }

  void characters(const XML_Char* data, int length) {
    // Only the element's own text counts, not the text of elements nested in it.
    if (text != nullptr && depth == textDepth) {
      text->append(data, static_cast<std::size_t>(length));
    }
  }

  // expat detects UTF-16 by a byte-order mark or by a zero byte beside the first character,
  // even when told the document is UTF-8, so the start is looked at before expat sees it.
  void checkStart(std::string_view piece) {
    if (firstBytes.size() >= 2) {
      return;
    }
    firstBytes.append(piece.substr(0, 2 - firstBytes.size()));
    if (firstBytes.size() < 2) {
      return;
    }
    if (firstBytes == "\xFE\xFF" || firstBytes == "\xFF\xFE") {
      fail(Error(
          "the document is UTF-16 (it starts with a byte-order mark): only UTF-8 is accepted"));
    } else if (firstBytes.find('\0') != std::string::npos) {
      fail(
          Error("the document is UTF-16 (a zero byte beside the first character): only UTF-8 is "
                "accepted"));
    }
  }

  // Called when XML_Parse reports a failure, which may be our own stop.
  Status afterParseFailure() {
    if (!error && !feedEnded) {
      XML_Parser p = parser.get();
      XML_Error code = XML_GetErrorCode(p);
      // expat says "no element found" also when the document ends inside the feed.
      const char* what = code == XML_ERROR_NO_ELEMENTS && depth > 0
                             ? "the document ends before the feed element does"
                             : XML_ErrorString(code);
      error = Error(fmt::format("{} at line {}, column {}", what, XML_GetCurrentLineNumber(p),
                                XML_GetCurrentColumnNumber(p) + 1));
    }
    if (error) {
      return *error;
    }
    return {};
  }

  // expat callbacks; `userData` is the State.
  static State& of(void* userData) { return *static_cast<State*>(userData); }

  static void onStart(void* userData, const XML_Char* name, const XML_Char** /*attributes*/) {
    of(userData).start(localName(name));
  }

  static void onEnd(void* userData, const XML_Char* /*name*/) { of(userData).end(); }

  static void onCharacters(void* userData, const XML_Char* data, int length) {
    of(userData).characters(data, length);
  }

  static void onXmlDeclaration(void* userData, const XML_Char* version, const XML_Char* encoding,
                               int /*standalone*/) {
    if (version != nullptr && std::string_view(version) != "1.0") {
      of(userData).fail(
          Error(fmt::format("unsupported XML version {}: only 1.0 is accepted", quote(version))));
    } else if (encoding != nullptr && !equalFold(encoding, "UTF-8")) {
      of(userData).fail(
          Error(fmt::format("unsupported encoding {}: only UTF-8 is accepted", quote(encoding))));
    }
  }

  // A DTD could declare entities (and expand them without bound) or point at outside files.
  static void onDoctype(void* userData, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                        const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
    of(userData).fail(Error("document type declarations are not allowed"));
  }
};

Result<FeedDecoder> FeedDecoder::create() {
  auto state = std::make_unique<State>();
  state->parser.reset(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
  if (!state->parser) {
    return Error("cannot create an XML parser: out of memory");
  }
  XML_Parser p = state->parser.get();
  XML_SetUserData(p, state.get());
  XML_SetElementHandler(p, State::onStart, State::onEnd);
  XML_SetCharacterDataHandler(p, State::onCharacters);
  XML_SetXmlDeclHandler(p, State::onXmlDeclaration);
  XML_SetStartDoctypeDeclHandler(p, State::onDoctype);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  return FeedDecoder(std::move(state));
}

FeedDecoder::FeedDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
FeedDecoder::~FeedDecoder() = default;
FeedDecoder::FeedDecoder(FeedDecoder&&) noexcept = default;
FeedDecoder& FeedDecoder::operator=(FeedDecoder&&) noexcept = default;

Status FeedDecoder::feed(std::string_view piece) {
  State& s = *state_;
  s.checkStart(piece);
  if (s.error) {
    return *s.error;
  }
  while (!s.feedEnded && !piece.empty()) {
    // XML_Parse takes an int length.
    std::size_t length = std::min<std::size_t>(piece.size(), std::size_t{1} << 30);
    if (XML_Parse(s.parser.get(), piece.data(), static_cast<int>(length), XML_FALSE) ==
        XML_STATUS_ERROR) {
      return s.afterParseFailure();
    }
    piece.remove_prefix(length);
  }
  return {};
}

bool FeedDecoder::done() const {
  return state_->feedEnded;
}

Result<std::vector<Paper>> FeedDecoder::finish() {
  State& s = *state_;
  if (!s.error && !s.feedEnded) {
    if (XML_Parse(s.parser.get(), nullptr, 0, XML_TRUE) == XML_STATUS_ERROR) {
      TRY(s.afterParseFailure());
    } else if (!s.feedEnded) {
      s.error = Error("the document ends before the feed element does");
    }
  }
  if (s.error) {
    return *s.error;
  }
  return std::move(s.papers);
}

}  // namespace quorlane::arxiv
