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
  enum class Kind { kEnd, kWord, kNumber, kString, kOpen, kClose, kComma };
  Kind kind = Kind::kEnd;
  std::string word;         // kWord, as written
  std::int64_t number = 0;  // kNumber: -0x80000000 .. 0xFFFFFFFF
  std::u16string text;      // kString, escapes resolved
  int line = 0;
};

const char* KindName(Token::Kind kind);

// UTF-8 source text; `//` comments run to the end of the line. Numbers are decimal or 0x hex with an
// optional "-"; strings take the escapes \" \\ \n \r \t \xHH \uHHHH.
class Lexer {
 public:
  Lexer(std::string source, std::filesystem::path file);
  Token Next();
  const std::filesystem::path& File() const { return file_; }

 private:
  [[noreturn]] void Error(const std::string& message) const;
  void SkipSpaceAndComments();
  Token Number();
  Token String();
  char32_t Utf8CodePoint();
  unsigned HexDigits(int count);

  std::string source_;
  std::filesystem::path file_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace tova::rc
