#include "arxiv/feed_decoder.hpp"

#include "base/text.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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
constexpr int kFeedChildDepth = 2;
constexpr int kChannelItemDepth = 3;  // RSS: rss > channel > item

// What an announcement's id begins with, and the form the query API gives ids in.
constexpr std::string_view kOaiPrefix = "oai:arXiv.org:";
constexpr std::string_view kAbstractPagePrefix = "http://arxiv.org/abs/";
constexpr std::string_view kAbstractMark = "Abstract:";
constexpr std::string_view kAnnounceTypeMark = "Announce Type:";

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using XmlParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

std::string_view localName(const XML_Char* name) {
  const char* separator = std::strrchr(name, kNamespaceSeparator);
  return separator != nullptr ? separator + 1 : name;
}

// oai:arXiv.org:ID as http://arxiv.org/abs/ID; any other id as it stands, trimmed.
std::string announcedId(std::string_view id) {
  id = trimSpace(id);
  if (id.starts_with(kOaiPrefix)) {
    return std::string(kAbstractPagePrefix) + std::string(id.substr(kOaiPrefix.size()));
  }
  return std::string(id);
}

// "arXiv:ID Announce Type: new\nAbstract: ..." gives what follows "Abstract:". Without that
// mark, the text less a first line that only announces the paper.
std::string announcedAbstract(std::string_view description) {
  if (const std::size_t mark = description.find(kAbstractMark); mark != std::string_view::npos) {
    return std::string(trimSpace(description.substr(mark + kAbstractMark.size())));
  }
  const std::string_view trimmed = trimSpace(description);
  const std::string_view firstLine = trimmed.substr(0, trimmed.find('\n'));
  if (firstLine.starts_with("arXiv:") && firstLine.find(kAnnounceTypeMark) != std::string::npos) {
    return std::string(trimSpace(trimmed.substr(firstLine.size())));
  }
  return std::string(trimmed);
}

// The type that the "Announce Type:" line of the description names, when the feed has no
// announce_type element.
std::string announceTypeIn(std::string_view description) {
  const std::size_t mark = description.find(kAnnounceTypeMark);
  if (mark == std::string_view::npos) {
    return {};
  }
  std::string_view rest = trimSpace(description.substr(mark + kAnnounceTypeMark.size()));
  return std::string(rest.substr(0, rest.find_first_of(" \t\r\n")));
}

// "Ada Lovelace, Alan Turing": the names between the commas, trimmed; empty ones left out.
void addCreators(std::vector<Author>& authors, std::string_view names) {
  for (;;) {
    const std::size_t comma = names.find(',');
    if (const std::string_view name = trimSpace(names.substr(0, comma)); !name.empty()) {
      authors.push_back({std::string(name)});
    }
    if (comma == std::string_view::npos) {
      return;
    }
    names.remove_prefix(comma + 1);
  }
}

// A whole number with nothing around it but white space.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  text = trimSpace(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

struct FeedDecoder::State {
  XmlParser parser;
  FeedForm form = FeedForm::query;
  int depth = 0;
  int entryDepth = 0;  // of the entry being read; 0 outside an entry
  bool inChannel = false;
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
  // An announcement's description and creator lists, turned into the entry's fields at its end.
  std::string description;
  std::vector<std::string> creators;
  std::string totalText;
  std::optional<std::int64_t> total;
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
    if (form == FeedForm::announcement) {
      startAnnouncedField(name);
    } else if (name == "id") {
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

  void startAnnouncedField(std::string_view name) {
    if (name == "id" || name == "guid") {
      collect(&entry.id);
    } else if (name == "title") {
      collect(&entry.title);
    } else if (name == "summary" || name == "description") {
      collect(&description);
    } else if (name == "creator") {
      creators.emplace_back();
      collect(&creators.back());
    } else if (name == "author") {
      entry.authors.emplace_back();
      inAuthor = true;
    } else if (name == "announce_type") {
      collect(&entry.announceType);
    }
  }

  bool startsEntry(std::string_view name) const {
    if (depth == kFeedChildDepth && name == "entry") {
      return true;
    }
    return form == FeedForm::announcement && inChannel && depth == kChannelItemDepth &&
           name == "item";
  }

  void start(std::string_view name) {
    ++depth;
    if (entryDepth == 0) {
      if (startsEntry(name)) {
        entryDepth = depth;
        entry = Paper{};
        description.clear();
        creators.clear();
      } else if (depth == kFeedChildDepth && name == "totalResults") {
        collect(&totalText);
      } else if (depth == kFeedChildDepth && name == "channel") {
        inChannel = true;
      }
    } else if (depth == entryDepth + 1) {
      startEntryField(name);
    } else if (depth == entryDepth + 2) {
      if (inAuthor && name == "name") {
        collect(&entry.authors.back().name);
      }
    }
  }

  // An announcement's entry gets its fields in the form the rest of the run reads.
  void finishAnnounced() {
    entry.id = announcedId(entry.id);
    entry.summary = announcedAbstract(description);
    for (const std::string& names : creators) {
      addCreators(entry.authors, names);
    }
    entry.announceType = std::string(trimSpace(entry.announceType));
    if (entry.announceType.empty()) {
      entry.announceType = announceTypeIn(description);
    }
  }

  void endText() {
    if (text == &totalText) {
      total = wholeNumber(totalText);
    }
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
    if (entryDepth != 0 && depth == entryDepth + 1) {
      inAuthor = false;
    } else if (entryDepth != 0 && depth == entryDepth) {
      if (form == FeedForm::announcement) {
        finishAnnounced();
      }
      papers.push_back(std::move(entry));
      entryDepth = 0;
    } else if (depth == kFeedChildDepth) {
      inChannel = false;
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

Result<FeedDecoder> FeedDecoder::create(FeedForm form) {
  auto state = std::make_unique<State>();
  state->form = form;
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

std::optional<std::int64_t> FeedDecoder::totalResults() const {
  return state_->total;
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
