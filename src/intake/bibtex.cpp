// BibTeX through btparse: each regular entry is a record, its key the record id; @string
// macros are expanded, @comment and @preamble skipped. btparse tells its faults only on
// standard error, so that is caught while it parses and its first error becomes ours.
#include "base/text.hpp"
#include "intake/fields.hpp"

#include <fmt/format.h>

#include <btparse.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorlane::intake {
namespace {

// Standard error sent to an anonymous file for as long as this lives; `take` gives back what
// was written there.
class CaughtStandardError {
 public:
  // Flushes first, so that text buffered earlier still reaches the real standard error. If the
  // anonymous file or the copy of the old descriptor cannot be had, saved_ stays -1, nothing is
  // redirected and `take` gives an empty text.
  CaughtStandardError() {
    std::fflush(stderr);
    file_ = ::memfd_create("btparse-messages", MFD_CLOEXEC);
    saved_ = file_ < 0 ? -1 : ::dup(STDERR_FILENO);
    if (saved_ >= 0) {
      ::dup2(file_, STDERR_FILENO);
    }
  }
  ~CaughtStandardError() { restore(); }
  CaughtStandardError(const CaughtStandardError&) = delete;
  CaughtStandardError& operator=(const CaughtStandardError&) = delete;

  std::string take() {
    // Has to come before the reading: it flushes the last messages into the file and puts standard
    // error back.
    restore();
    std::string text;
    if (file_ < 0) {
      return text;
    }
    char buffer[4096];
    // Reads by explicit offset from 0, because writing through standard error has moved the file
    // position they share to the end.
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(file_, buffer, sizeof buffer, at);
      if (got <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  // Called by both `take` and the destructor. The flush must precede dup2, or messages still
  // buffered would go to the real standard error; setting saved_ to -1 keeps a second call from
  // restoring again.
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    if (file_ >= 0 && closeFile_) {
      ::close(file_);
      file_ = -1;
    }
    closeFile_ = true;
  }

  int file_ = -1;
  int saved_ = -1;
  bool closeFile_ = false;  // the first restore keeps the file for `take`
};

// Frees the whole tree of an entry on each way out of the loop that parses it, early returns
// included.
struct AstDeleter {
  void operator()(AST* ast) const { bt_free_ast(ast); }
};
using Entry = std::unique_ptr<AST, AstDeleter>;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The text from btparse is allocated with malloc, so it needs free and not delete.
struct TextDeleter {
  void operator()(char* text) const { std::free(text); }
};

// "input, line 3, error: syntax error: ..." gives line 3 and the text after the class word.
Error fromMessages(std::string_view messages, int fallbackLine) {
  for (const std::string_view line : {messages}) {
    std::size_t from = 0;
    while (from < line.size()) {
      // The last line may lack a line feed; find then gives npos and the minimum the end of the
      // text. `from` then passes the end, which stops the loop.
      const std::size_t end = std::min(line.find('\n', from), line.size());
      const std::string_view message = line.substr(from, end - from);
      from = end + 1;
      const std::size_t kind = message.find("error: ");
      if (kind == std::string_view::npos) {
        continue;
      }
      int number = fallbackLine;
      if (const std::size_t at = message.find("line "); at != std::string_view::npos && at < kind) {
        number = std::atoi(std::string(message.substr(at + 5)).c_str());
      }
      std::string_view what = trimSpace(message.substr(kind + 7));
      if (const std::size_t note = what.rfind(" (skipping to next");
          note != std::string_view::npos) {
        what = what.substr(0, note);  // how btparse goes on, which this reader does not
      }
      return lineError(static_cast<std::size_t>(number), std::string(what));
    }
  }
  return lineError(static_cast<std::size_t>(fallbackLine), "the entry cannot be read");
}

// Copies the text into a string and frees btparse's own; a null text becomes an empty one.
std::string fieldText(AST* field) {
  const std::unique_ptr<char, TextDeleter> text(bt_get_text(field));
  return text ? std::string(text.get()) : std::string();
}

// The authors, split at each "and" outside braces, each name as text.
std::vector<std::string> names(std::string raw, int line) {
  std::vector<std::string> out;
  char description[] = "name";
  char file[] = "input";
  bt_stringlist* list =
      bt_split_list(raw.data(), const_cast<char*>("and"), file, line, description);
  if (list == nullptr) {
    return out;
  }
  for (int i = 0; i < list->num_items; ++i) {
    // An item is null where nothing stands between two delimiters.
    if (list->items[i] != nullptr) {
      // Converted only after the split, which needs the braces: "{Smith and Sons} and Lee" is two
      // names, not three.
      out.push_back(texToText(list->items[i]));
    }
  }
  bt_free_list(list);
  return out;
}

// Takes the fields in the order of the entry, so a repeated field overwrites the earlier one. What
// depends on two fields is kept in locals and settled after the loop, since either may come first.
Record toRecord(AST* entry) {
  Record record;
  models::Paper& paper = record.paper;
  if (const char* key = bt_entry_key(entry)) {
    paper.recordId = key;
  }
  std::string eprint;
  std::string archive;
  std::optional<std::int64_t> dateYear;
  char* name = nullptr;
  for (AST* field = bt_next_field(entry, nullptr, &name); field != nullptr;
       field = bt_next_field(entry, field, &name)) {
    const std::string key = asciiLower(name == nullptr ? "" : name);
    const std::string text = fieldText(field);
    if (key == "title") {
      paper.title = texToText(text);
    } else if (key == "abstract") {
      paper.abstract = texToText(text);
    } else if (key == "author") {
      paper.authors = names(text, entry->line);
    } else if (key == "year") {
      paper.year = yearOf(text);
    } else if (key == "date") {
      dateYear = yearOf(text);
    } else if (key == "doi") {
      paper.doi = texToText(text);
    } else if (key == "url") {
      paper.url = texToText(text);
    } else if (key == "eprint") {
      eprint = texToText(text);
    } else if (key == "archiveprefix" || key == "eprinttype") {
      // Kept only for the comparison after the loop; it does not go into the record.
      archive = text;
    } else if (key == "arxivid") {
      paper.arxivId = arxivIdOfText(texToText(text));
    }
  }
  // A year field wins over date wherever it stands; one without a readable year, such as "in
  // press", leaves the place to date.
  if (!paper.year) {
    paper.year = dateYear;
  }
  // An eprint number counts only when the archive is named as arXiv, as other archives have
  // numbers of their own. An arxivid field that gave an id is kept.
  if (paper.arxivId.empty() && equalsIgnoringAsciiCase(trimSpace(archive), "arxiv")) {
    paper.arxivId = arxivIdOfText(eprint);
  }
  return record;
}

void initialise() {
  // The static makes the set-up run once, however many texts are read. Regular entries get full
  // processing, with macros expanded and pieces joined by "#" pasted together.
  static const bool kReady = [] {
    bt_initialize();
    bt_set_stringopts(BTE_REGULAR, BTO_FULL);
    bt_set_stringopts(BTE_MACRODEF, BTO_MACRO);
    return true;
  }();
  (void)kReady;
}

}  // namespace

Result<std::vector<Record>> readBibtex(std::string_view text) {
  initialise();
  text = withoutByteOrderMark(text);
  std::string copy(text);
  std::vector<Record> records;
  // Also stops an empty text, so fmemopen is never asked for a stream of size 0.
  if (copy.find('@') == std::string::npos) {
    return lineError(1, "no BibTeX entry (@TYPE{KEY, ...}) in the file");
  }
  // The stream reads straight from the buffer of `copy`, which must therefore outlive it and stay
  // unchanged while parsing goes on.
  const std::unique_ptr<FILE, FileCloser> in(fmemopen(copy.data(), copy.size(), "r"));
  if (!in) {
    return Error("cannot read the text");
  }
  char file[] = "input";
  CaughtStandardError caught;
  int lastLine = 1;
  for (;;) {
    boolean ok = 1;
    Entry entry(bt_parse_entry(in.get(), file, 0, &ok));
    if (!entry) {
      break;
    }
    // The line to report when the caught messages name none.
    lastLine = entry->line;
    if (!ok) {
      bt_parse_entry(nullptr, file, 0, &ok);  // lets btparse forget the stream
      // btparse keeps its macros globally, so an @string of this text would otherwise still hold
      // in the next one.
      bt_delete_all_macros();
      return fromMessages(caught.take(), lastLine);
    }
    if (bt_entry_metatype(entry.get()) == BTE_REGULAR) {
      records.push_back(toRecord(entry.get()));
    }
  }
  bt_delete_all_macros();
  const std::string messages = caught.take();
  if (bt_get_error_count(BTERR_SYNTAX) + bt_get_error_count(BTERR_LEXERR) > 0) {
    bt_reset_error_counts();
    return fromMessages(messages, lastLine);
  }
  // Reached when there is an "@" but no regular entry, for example a text of @string definitions
  // only.
  if (records.empty()) {
    return lineError(1, "no BibTeX entry (@TYPE{KEY, ...}) in the file");
  }
  return records;
}

}  // namespace quorlane::intake
