/*
 * Turns the words of the command line into an Options value, or into an exit status with the text
 * to print. parseCommandLine looks each option up in a table whose setters store the text or pass
 * it to the boolean, integer and floating-point readers. Readers and setters report failure by
 * returning an error text, and an empty optional means success. The checks across options run only
 * after the whole line is read, so the order in which options are given does not affect them. The
 * first check that fails decides the message.
 */
#include "main/options.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "exports/exports.hpp"
#include "intake/intake.hpp"
#include "main/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace quorlane::cli {
namespace {

constexpr std::string_view kRangeError = "value out of range";
constexpr std::string_view kSyntaxError = "parse error";
constexpr std::size_t kMaxExports = 5;
constexpr std::int64_t kMostSampled = 10'000;

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves lower-case letters and digits
// alone. Other characters may change, but none of them becomes a letter, so comparing the result
// with letters is sound.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  // `saw` is the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore is accepted only after '0', so
  // "1_000" passes while "_1" and "1__0" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1F" through.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    // A point, exponent letter or sign right after an underscore is refused, as in "1_.5".
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  // An underscore at the very end has no digit after it, as in "10_".
  return saw != '_';
}

// Reads digits without a sign, as parseInt64 has already taken it off. `out` is written only on
// success.
std::optional<std::string_view> parseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) {
    return kSyntaxError;
  }
  const std::string_view original = s;
  unsigned base = 10;
  // A prefix needs at least one character after it, hence the size of 3. "0x" alone falls to the
  // octal branch, where 'x' is no digit, and gives a parse error. "0" also goes there, leaves
  // nothing to read and yields 0; "010" yields 8 and "08" is an error.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 through 35 whatever the base, and the comparison with `base` below turns
      // away those that do not fit: 'f' is 15, good in hexadecimal and an error in decimal.
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return kSyntaxError;
    }
    if (digit >= base) {
      return kSyntaxError;
    }
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. In base 10 with n at
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6
    // lowers the bound to 1844674407370955160 and is out of range.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return kRangeError;
    }
    n = n * base + digit;
  }
  // Checks the text with its prefix, because an underscore directly after "0x" is allowed only
  // when the prefix can be seen.
  if (underscores && !underscoresOk(original)) {
    return kSyntaxError;
  }
  out = n;
  return std::nullopt;
}

// inf, infinity (either with a sign) and nan, in any case.
std::optional<double> specialFloat(std::string_view s) {
  // Tested before the sign is removed, so "-nan" is not accepted here and later fails as a parse
  // error for want of digits.
  if (equalsIgnoringAsciiCase(s, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  if (equalsIgnoringAsciiCase(s, "inf") || equalsIgnoringAsciiCase(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Digits with at most one point, then an exponent: e for decimal (optional), p for hexadecimal
// (required). `i` is where the digits begin.
bool wellFormedFloat(std::string_view s, std::size_t i, bool hex) {
  // The first loop takes the digits and the point, and stops at the first character that is
  // neither. A second point also stops it and then fails the exponent test. Underscores are
  // skipped here, as parseFloat64 checks their places itself.
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !sawDot) {
      sawDot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else if (c != '_') {
      break;
    }
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
  if (!sawDigits) {
    return false;
  }
  if (i == s.size()) {
    return !hex;
  }
  // In hexadecimal 'e' is a digit and was taken by the loop above, so only 'p' can open the
  // exponent: "0x1.8p1" is 1.5 times 2, or 3.
  if (lower(s[i]) != (hex ? 'p' : 'e')) {
    return false;
  }
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  // The exponent must begin with a digit after its optional sign, so "1e", "1e+" and "1e_5" fail.
  if (i == s.size() || !isDigit(s[i])) {
    return false;
  }
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i]) && s[i] != '_') {
      return false;
    }
  }
  return true;
}

// One row of the option table: the name without its dashes, and a setter that returns an error
// text or nothing. The setter's text does not name the option; parseCommandLine adds that.
struct Flag {
  std::string_view name;
  std::function<std::optional<std::string>(Options&, std::string_view)> set;
  // A boolean option stands alone or takes its value after =, never from the next argument.
  bool isBool = false;
};

std::optional<std::string> setText(std::string& field, std::string_view value) {
  field = value;
  return std::nullopt;
}

// The pieces between the commas of `text`, empty ones included.
std::vector<std::string> splitAtCommas(std::string_view text) {
  // A text with n commas gives n + 1 pieces: "a,,b" gives "a", "" and "b", and an empty text gives
  // one empty piece.
  std::vector<std::string> pieces;
  for (std::size_t comma = text.find(','); comma != std::string_view::npos;
       comma = text.find(',')) {
    pieces.emplace_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  pieces.emplace_back(text);
  return pieces;
}

// A comma-separated list; an empty value is no list.
std::optional<std::string> setList(std::vector<std::string>& field, std::string_view value) {
  // The list is replaced, not extended, so when the option is repeated the last value stands. The
  // empty case is handled apart because splitting it would give one empty name.
  field = value.empty() ? std::vector<std::string>() : splitAtCommas(value);
  return std::nullopt;
}

// Registered in this order; the order only matters to readers of this table.
const std::array<Flag, 25>& flags() {
  // Built on the first call and kept for the whole run, so pointers to its rows stay valid. The
  // array size must match the number of rows: a spare row would have an empty name and no setter
  // to call.
  static const std::array<Flag, 25> kTable = {{
      {"start", [](Options& o, std::string_view v) { return setText(o.start, v); }},
      {"end", [](Options& o, std::string_view v) { return setText(o.end, v); }},
      {"search", [](Options& o, std::string_view v) { return setText(o.search, v); }},
      {"criteria", [](Options& o, std::string_view v) { return setText(o.criteria, v); }},
      {"output",
       [](Options& o, std::string_view v) {
         // Noted apart from the text, so that giving the default name explicitly can be told from
         // not giving the option.
         o.outputGiven = true;
         return setText(o.output, v);
       }},
      {"model", [](Options& o, std::string_view v) { return setText(o.model, v); }},
      {"max-results", [](Options& o, std::string_view v) { return parseInt64(v, o.maxResults); }},
      {"input-json", [](Options& o, std::string_view v) { return setText(o.inputJSON, v); }},
      {"input", [](Options& o, std::string_view v) { return setText(o.input, v); }},
      {"new", [](Options& o, std::string_view v) { return setText(o.newCategories, v); }},
      {"new-replacements",
       [](Options& o, std::string_view v) { return parseBool(v, o.newReplacements); }, true},
      {"concurrency", [](Options& o, std::string_view v) { return parseInt64(v, o.concurrency); }},
      {"resume", [](Options& o, std::string_view v) { return parseBool(v, o.resume); }, true},
      {"max-cost", [](Options& o, std::string_view v) { return parseFloat64(v, o.maxCost); }},
      {"labels", [](Options& o, std::string_view v) { return setText(o.labels, v); }},
      {"votes", [](Options& o, std::string_view v) { return parseInt64(v, o.votes); }},
      {"accept-votes", [](Options& o, std::string_view v) { return parseInt64(v, o.acceptVotes); }},
      {"score", [](Options& o, std::string_view v) { return parseBool(v, o.score); }, true},
      {"accept-score",
       [](Options& o, std::string_view v) { return parseFloat64(v, o.acceptScore); }},
      {"target-recall",
       [](Options& o, std::string_view v) { return parseFloat64(v, o.targetRecall); }},
      {"sample", [](Options& o, std::string_view v) { return setText(o.sample, v); }},
      {"cache", [](Options& o, std::string_view v) { return setText(o.cache, v); }},
      {"export", [](Options& o, std::string_view v) { return setList(o.exports, v); }},
      {"quiet", [](Options& o, std::string_view v) { return parseBool(v, o.quiet); }, true},
      {"version", [](Options& o, std::string_view v) { return parseBool(v, o.version); }, true},
  }};
  return kTable;
}

// Names match exactly, case included, with no abbreviations; null means there is no such option.
const Flag* findFlag(std::string_view name) {
  for (const Flag& flag : flags()) {
    if (flag.name == name) {
      return &flag;
    }
  }
  return nullptr;
}

// The messages in validationError and the usage text spell these two limits out as plain numbers,
// so a change here needs the same change there.
constexpr std::size_t kMostModels = 5;
constexpr std::int64_t kMostVotes = 15;

// A list (a value with a comma) names 1 to 5 ids, none empty or holding white space.
bool validModelList(const Options& o) {
  if (o.model.find(',') == std::string::npos) {
    return true;
  }
  const std::vector<std::string> ids = o.models();
  // A stray comma leaves an empty piece, so "a,b," is refused.
  return ids.size() <= kMostModels && std::none_of(ids.begin(), ids.end(), [](const auto& id) {
           return id.empty() || containsSpace(id);
         });
}

// Leaves `options` unset, which is how the caller knows to exit instead of run.
ParseOutcome exitWith(int status, std::string message) {
  ParseOutcome outcome;
  outcome.exitStatus = status;
  outcome.message = std::move(message);
  outcome.showUsage = true;
  return outcome;
}

// Status 2 marks a line that could not be read; values that read well but fail a check exit with
// 1.
ParseOutcome parseError(std::string message) {
  return exitWith(2, std::move(message) + "\n");
}

// The limit goes into the message from the constant, but the extensions are written out by hand
// and must follow what exports::formatFor accepts.
std::optional<std::string> exportListError(const Options& o) {
  if (o.exports.size() > kMaxExports) {
    return fmt::format("Error: -export names at most {} files\n\n", kMaxExports);
  }
  for (const std::string& file : o.exports) {
    if (!exports::formatFor(file)) {
      return fmt::format("Error: -export file {} must end in .csv, .ris, .bib, .jsonl or .html\n\n",
                         file);
    }
  }
  return std::nullopt;
}

// Checks -input against the other sources first, so a conflict is reported before an unknown
// extension.
std::optional<std::string> inputError(const Options& o) {
  if (o.input.empty()) {
    return std::nullopt;
  }
  if (!o.inputJSON.empty()) {
    return "Error: -input and -input-json cannot be used together\n\n";
  }
  if (o.usingArxiv()) {
    return "Error: Cannot use both -input and arXiv query flags\n\n";
  }
  if (!intake::formatFor(o.input)) {
    return fmt::format(
        "Error: -input file {} must end in .json, .jsonl, .ris, .bib, .csv, .tsv, .nbib or "
        ".medline\n\n",
        o.input);
  }
  return std::nullopt;
}

// The checks of the query and list sources; the announcement needs none of them.
std::optional<std::string> sourceError(const Options& o) {
  if (o.usingAnnouncement()) {
    return std::nullopt;
  }
  if (auto message = inputError(o)) {
    return message;
  }
  if (!o.inputJSON.empty() && o.usingArxiv()) {
    return "Error: Cannot use both --input-json and arXiv query flags\n\n";
  }
  // inputFile() is empty only when both -input and -input-json are, so this one test covers both.
  if (o.inputFile().empty() && !o.usingArxiv()) {
    return "Error: Must provide either --input-json or arXiv query flags\n\n";
  }
  // One query option is enough to select arXiv mode, so a lone -start arrives here and is told
  // that parameters are missing.
  if (o.usingArxiv() && (o.start.empty() || o.end.empty() || o.search.empty())) {
    return "Error: Missing required arXiv parameters\n\n";
  }
  if (o.usingArxiv() && (o.maxResults < 1 || o.maxResults > 2000)) {
    return "Error: max-results must be between 1 and 2000\n\n";
  }
  return std::nullopt;
}

// Returns the message of the first check that fails. Some checks rely on earlier ones: the vote
// total needs a valid model list and vote count, so keep those in front.
std::optional<std::string> validationError(const Options& o) {
  if (o.criteria.empty()) {
    return "Error: Missing required parameter: -criteria\n\n";
  }
  if (o.usingAnnouncement() && (o.usingArxiv() || !o.inputFile().empty())) {
    return "Error: -new cannot be used with -search, -start, -end, -input-json or -input\n\n";
  }
  if (o.newReplacements && !o.usingAnnouncement()) {
    return "Error: -new-replacements needs -new\n\n";
  }
  if (auto message = sourceError(o)) {
    return message;
  }
  if (o.concurrency < 1 || o.concurrency > 64) {
    return "Error: concurrency must be between 1 and 64\n\n";
  }
  if (!(o.maxCost >= 0)) {  // also NaN
    return "Error: max-cost must be 0 or more\n\n";
  }
  if (!validModelList(o)) {
    return "Error: -model must list 1 to 5 model ids, separated by commas\n\n";
  }
  if (o.votes < 1 || o.votes > kMostVotes) {
    return "Error: votes must be between 1 and 15\n\n";
  }
  // Both are in range here, so the product is small.
  const auto total = static_cast<std::int64_t>(o.models().size()) * o.votes;
  // 0 stands for the majority rule and skips the range. Three models with 5 votes each make a
  // total of 15, so 15 is accepted and 16 or -1 is not.
  if (o.acceptVotes != 0 && (o.acceptVotes < 1 || o.acceptVotes > total)) {
    return fmt::format("Error: accept-votes must be between 1 and {}\n\n", total);
  }
  if (o.acceptScore != 0 && !o.score) {
    return "Error: -accept-score needs -score\n\n";
  }
  if (o.acceptScore != 0 && !(o.acceptScore > 0 && o.acceptScore <= 1)) {  // also NaN
    return "Error: -accept-score must be greater than 0 and at most 1\n\n";
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The default of 0.95 passes when the option is not given.
  if (!(o.targetRecall >= 0.5 && o.targetRecall <= 1)) {
    return "Error: -target-recall must be from 0.5 to 1\n\n";
  }
  if (auto message = exportListError(o)) {
    return message;
  }
  // sampleRequest() returns nothing both for a missing and for a malformed value, so the text
  // itself is tested to tell them apart.
  if (!o.sample.empty() && !o.sampleRequest()) {
    return "Error: -sample must be N,FILE.csv with N from 1 to 10000\n\n";
  }
  // File collisions are checked last, once the export and sample values are known to be well
  // formed.
  if (auto colliding = collidingOutput(o)) {
    return fmt::format("Error: -output must not be {}\n\n", *colliding);
  }
  if (auto colliding = collidingCache(o)) {
    return fmt::format("Error: -cache must not be {}\n\n", *colliding);
  }
  if (auto colliding = collidingExport(o)) {
    return fmt::format("Error: -export must not be {}\n\n", *colliding);
  }
  if (auto colliding = collidingSample(o)) {
    return fmt::format("Error: -sample must not be {}\n\n", *colliding);
  }
  return std::nullopt;
}

}  // namespace

// The result has at least one element, since a value without a comma comes back whole.
std::vector<std::string> Options::models() const {
  return splitAtCommas(model);
}

std::optional<SampleRequest> Options::sampleRequest() const {
  // Splits at the first comma, so the file name may hold others: "50,a,b.csv" asks for 50 papers
  // in "a,b.csv".
  const std::size_t comma = sample.find(',');
  if (comma == std::string::npos) {
    return std::nullopt;
  }
  SampleRequest request;
  request.file = sample.substr(comma + 1);
  constexpr std::string_view kExtension = ".csv";
  // parseInt64 returns an error text on failure, which counts as true and ends the test before the
  // size is looked at. Requiring a name longer than ".csv" refuses a bare extension and also keeps
  // the subtraction for substr from wrapping below zero.
  if (parseInt64(std::string_view(sample).substr(0, comma), request.size) || request.size < 1 ||
      request.size > kMostSampled || request.file.size() <= kExtension.size() ||
      !equalsIgnoringAsciiCase(
          std::string_view(request.file).substr(request.file.size() - kExtension.size()),
          kExtension)) {
    return std::nullopt;
  }
  return request;
}

// Only these spellings count, so "yes" and "tRUE" are errors, and `out` keeps its value on
// failure.
std::optional<std::string> parseBool(std::string_view text, bool& out) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      out = true;
      return std::nullopt;
    }
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      out = false;
      return std::nullopt;
    }
  }
  return std::string(kSyntaxError);
}

// Takes off one sign, reads the rest as an unsigned magnitude, then fits it to the signed range. A
// second sign, as in "+-5", is no digit and fails.
std::optional<std::string> parseInt64(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (auto error = parseUnsigned(digits, magnitude)) {
    return std::string(*error);
  }
  // The negative side reaches one further than the positive: -9223372036854775808 is accepted,
  // 9223372036854775808 is out of range.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if ((!negative && magnitude >= kLimit) || (negative && magnitude > kLimit)) {
    return std::string(kRangeError);
  }
  // The subtraction is done unsigned, where wrapping is defined. A magnitude of 2^63 gives 2^63
  // again, which converts to the lowest value; negating it as a signed number would overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

// Tries the special words first, then checks the form, the underscores and the size, and writes
// `out` only when all is well.
std::optional<std::string> parseFloat64(std::string_view text, double& out) {
  if (auto special = specialFloat(text)) {
    out = *special;
    return std::nullopt;
  }
  std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Something must follow "0x" for the text to count as hexadecimal; a bare "0x" is read as
  // decimal and fails at the 'x'.
  const bool hex =
      digits + 2 < text.size() && text[digits] == '0' && lower(text[digits + 1]) == 'x';
  if (!wellFormedFloat(text, hex ? digits + 2 : digits, hex)) {
    return std::string(kSyntaxError);
  }
  std::string plain;
  // strtod does not know underscores, so they are dropped from a copy: "1_000.5" is read as
  // "1000.5". Their places are then checked in the original text.
  for (char c : text) {
    if (c == '_') {
      continue;
    }
    plain += c;
  }
  if (plain.size() != text.size() && !underscoresOk(text)) {
    return std::string(kSyntaxError);
  }
  // The text is well formed, so strtod reads all of it; it reads numbers alike in every
  // locale this program runs in, as it never changes the C locale.
  const double value = std::strtod(plain.c_str(), nullptr);
  // A written "inf" has already returned above, so an infinity here means overflow, as with
  // "1e400".
  if (std::isinf(value)) {
    return std::string(kRangeError);
  }
  out = value;  // a number too small for a double reads as 0, as it should
  return std::nullopt;
}

// Reads options up to the first word that is not one; words after that point are not looked at. A
// repeated option overwrites its earlier value.
ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
  Options options;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // a plain word or a lone "-" ends the options
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        break;  // "--" ends the options and is consumed
      }
    }
    // One dash and two are alike from here on: "-quiet" and "--quiet" give the same name, while
    // "---quiet" and "-=x" are syntax errors.
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return parseError("bad flag syntax: " + arg);
    }
    ++next;
    std::optional<std::string_view> value;
    // Cuts at the first equals sign, so "-search=a=b" has the value "a=b". "-output=" has an empty
    // value, which the optional keeps distinct from no value at all.
    if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Help is answered at once, with status 0 and the usage text, whatever follows it on the
      // line.
      if (name == "help" || name == "h") {
        return exitWith(0, "");
      }
      return parseError(fmt::format("flag provided but not defined: -{}", name));
    }
    // The next word is left alone: "-quiet false" turns quiet on, and "false" then ends the
    // options.
    if (!value && flag->isBool) {
      value = "true";
    }
    if (!value) {
      if (next == args.size()) {
        return parseError(fmt::format("flag needs an argument: -{}", name));
      }
      // The next word is taken as it stands even when it begins with a dash, which is what lets a
      // negative number through as a value.
      value = args[next++];
    }
    if (auto error = flag->set(options, *value)) {
      // The format is picked at run time, so it needs fmt::runtime to pass where fmt expects a
      // constant; both texts must take the same three arguments.
      const char* format = flag->isBool ? "invalid boolean value {} for -{}: {}"
                                        : "invalid value {} for flag -{}: {}";
      return parseError(fmt::format(fmt::runtime(format), quote(*value), name, *error));
    }
  }
  // Comes before validation, so -version works without -criteria or a paper source. The outcome
  // has no options and status 0, so the caller prints the line and exits.
  if (options.version) {
    ParseOutcome outcome;
    outcome.standardOutput = fmt::format("quorlane {}\n", settings::version());
    return outcome;
  }
  if (auto message = validationError(options)) {
    return exitWith(1, std::move(*message));
  }
  ParseOutcome outcome;
  outcome.options = std::move(options);
  return outcome;
}

// Defaults and limits are written here as plain text, not taken from Options or the constants, so
// a changed default or range must be changed here as well.
std::string usageText(std::string_view program) {
  std::string text;
  text += fmt::format("Usage: {} [options]\n\n", program);
  text += "A tool to fetch, filter, and process arXiv papers using LLM.\n\n";
  text += "Required flags:\n";
  text += "  -criteria string\n\tPath to filter criteria file\n\n";
  text += "Source flags (must use either arXiv query OR input JSON):\n";
  text += "  ArXiv query flags:\n";
  text += "    -start string\n\tStart date in YYYYMMDD format\n";
  text += "    -end string\n\tEnd date in YYYYMMDD format\n";
  text += "    -search string\n\tarXiv category/search query (e.g., 'cs.AI', 'physics.comp-ph')\n";
  text +=
      "    -max-results int\n\tMaximum number of papers to retrieve (default: 100, max: 2000)\n";
  text +=
      "    -new string\n\tJudge today's announcement of these categories (e.g. 'cs.AI+cs.LG'), as "
      "arXiv lists it\n";
  text += "    -new-replacements\n\tWith -new, also judge the replaced papers\n\n";
  text += "  OR\n\n";
  text += "  Input JSON flag:\n";
  text += "    -input-json string\n\tPath to input JSON file (bypasses arXiv fetch)\n";
  text +=
      "    -input string\n\tPaper list in another format: .jsonl, .ris, .bib, .csv, .tsv, .nbib "
      "or .medline (bypasses arXiv fetch)\n\n";
  text += "Optional flags:\n";
  text += "  -output string\n\tOutput markdown file path (default: papers.md)\n";
  text +=
      "  -model string\n\tLLM model to use, or up to 5 separated by commas (default: "
      "nvidia/llama-3.1-nemotron-70b-instruct)\n";
  text += "  -concurrency int\n\tPapers judged at once, 1 to 64 (default: 1)\n";
  text += "  -resume\n\tKeep the verdicts of an interrupted run and judge only the other papers\n";
  text +=
      "  -max-cost float\n\tStop starting papers once this many credits are spent (default: 0, "
      "no limit)\n";
  text +=
      "  -labels string\n\tCSV or JSON file of papers labelled by hand (label_included 1 or 0): "
      "measure the verdicts against it\n";
  text += "  -votes int\n\tVerdicts asked of each model for every paper, 1 to 15 (default: 1)\n";
  text += "  -accept-votes int\n\tACCEPT votes a paper needs (default: a majority of all votes)\n";
  text +=
      "  -score\n\tScore every paper from 0 to 1 (token probabilities, else the share of ACCEPT "
      "votes) and rank the report by it\n";
  text +=
      "  -accept-score float\n\tWith -score, ACCEPT the papers scoring at least this (default: 0, "
      "the vote rule)\n";
  text +=
      "  -target-recall float\n\tWith -score and -labels, the recall the cut-off is set for "
      "(default: 0.95)\n";
  text +=
      "  -sample string\n\tN,FILE: write N randomly drawn rejected papers to the .csv FILE for "
      "checking by hand\n";
  text +=
      "  -cache string\n\tSQLite file that keeps every verdict, so the same question is never paid "
      "for twice\n";
  text +=
      "  -export string\n\tAlso write the verdicts to these files, comma-separated: .csv, .ris, "
      ".bib, .jsonl or .html\n";
  text += "  -quiet\n\tWrite the per-paper lines to debug.log only\n";
  text += "  -version\n\tPrint the version and exit\n\n";
  text += "Environment variables:\n";
  text += "  OPENROUTER_API_KEY\tRequired for LLM processing\n\n";
  text += "Examples:\n";
  text += "  Fetch from arXiv:\n";
  text += fmt::format(
      "    {} -start 20240101 -end 20240131 -search cs.AI -criteria criteria.txt -output "
      "papers.md\n\n",
      program);
  text += "  Use existing JSON:\n";
  text += fmt::format(
      "    {} -input-json papers.json -criteria new-criteria.txt -output results.md\n", program);
  return text;
}

}  // namespace quorlane::cli
