// Tokens of the resource script (.rc) text: words, numbers, strings and punctuation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tova::rc {

// An error in a script, reported as "file:line: message".
class RcError : public std::runtime_error {
 public:
  RcError(const std::filesystem::path& file, int line, const std::string& message)
      : std::runtime_error(file.string() + ":" + std::to_string(line) + ": " + message) {}
};

struct Token {
  enum class Kind {
    kEnd,
    kWord,
    kNumber,
    kString,
    kOpen,
    kClose,
    kComma,
    kPipe,
    kPlus,
    kTilde,
    kLParen,
    kRParen,
    kDirective
  };
  Kind kind = Kind::kEnd;
  std::string word;         // kWord, as written; kDirective: its name ("define" of "#define")
  std::string rest;         // kDirective: the rest of its line
  std::int64_t number = 0;  // kNumber: -0x80000000 .. 0xFFFFFFFF
  std::u16string text;      // kString, escapes resolved
  int line = 0;
};

const char* KindName(Token::Kind kind);

// UTF-8 source text; `//` comments run to the end of the line, `/* */` comments may span lines.
// Numbers are decimal or 0x hex with an optional "-" and an optional C suffix (U, L, UL); strings take
// the escapes \" \\ \n \r \t \xHH \uHHHH. BEGIN and END (any case) are "{" and "}". A "#" that begins
// a line starts a directive, which takes the rest of that line.
class Lexer {
 public:
  Lexer(std::string source, std::filesystem::path file);
  Token Next();
  // A lexer over one directive's rest of line, reporting errors at that line of the same file.
  Lexer(std::string source, std::filesystem::path file, int line)
      : source_(std::move(source)), file_(std::move(file)), line_(line) {}
  const std::filesystem::path& File() const { return file_; }

 private:
  [[noreturn]] void Error(const std::string& message) const;
  void SkipSpaceAndComments();
  Token Directive();
  Token Number();
  Token String();
  char32_t Utf8CodePoint();
  unsigned HexDigits(int count);

  std::string source_;
  std::filesystem::path file_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool lineStart_ = true;  // only blanks and comments so far on this line
};

}  // namespace tova::rc
