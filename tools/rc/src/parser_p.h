// The resource script parser: tokens, directives, expressions, and one statement parser per keyword
// (parser.cpp: the core, strings, data and version information; parse_forms.cpp: dialogs, menus and
// accelerators; parse_pictures.cpp: bitmaps and icons).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lexer.h"
#include "script.h"
#include "win/resfmt.h"

namespace tova::rc {

std::string Upper(std::string s);
std::string ReadWhole(const std::filesystem::path& file);

class Parser {
 public:
  Parser(Script& script, Lexer lexer, int depth) : script_(script), lexer_(std::move(lexer)), depth_(depth) {}

  // Parses statements to the end of the text.
  void Run();
  // Parses the whole text as one expression (a #define's value).
  std::int64_t WholeExpression();

 private:
  using Statement = void (Parser::*)(const Token& keyword);
  using ResourceStatement = void (Parser::*)(const Token& keyword, const ResourceId& id);
  static const std::map<std::string, Statement>& Statements();
  static const std::map<std::string, ResourceStatement>& ResourceStatements();

  // ---- tokens (parser.cpp)
  const Token& Peek();
  Token Take();
  [[noreturn]] void Error(const Token& at, const std::string& message);
  Token Expect(Token::Kind kind, const char* what);
  bool TakeIf(Token::Kind kind);
  bool PeekWord(const char* upper);
  std::filesystem::path Relative(const Token& t);
  void ParseIncluded(const Token& at, const std::filesystem::path& path);

  // ---- directives
  void Directive(const Token& t);
  bool Active() const;

  // ---- expressions
  // A value: numbers and names joined by | and +, with ~ (or NOT) and parentheses.
  std::int64_t Expression(const char* what);
  std::int64_t Sum(const char* what);
  std::int64_t Unary(const char* what);
  std::int64_t Number(std::int64_t lo, std::int64_t hi, const char* what);
  // A style: `initial` with each term ORed in, or cleared when written NOT term.
  DWORD Style(DWORD initial, const char* what);
  bool PeekValue();  // the next token can begin a value
  std::optional<std::int64_t> Defined(const std::string& name) const;

  // A numbered or named type or id.
  ResourceId Id(const char* what);
  void AddResource(const Token& at, ResourceFileEntry entry);
  void SkipMemoryOptions();

  // ---- statements (parser.cpp)
  void Include(const Token& keyword);
  void StringTable(const Token& keyword);
  void Data(const Token& keyword);
  void DataItem(std::vector<BYTE>& out);
  std::array<WORD, 4> FourPart();
  void VersionInfo(const Token& keyword);

  // ---- dialogs, menus, accelerators (parse_forms.cpp)
  void Dialog(const Token& keyword, const ResourceId& id);
  res::DialogItem Control(bool extended);
  void ControlTail(res::DialogItem& item, bool extended, bool style);
  std::int16_t Coordinate(const char* what);
  res::NameOrOrdinal NameOrOrdinal(const char* what);
  res::NameOrOrdinal ControlClass();
  std::u16string Text(const char* what);
  void Menu(const Token& keyword, const ResourceId& id);
  std::vector<res::MenuItem> MenuItems(bool extended, int depth);
  void Accelerators(const Token& keyword, const ResourceId& id);

  // ---- pictures (parse_pictures.cpp)
  void Bitmap(const Token& keyword, const ResourceId& id);
  void Icon(const Token& keyword, const ResourceId& id);

  Script& script_;
  Lexer lexer_;
  int depth_;
  std::optional<Token> peeked_;
  int expressionDepth_ = 0;
  // Open #ifdef / #ifndef blocks: whether each takes its lines, and whether an #else was seen.
  struct Conditional {
    bool taking;
    bool outerTaking;
    bool sawElse;
    int line;
  };
  std::vector<Conditional> conditionals_;
};

}  // namespace tova::rc
