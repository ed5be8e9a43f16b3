// Resource script tokens.
#include "lexer.h"

#include <utility>

namespace tova::rc {
namespace {

// Cuts a script's text into tokens, one for each call of Next. Next skips blanks and comments,
// then either builds punctuation and words itself or hands over to Directive, Number or String.
// They all share pos_, the read position, and line_, the line used in tokens and errors. A "#"
// starts a directive only while lineStart_ is still set, that is, before another token on the
// line. Each failure throws RcError, so there is no recovery and no token for bad text.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points from U+10000 up become a surrogate pair, the others a single unit. U+1F600 leaves
// 0xF600 after the subtraction: the upper bits 0x3D give 0xD83D, the lower ten bits 0x200 give
// 0xDE00.
void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(char16_t(cp));
  }
}

}  // namespace

const char* KindName(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::kEnd: return "end of file";
    case Token::Kind::kWord: return "a word";
    case Token::Kind::kNumber: return "a number";
    case Token::Kind::kString: return "a string";
    case Token::Kind::kOpen: return "\"{\"";
    case Token::Kind::kClose: return "\"}\"";
    case Token::Kind::kComma: return "\",\"";
    case Token::Kind::kPipe: return "\"|\"";
    case Token::Kind::kPlus: return "\"+\"";
    case Token::Kind::kTilde: return "\"~\"";
    case Token::Kind::kLParen: return "\"(\"";
    case Token::Kind::kRParen: return "\")\"";
    case Token::Kind::kDirective: return "a directive";
  }
  return "?";
}

Lexer::Lexer(std::string source, std::filesystem::path file) : source_(std::move(source)), file_(std::move(file)) {
  if (source_.rfind("\xEF\xBB\xBF", 0) == 0) pos_ = 3;  // byte-order mark
}

// Does not return, and callers rely on it: they read on after a check without a return of their
// own, and Next ends in such a call.
void Lexer::Error(const std::string& message) const { throw RcError(file_, line_, message); }

void Lexer::SkipSpaceAndComments() {
  while (pos_ < source_.size()) {
    char c = source_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
      lineStart_ = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < source_.size() && source_[pos_ + 1] == '/') {
      while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
    } else if (c == '/' && pos_ + 1 < source_.size() && source_[pos_ + 1] == '*') {
      // An unclosed comment runs to the end of the file, so the error names the line where it
      // opened.
      int startLine = line_;
      pos_ += 2;
      while (pos_ + 1 < source_.size() && !(source_[pos_] == '*' && source_[pos_ + 1] == '/')) {
        if (source_[pos_++] == '\n') ++line_;
      }
      if (pos_ + 1 >= source_.size()) throw RcError(file_, startLine, "comment not closed");
      pos_ += 2;
    } else {
      return;
    }
  }
}

Token Lexer::Next() {
  SkipSpaceAndComments();
  Token t;
  t.line = line_;
  if (pos_ >= source_.size()) return t;
  // Whatever token comes next uses up the line start. Blanks and comments before it leave the flag
  // alone, so an indented "#" still starts a directive.
  const bool lineStart = std::exchange(lineStart_, false);
  char c = source_[pos_];
  if (c == '#' && lineStart) return Directive();
  static constexpr std::pair<char, Token::Kind> kPunctuation[] = {
      {'{', Token::Kind::kOpen}, {'}', Token::Kind::kClose}, {',', Token::Kind::kComma},  {'|', Token::Kind::kPipe},
      {'+', Token::Kind::kPlus}, {'~', Token::Kind::kTilde}, {'(', Token::Kind::kLParen}, {')', Token::Kind::kRParen},
  };
  for (auto [ch, kind] : kPunctuation) {
    if (c == ch) {
      ++pos_;
      t.kind = kind;
      return t;
    }
  }
  if (c == '"') return String();
  // A minus belongs to the number only if a digit follows directly; "- 5" is refused as an
  // unexpected character.
  if (IsDigit(c) || (c == '-' && pos_ + 1 < source_.size() && IsDigit(source_[pos_ + 1]))) return Number();
  if (IsWordStart(c)) {
    std::size_t start = pos_;
    while (pos_ < source_.size() && IsWordChar(source_[pos_])) ++pos_;
    t.kind = Token::Kind::kWord;
    t.word = source_.substr(start, pos_ - start);
    // BEGIN and END stand for the braces in these three spellings only, so the parser sees one
    // kind of bracket. They can't serve as names.
    if (t.word.size() == 5 && (t.word == "BEGIN" || t.word == "begin" || t.word == "Begin"))
      t.kind = Token::Kind::kOpen;
    if (t.word.size() == 3 && (t.word == "END" || t.word == "end" || t.word == "End")) t.kind = Token::Kind::kClose;
    return t;
  }
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    Error("unexpected character (code " + std::to_string(static_cast<unsigned char>(c)) + ")");
  }
  Error(std::string("unexpected character '") + c + "'");
}

Token Lexer::Directive() {
  Token t;
  t.line = line_;
  t.kind = Token::Kind::kDirective;
  ++pos_;  // "#"
  while (pos_ < source_.size() && (source_[pos_] == ' ' || source_[pos_] == '\t')) ++pos_;
  std::size_t start = pos_;
  while (pos_ < source_.size() && IsWordChar(source_[pos_])) ++pos_;
  t.word = source_.substr(start, pos_ - start);
  // The rest is raw: it keeps the blank after the word, comments and a carriage return. The
  // newline stays unread so that SkipSpaceAndComments counts it and sets lineStart_ again.
  start = pos_;
  while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
  t.rest = source_.substr(start, pos_ - start);
  if (t.word.empty()) Error("expected a directive after \"#\"");
  return t;
}

Token Lexer::Number() {
  Token t;
  t.line = line_;
  t.kind = Token::Kind::kNumber;
  bool negative = source_[pos_] == '-';
  if (negative) ++pos_;
  std::uint64_t value = 0;
  auto add = [&](unsigned base, unsigned digit) {
    // Checked after each digit, so value is at most 0xFFFFFFFF before a step and the 64-bit
    // product can't wrap, however many digits follow.
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) Error("number out of range");
  };
  // Only the 0x prefix changes the base; a leading zero does not, so "010" is ten.
  if (source_.compare(pos_, 2, "0x") == 0 || source_.compare(pos_, 2, "0X") == 0) {
    pos_ += 2;
    std::size_t start = pos_;
    while (pos_ < source_.size() && HexValue(source_[pos_]) >= 0) add(16, unsigned(HexValue(source_[pos_++])));
    if (pos_ == start) Error("hexadecimal number without digits");
  } else {
    while (pos_ < source_.size() && IsDigit(source_[pos_])) add(10, unsigned(source_[pos_++] - '0'));
  }
  // C suffixes, as header files write them: U, L, UL, LU (any case).
  auto suffix = [&](char a) { return pos_ < source_.size() && (source_[pos_] == a || source_[pos_] == a + 32); };
  if (suffix('U')) ++pos_;
  if (suffix('L')) ++pos_;
  // The second try for U is what accepts "LU"; in "UL" the first one has already taken it.
  if (suffix('U')) ++pos_;
  // Without this check "12ab" would fall apart into a number and a word.
  if (pos_ < source_.size() && IsWordChar(source_[pos_])) Error("malformed number");
  // The range is that of signed and unsigned 32-bit values together: -2147483648 to 4294967295.
  if (negative && value > 0x80000000u) Error("number out of range");
  t.number = negative ? -std::int64_t(value) : std::int64_t(value);
  return t;
}

// Takes exactly count digits and leaves later ones to the string: "\x414" is "A" followed by "4".
unsigned Lexer::HexDigits(int count) {
  unsigned v = 0;
  for (int i = 0; i < count; ++i) {
    int d = pos_ < source_.size() ? HexValue(source_[pos_]) : -1;
    if (d < 0) Error("escape needs " + std::to_string(count) + " hexadecimal digits");
    v = v * 16 + unsigned(d);
    ++pos_;
  }
  return v;
}

char32_t Lexer::Utf8CodePoint() {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(source_[i]); };
  unsigned char b = byte(pos_);
  // The lead byte tells how many bytes follow. 0x80 to 0xC1 can't lead and give -1; 0xF5 and up
  // land in the two-byte case and are refused by the next line.
  int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
  if (b >= 0xF5 || extra < 0) Error("invalid UTF-8");
  if (pos_ + std::size_t(extra) >= source_.size()) Error("invalid UTF-8");
  // Keeps the payload bits of the lead byte: five, four or three of them for one, two or three
  // extra bytes. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
  char32_t cp = b & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    unsigned char n = byte(pos_ + std::size_t(i));
    if ((n & 0xC0) != 0x80) Error("invalid UTF-8");
    cp = (cp << 6) | (n & 0x3F);
  }
  // The smallest code point for each length. A lower one is an overlong form, such as E0 80 80 for
  // zero.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Error("invalid UTF-8");
  pos_ += std::size_t(extra) + 1;
  return cp;
}

Token Lexer::String() {
  Token t;
  t.line = line_;
  t.kind = Token::Kind::kString;
  ++pos_;  // opening quote
  for (;;) {
    if (pos_ >= source_.size() || source_[pos_] == '\n') Error("string not closed on its line");
    char c = source_[pos_];
    if (c == '"') {
      ++pos_;
      return t;
    }
    if (c == '\\') {
      if (++pos_ >= source_.size()) Error("string not closed on its line");
      char e = source_[pos_++];
      switch (e) {
        case '"': t.text.push_back(u'"'); break;
        case '\\': t.text.push_back(u'\\'); break;
        case 'n': t.text.push_back(u'\n'); break;
        case 'r': t.text.push_back(u'\r'); break;
        case 't': t.text.push_back(u'\t'); break;
        case 'x': t.text.push_back(char16_t(HexDigits(2))); break;
        case 'u': t.text.push_back(char16_t(HexDigits(4))); break;
        default: Error(std::string("unknown escape \\") + e);
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      // A raw tab is the one control character below 0x20 that a string may hold.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') Error("control character in string");
      t.text.push_back(char16_t(c));
      ++pos_;
    } else {
      AppendCodePoint(t.text, Utf8CodePoint());
    }
  }
}

}  // namespace tova::rc
