// The TeX of BibTeX fields as plain text: the accent commands composed with their letters, the
// named letters (\ss, \o, \ae, ...) and escaped specials written as themselves, dashes and ties
// as their characters, braces and other commands dropped. Math between dollars stays as written.
#include "intake/fields.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace quorlane::intake {
namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Accent {
  std::string_view command;
  std::string_view mark;  // the combining character, UTF-8
};

constexpr std::array<Accent, 15> kAccents{{
    {"'", "\u0301"},
    {"`", "\u0300"},
    {"^", "\u0302"},
    {"\"", "\u0308"},
    {"~", "\u0303"},
    {"=", "\u0304"},
    {".", "\u0307"},
    {"u", "\u0306"},
    {"v", "\u030C"},
    {"H", "\u030B"},
    {"c", "\u0327"},
    {"k", "\u0328"},
    {"r", "\u030A"},
    {"d", "\u0323"},
    {"b", "\u0331"},
}};

struct Named {
  std::string_view command;
  std::string_view text;
};

constexpr std::array<Named, 22> kNamed{{
    {"ss", "ß"},
    {"o", "ø"},
    {"O", "Ø"},
    {"ae", "æ"},
    {"AE", "Æ"},
    {"oe", "œ"},
    {"OE", "Œ"},
    {"aa", "å"},
    {"AA", "Å"},
    {"l", "ł"},
    {"L", "Ł"},
    {"i", "ı"},
    {"j", "ȷ"},
    {"dh", "ð"},
    {"DH", "Ð"},
    {"th", "þ"},
    {"TH", "Þ"},
    {"textendash", "–"},
    {"textemdash", "—"},
    {"textquoteright", "’"},
    {"textquoteleft", "‘"},
    {"ldots", "…"},
}};

class Converter {
 public:
  explicit Converter(std::string_view tex) : tex_(tex) {}

  std::string run() {
    while (at_ < tex_.size()) {
      step();
    }
    return out_;
  }

 private:
  void step() {
    const char c = tex_[at_];
    if (c == '\\') {
      command();
    } else if (c == '{' || c == '}') {
      ++at_;
    } else if (c == '~') {
      out_ += ' ';
      ++at_;
    } else if (c == '$') {
      math();
    } else if (tex_.substr(at_).starts_with("---")) {
      out_ += "—";
      at_ += 3;
    } else if (tex_.substr(at_).starts_with("--")) {
      out_ += "–";
      at_ += 2;
    } else {
      out_ += c;
      ++at_;
    }
  }

  void math() {
    const std::size_t end = tex_.find('$', at_ + 1);
    const std::size_t stop = end == std::string_view::npos ? tex_.size() : end + 1;
    out_ += tex_.substr(at_, stop - at_);
    at_ = stop;
  }

  void command() {
    ++at_;  // the backslash
    if (at_ >= tex_.size()) {
      return;
    }
    std::size_t end = at_ + 1;
    if (isLetter(tex_[at_])) {
      while (end < tex_.size() && isLetter(tex_[end])) {
        ++end;
      }
    }
    const std::string_view name = tex_.substr(at_, end - at_);
    at_ = end;
    for (const Accent& accent : kAccents) {
      if (name == accent.command) {
        return accented(accent.mark);
      }
    }
    for (const Named& named : kNamed) {
      if (name == named.command) {
        skipBlanksAfterWord(name);
        out_ += named.text;
        return;
      }
    }
    if (!isLetter(name[0])) {
      out_ += name == "\\" ? ' ' : name[0];  // \& \% \$ \# \_ \{ \} and "\ "
      return;
    }
    skipBlanksAfterWord(name);  // another command: dropped, its braced argument stays
  }

  // The blanks that end a command word are not text.
  void skipBlanksAfterWord(std::string_view name) {
    if (isLetter(name[0])) {
      while (at_ < tex_.size() && tex_[at_] == ' ') {
        ++at_;
      }
    }
  }

  // An accent's letter: a braced group ("\'{e}", "\'{\i}") or the next character ("\'e").
  void accented(std::string_view mark) {
    while (at_ < tex_.size() && tex_[at_] == ' ') {
      ++at_;
    }
    std::string letter;
    if (at_ < tex_.size() && tex_[at_] == '{') {
      std::size_t depth = 0;
      const std::size_t start = at_;
      for (; at_ < tex_.size(); ++at_) {
        depth += tex_[at_] == '{' ? 1 : 0;
        if (tex_[at_] == '}' && --depth == 0) {
          ++at_;
          break;
        }
      }
      letter = Converter(tex_.substr(start, at_ - start)).run();
    } else if (at_ < tex_.size() && tex_[at_] == '\\') {
      const std::size_t start = at_;
      at_ += 2;
      while (at_ < tex_.size() && isLetter(tex_[at_]) && isLetter(tex_[start + 1])) {
        ++at_;
      }
      letter = Converter(tex_.substr(start, at_ - start)).run();
    } else if (at_ < tex_.size()) {
      letter.assign(1, tex_[at_]);
      ++at_;
    }
    if (letter == "ı") {
      letter = "i";  // a dotless i takes the accent in place of its dot
    } else if (letter == "ȷ") {
      letter = "j";
    }
    out_ += letter;
    out_ += mark;
  }

  std::string_view tex_;
  std::size_t at_ = 0;
  std::string out_;
};

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* text) const { std::free(text); }
};

// Composes each letter with its combining marks; text that is not UTF-8 stays as it is.
std::string composed(const std::string& text) {
  const std::unique_ptr<utf8proc_uint8_t, FreeDeleter> nfc(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str())));
  return nfc ? std::string(reinterpret_cast<const char*>(nfc.get())) : text;
}

}  // namespace

std::string texToText(std::string_view tex) {
  return composed(Converter(tex).run());
}

}  // namespace quorlane::intake
