// The resource script parser: the core (tokens, directives, expressions, ids) and the statements of
// strings, data and version information.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "parser_p.h"
#include "symbols.h"
#include "win/resfmt.h"

namespace tova::rc {
namespace {

// Turns resource script text into the strings, resources and version data of a Script, and from
// there into binary entries. Run reads one statement at a time through Peek and Take, which hold a
// single token of lookahead; Peek also carries out directives as it meets them, so one may stand
// in the middle of a statement. An included file gets a Parser of its own, while defines,
// resources and the set of files read live in the shared Script. An error is thrown as RcError and
// ends the parse. Compile and CompileContainer work on the Script as it stands, so they come after
// the parsing.
constexpr int kMaxIncludeDepth = 32;
// Counts the Unary calls open at once, so a number inside 63 pairs of parentheses is the deepest
// that passes.
constexpr int kMaxExpressionDepth = 64;
constexpr std::uintmax_t kMaxDataFile = std::uintmax_t(256) << 20;

// Two entries clash when type, name and language all agree. A number never equals a name, and the
// case of ASCII letters is ignored, so "Main" and "MAIN" clash.
bool SameResource(const ResourceFileEntry& a, const ResourceFileEntry& b) {
  auto same = [](const ResourceId& x, const ResourceId& y) {
    if (x.IsNumber() != y.IsNumber()) return false;
    if (x.IsNumber()) return x.id == y.id;
    std::string ux(x.name.begin(), x.name.end()), uy(y.name.begin(), y.name.end());
    return x.name.size() == y.name.size() && Upper(ux) == Upper(uy);
  };
  return same(a.type, b.type) && same(a.name, b.name) && a.language == b.language;
}

std::string Hex(char16_t c) {
  static const char* digits = "0123456789ABCDEF";
  std::string s(4, '0');
  // Fills the digits from the right, four bits a turn: 0x20AC yields C, A, 0, 2 and so the text
  // 20AC.
  for (int i = 3; i >= 0; --i, c = char16_t(c >> 4)) s[std::size_t(i)] = digits[c & 0xF];
  return s;
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The text of a directive's line without a trailing // or /* */ comment.
std::string WithoutComment(const std::string& s) {
  bool quoted = false;
  // Testing i + 1 against the size, not i against size - 1, matters for empty text, where the
  // unsigned subtraction would wrap. Slashes between quotes are kept, so "a//b.h" survives whole.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (!quoted && s[i] == '/' && (s[i + 1] == '/' || s[i + 1] == '*')) return s.substr(0, i);
  }
  return s;
}

}  // namespace

std::string Upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

// A file that cannot be opened gives the same empty string as an empty file, so callers test the
// path first. Binary mode leaves the bytes unchanged, which the FILE data item depends on.
std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::map<std::string, Parser::Statement>& Parser::Statements() {
  static const std::map<std::string, Statement> table = {
      {"INCLUDE", &Parser::Include},
      {"STRINGTABLE", &Parser::StringTable},
      {"DATA", &Parser::Data},
      {"VERSIONINFO", &Parser::VersionInfo},
  };
  return table;
}

// Statements written after the resource's id.
const std::map<std::string, Parser::ResourceStatement>& Parser::ResourceStatements() {
  static const std::map<std::string, ResourceStatement> table = {
      {"DIALOG", &Parser::Dialog}, {"DIALOGEX", &Parser::Dialog},           {"MENU", &Parser::Menu},
      {"MENUEX", &Parser::Menu},   {"ACCELERATORS", &Parser::Accelerators}, {"BITMAP", &Parser::Bitmap},
      {"ICON", &Parser::Icon},
  };
  return table;
}

void Parser::Run() {
  while (Peek().kind != Token::Kind::kEnd) {
    // A copy, since Take empties the slot that Peek's reference points into.
    Token first = Peek();
    if (first.kind == Token::Kind::kWord) {
      // Statement keywords are tried before ids, so a resource whose name is also such a keyword,
      // DATA for instance, needs quotes.
      auto it = Statements().find(Upper(first.word));
      if (it != Statements().end()) {
        Take();
        (this->*(it->second))(first);
        continue;
      }
    }
    if (first.kind != Token::Kind::kWord && first.kind != Token::Kind::kNumber && first.kind != Token::Kind::kString &&
        first.kind != Token::Kind::kLParen) {
      Take();
      Error(first, "expected a statement keyword");
    }
    ResourceId id = Id("id");
    Token keyword = Take();
    auto it = keyword.kind == Token::Kind::kWord ? ResourceStatements().find(Upper(keyword.word))
                                                 : ResourceStatements().end();
    if (it == ResourceStatements().end()) {
      // A misspelt statement word has by now been read as an id: in STRNGTABLE { the word became
      // the name and { the keyword, so the first token is the one to report.
      if (first.kind == Token::Kind::kWord) Error(first, "unknown statement " + first.word);
      Error(keyword, "expected a resource statement (DIALOG, MENU, ACCELERATORS, BITMAP, ICON, ...) after the id");
    }
    (this->*(it->second))(keyword, id);
  }
  // Open blocks belong to one Parser, so an #ifdef must be closed in the file that opened it.
  if (!conditionals_.empty()) throw RcError(lexer_.File(), conditionals_.back().line, "#ifdef without #endif");
}

std::int64_t Parser::WholeExpression() {
  std::int64_t v = Expression("a value");
  if (Peek().kind != Token::Kind::kEnd)
    Error(Peek(), "unexpected " + std::string(KindName(Peek().kind)) + " in a value");
  return v;
}

// ---------------------------------------------------------------- tokens

const Token& Parser::Peek() {
  // Even a look ahead can parse an included file or change the defines, because directives act
  // here. The end token passes while lines are being skipped; without that an unclosed block would
  // never leave the loop. The reference returned holds until the next Take.
  while (!peeked_) {
    Token t = lexer_.Next();
    if (t.kind == Token::Kind::kDirective) {
      Directive(t);
    } else if (Active() || t.kind == Token::Kind::kEnd) {
      peeked_ = std::move(t);
    }
  }
  return *peeked_;
}

Token Parser::Take() {
  Peek();
  Token t = std::move(*peeked_);
  peeked_.reset();
  return t;
}

void Parser::Error(const Token& at, const std::string& message) { throw RcError(lexer_.File(), at.line, message); }

Token Parser::Expect(Token::Kind kind, const char* what) {
  Token t = Take();
  if (t.kind != kind) Error(t, std::string("expected ") + what + ", found " + KindName(t.kind));
  return t;
}

bool Parser::TakeIf(Token::Kind kind) {
  if (Peek().kind != kind) return false;
  Take();
  return true;
}

// Only the token is folded, so `upper` must itself be in upper case.
bool Parser::PeekWord(const char* upper) { return Peek().kind == Token::Kind::kWord && Upper(Peek().word) == upper; }

// Paths start from the directory of the file being parsed, not the working directory: the text
// res\app.ico in src/app.rc gives src/res/app.ico.
std::filesystem::path Parser::Relative(const Token& t) {
  if (t.text.empty()) Error(t, "empty path");
  std::string p;
  for (char16_t c : t.text) {
    if (c >= 0x80) Error(t, "paths are ASCII");
    p.push_back(c == u'\\' ? '/' : char(c));
  }
  return lexer_.File().parent_path() / p;
}

void Parser::ParseIncluded(const Token& at, const std::filesystem::path& path) {
  // Files are read again at each inclusion, so a file that includes itself is stopped only by this
  // limit. The first file has depth 0, which leaves room for 32 levels below it.
  if (depth_ >= kMaxIncludeDepth) Error(at, "INCLUDE nested too deeply (a cycle?)");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) Error(at, "cannot open " + path.string());
  script_.files.insert(path);
  Parser inner(script_, Lexer(ReadWhole(path), path), depth_ + 1);
  inner.Run();
}

// ---------------------------------------------------------------- directives

bool Parser::Active() const { return conditionals_.empty() || conditionals_.back().taking; }

// Conditionals are handled before the Active test so that nested blocks inside skipped lines still
// pair up with their #endif. The other directives, unknown ones and #error included, are ignored
// in skipped lines.
void Parser::Directive(const Token& t) {
  const std::string name = t.word;
  const std::string rest = Trim(WithoutComment(t.rest));
  auto word = [&](const std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '_')) ++n;
    if (n == 0 || std::isdigit(static_cast<unsigned char>(text[0]))) Error(t, "#" + name + " needs a name");
    return text.substr(0, n);
  };
  if (name == "ifdef" || name == "ifndef") {
    std::string n = word(rest);
    if (Trim(rest.substr(n.size())) != "") Error(t, "unexpected text after #" + name + " " + n);
    // Built-in names count as defined. The lookups are tested for having a result, not for its
    // value, so WS_OVERLAPPED, which is 0, counts too.
    bool defined = script_.defines.count(n) || BuiltinConstant(n) || BuiltinClassName(n);
    // The outer state is stored with the block because #else needs it: inside skipped lines both
    // flags are false, and the #else branch must stay skipped as well.
    conditionals_.push_back({Active() && defined == (name == "ifdef"), Active(), false, t.line});
    return;
  }
  if (name == "else" || name == "endif") {
    if (conditionals_.empty()) Error(t, "#" + name + " without #ifdef");
    if (name == "endif") {
      conditionals_.pop_back();
    } else {
      auto& c = conditionals_.back();
      if (c.sawElse) Error(t, "#else given twice");
      c.sawElse = true;
      c.taking = c.outerTaking && !c.taking;
    }
    return;
  }
  if (!Active()) return;
  if (name == "include") {
    if (rest.size() >= 2 && rest.front() == '<' && rest.back() == '>') return;  // the platform's headers: built in
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') Error(t, "#include needs \"file\"");
    // The quoted name goes through the lexer so that it is read like any other string token, with
    // the directive's line kept for errors.
    Lexer l(rest, lexer_.File(), t.line);
    ParseIncluded(t, Relative(l.Next()));
  } else if (name == "define") {
    std::string n = word(rest);
    std::string value = rest.substr(n.size());
    // Tested before trimming, because only the blank tells the two forms apart: A(x) is a macro
    // with a parameter, while A (1+2) is a plain value.
    if (!value.empty() && value[0] == '(') Error(t, "#define " + n + ": macros with parameters are not supported");
    value = Trim(value);
    std::optional<std::int64_t> v;
    if (!value.empty()) {
      // The value is worked out now, not at each use. After #define A 1 and #define B A+1, B stays
      // 2 even if A is later undefined.
      Parser inner(script_, Lexer(value, lexer_.File(), t.line), depth_);
      v = inner.WholeExpression();
    }
    auto [it, added] = script_.defines.emplace(n, v);
    // Repeating a define is fine while the value agrees, so 2 and then 1+1 pass. A define without
    // a value differs from one with any value.
    if (!added && it->second != v) Error(t, n + " defined again with another value");
  } else if (name == "undef") {
    script_.defines.erase(word(rest));
  } else if (name == "pragma") {
    // #pragma once and the like: nothing to do, a file is read each time it is included
  } else if (name == "error") {
    Error(t, "#error " + rest);
  } else {
    Error(t, "unknown directive #" + name);
  }
}

// ---------------------------------------------------------------- expressions

std::optional<std::int64_t> Parser::Defined(const std::string& name) const {
  // An empty result means either no such define or one without a value; Unary asks defines.count
  // first to tell them apart.
  auto it = script_.defines.find(name);
  if (it != script_.defines.end()) return it->second;
  return std::nullopt;
}

bool Parser::PeekValue() {
  const Token& t = Peek();
  return t.kind == Token::Kind::kNumber || t.kind == Token::Kind::kWord || t.kind == Token::Kind::kLParen ||
         t.kind == Token::Kind::kTilde;
}

// The | operator binds more loosely than +, so 1|1+1 is 1|2, which is 3.
std::int64_t Parser::Expression(const char* what) {
  std::int64_t v = Sum(what);
  while (TakeIf(Token::Kind::kPipe)) v |= Sum(what);
  return v;
}

// A sum wraps at 32 bits and is read back as signed: 0x7FFFFFFF + 1 gives -2147483648. A single
// term passes through unchanged.
std::int64_t Parser::Sum(const char* what) {
  std::int64_t v = Unary(what);
  // Kept to 32 bits, as the values are.
  while (TakeIf(Token::Kind::kPlus)) v = std::int64_t(std::int32_t(std::uint32_t(v) + std::uint32_t(Unary(what))));
  return v;
}

std::int64_t Parser::Unary(const char* what) {
  Token t = Take();
  // Lowers the count on every way out, throws included. Parentheses, ~ and NOT all recurse through
  // Unary, so this one counter bounds the stack.
  struct Nesting {
    int& depth;
    ~Nesting() { --depth; }
  } nesting{++expressionDepth_};
  if (expressionDepth_ > kMaxExpressionDepth) Error(t, "expression nested too deeply");
  switch (t.kind) {
    case Token::Kind::kNumber: return t.number;
    case Token::Kind::kTilde: return ~Unary(what);
    case Token::Kind::kLParen: {
      std::int64_t v = Expression(what);
      Expect(Token::Kind::kRParen, "\")\"");
      return v;
    }
    case Token::Kind::kWord: {
      if (Upper(t.word) == "NOT") return ~Unary(what);
      // Script defines come before the built-in names and can replace them. Unlike keywords, these
      // names must match in case.
      if (script_.defines.count(t.word)) {
        auto v = Defined(t.word);
        if (!v) Error(t, t.word + " is defined without a value");
        return *v;
      }
      if (auto v = BuiltinConstant(t.word)) return *v;
      Error(t, "unknown name " + t.word);
    }
    default: Error(t, std::string("expected ") + what + ", found " + KindName(t.kind));
  }
}

std::int64_t Parser::Number(std::int64_t lo, std::int64_t hi, const char* what) {
  Token at = Peek();
  std::int64_t v = Expression(what);
  if (v < lo || v > hi) Error(at, std::string(what) + " out of range");
  return v;
}

// NOT has to be caught here: Unary would return the complement, and ORing that in would set nearly
// every bit. From 0x50000000, NOT 0x10000000 | 0x00010000 first clears to 0x40000000, then gives
// 0x40010000. Terms are read with Sum, which leaves each | to this loop.
DWORD Parser::Style(DWORD initial, const char* what) {
  DWORD v = initial;
  do {
    if (PeekWord("NOT")) {
      Take();
      v &= ~DWORD(std::uint64_t(Unary(what)));
    } else {
      v |= DWORD(std::uint64_t(Sum(what)));
    }
  } while (TakeIf(Token::Kind::kPipe));
  return v;
}

ResourceId Parser::Id(const char* what) {
  const Token& p = Peek();
  // A bare word is a number only if the script defines it. With #define IDD_MAIN 101 the id is
  // 101; without it, the resource is silently named IDD_MAIN.
  const bool named = p.kind == Token::Kind::kString || (p.kind == Token::Kind::kWord && !script_.defines.count(p.word));
  if (!named) {
    Token at = p;
    if (at.kind != Token::Kind::kNumber && at.kind != Token::Kind::kWord && at.kind != Token::Kind::kLParen) {
      Take();
      Error(at, std::string("expected ") + what);
    }
    std::int64_t v = Expression(what);
    if (v < 1 || v > 0xFFFF) Error(at, std::string(what) + " must be 1..65535");
    return ResourceId::Number(WORD(v));
  }
  Token t = Take();
  if (t.kind == Token::Kind::kWord) return ResourceId::Named(std::u16string(t.word.begin(), t.word.end()));
  if (t.text.empty() || t.text.size() > res::kMaxNameLength) Error(t, std::string(what) + " name too long or empty");
  // Windows reads a resource name such as #123 as the number 123, so a resource stored under that
  // text could not be found by it.
  if (t.text[0] == u'#') Error(t, std::string(what) + " names may not begin with #");
  return ResourceId::Named(t.text);
}

// Covers script_.data only; duplicate strings and a second VERSIONINFO are caught by their own
// statements.
void Parser::AddResource(const Token& at, ResourceFileEntry entry) {
  for (const auto& other : script_.data) {
    if (SameResource(other, entry)) Error(at, "resource defined twice");
  }
  script_.data.push_back(std::move(entry));
}

void Parser::SkipMemoryOptions() {
  while (PeekWord("PRELOAD") || PeekWord("LOADONCALL") || PeekWord("FIXED") || PeekWord("MOVEABLE") ||
         PeekWord("DISCARDABLE") || PeekWord("PURE") || PeekWord("IMPURE"))
    Take();
}

// ---------------------------------------------------------------- statements

void Parser::Include(const Token&) {
  Token t = Expect(Token::Kind::kString, "a file name");
  ParseIncluded(t, Relative(t));
}

// String ids are unique over the whole script, included files too, since they share one map. The
// comma after the id is optional.
void Parser::StringTable(const Token&) {
  Expect(Token::Kind::kOpen, "\"{\"");
  while (!TakeIf(Token::Kind::kClose)) {
    Token idToken = Peek();
    auto id = UINT(Number(0, 0xFFFF, "string id"));
    TakeIf(Token::Kind::kComma);
    Token text = Expect(Token::Kind::kString, "the string's text");
    if (text.text.size() > 0xFFFF) Error(text, "string longer than 65535 characters");
    if (!script_.strings.emplace(id, text.text).second)
      Error(idToken, "string " + std::to_string(id) + " defined twice");
  }
}

void Parser::Data(const Token& keyword) {
  ResourceFileEntry entry;
  entry.type = Id("type");
  entry.name = Id("id");
  Expect(Token::Kind::kOpen, "\"{\"");
  while (!TakeIf(Token::Kind::kClose)) DataItem(entry.data);
  // Types 6 and 16 are the Windows string table and version types, which Compile builds itself
  // from the script's other fields.
  if (entry.type == ResourceId::Number(6) || entry.type == ResourceId::Number(16)) {
    Error(keyword, "string tables and version information have statements of their own");
  }
  AddResource(keyword, std::move(entry));
}

void Parser::DataItem(std::vector<BYTE>& out) {
  Token item = Expect(Token::Kind::kWord, "a data item (BYTE, WORD, DWORD, WSTRING, STRING, FILE)");
  std::string kind = Upper(item.word);
  if (kind == "BYTE" || kind == "WORD" || kind == "DWORD") {
    int width = kind == "BYTE" ? 1 : kind == "WORD" ? 2 : 4;
    // The range takes in both signed and unsigned spellings: a BYTE runs from -128 to 255, and -1
    // and 255 both store FF.
    std::int64_t hi = (std::int64_t(1) << (8 * width)) - 1;
    std::int64_t lo = -(std::int64_t(1) << (8 * width - 1));
    do {
      auto v = std::uint32_t(std::uint64_t(Number(lo, hi, kind.c_str())));
      // Lowest byte first, so the WORD 0x1234 is stored as 34 12.
      for (int i = 0; i < width; ++i) out.push_back(BYTE(v >> (8 * i)));
    } while (TakeIf(Token::Kind::kComma));
  } else if (kind == "WSTRING") {
    Token t = Expect(Token::Kind::kString, "a string");
    for (char16_t c : t.text) tova::PutLe16(out, c);
    tova::PutLe16(out, 0);
  } else if (kind == "STRING") {
    Token t = Expect(Token::Kind::kString, "a string");
    for (char16_t c : t.text) {
      // A C1 control (as "\x80" gives) stands for the byte of its value.
      auto b = c >= 0x80 && c <= 0x9F ? std::optional<unsigned char>(static_cast<unsigned char>(c))
                                      : res::UnicodeToCp1252(c);
      if (!b) Error(t, "character U+" + Hex(c) + " has no code in code page 1252");
      out.push_back(*b);
    }
    out.push_back(0);
  } else if (kind == "FILE") {
    Token t = Expect(Token::Kind::kString, "a file name");
    auto path = Relative(t);
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) Error(t, "cannot open " + path.string());
    // The size is checked before reading, so an oversized file is never loaded into memory.
    if (size > kMaxDataFile) Error(t, path.string() + " is too large");
    script_.files.insert(path);
    std::string bytes = ReadWhole(path);
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    Error(item, "unknown data item " + item.word);
  }
}

std::array<WORD, 4> Parser::FourPart() {
  std::array<WORD, 4> v{};
  std::size_t i = 0;
  do {
    // Catches a fifth part before it is written past the array. Parts left out stay zero: 1,2
    // gives 1,2,0,0.
    if (i == 4) Error(Peek(), "a version has at most four parts");
    v[i++] = WORD(Number(0, 0xFFFF, "version part"));
  } while (TakeIf(Token::Kind::kComma));
  return v;
}

void Parser::VersionInfo(const Token& keyword) {
  if (script_.version) Error(keyword, "VERSIONINFO given twice");
  // Filled locally and moved into the script at the closing brace, so an error on the way leaves
  // no partial version behind.
  VersionSpec spec;
  Expect(Token::Kind::kOpen, "\"{\"");
  while (!TakeIf(Token::Kind::kClose)) {
    Token t = Expect(Token::Kind::kWord, "a VERSIONINFO statement");
    std::string s = Upper(t.word);
    if (s == "FILEVERSION") {
      spec.fileVersion = FourPart();
    } else if (s == "PRODUCTVERSION") {
      spec.productVersion = FourPart();
    } else if (s == "FILEFLAGSMASK") {
      spec.fileFlagsMask = DWORD(Number(0, 0xFFFFFFFF, "FILEFLAGSMASK"));
    } else if (s == "FILEFLAGS") {
      spec.fileFlags = DWORD(Number(0, 0xFFFFFFFF, "FILEFLAGS"));
    } else if (s == "FILEOS") {
      spec.fileOS = DWORD(Number(0, 0xFFFFFFFF, "FILEOS"));
    } else if (s == "FILETYPE") {
      spec.fileType = DWORD(Number(0, 0xFFFFFFFF, "FILETYPE"));
    } else if (s == "FILESUBTYPE") {
      spec.fileSubtype = DWORD(Number(0, 0xFFFFFFFF, "FILESUBTYPE"));
    } else if (s == "LANGUAGE") {
      spec.language = WORD(Number(0, 0xFFFF, "language"));
      Expect(Token::Kind::kComma, "\",\"");
      spec.codePage = WORD(Number(0, 0xFFFF, "code page"));
    } else if (s == "VALUE") {
      Token name = Expect(Token::Kind::kString, "the value's name");
      Expect(Token::Kind::kComma, "\",\"");
      Token text = Expect(Token::Kind::kString, "the value's text");
      if (name.text.empty()) Error(name, "empty value name");
      for (const auto& [n, v] : spec.values) {
        if (n == name.text) Error(name, "value given twice");
      }
      spec.values.emplace_back(name.text, text.text);
    } else {
      Error(t, "unknown VERSIONINFO statement " + t.word);
    }
  }
  script_.version = std::move(spec);
}

void ParseText(Script& script, const std::string& text, const std::filesystem::path& file) {
  Parser(script, Lexer(text, file), 0).Run();
}

void ParseFile(Script& script, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw RcError(file, 0, "cannot open the file");
  script.files.insert(file);
  ParseText(script, ReadWhole(file), file);
}

std::vector<ResourceFileEntry> Compile(const Script& script) {
  std::vector<std::pair<UINT, std::u16string>> strings(script.strings.begin(), script.strings.end());
  std::vector<ResourceFileEntry> out = res::BuildStringBlocks(strings);
  out.insert(out.end(), script.data.begin(), script.data.end());
  if (script.version) out.push_back(VersionResource(*script.version));
  return out;
}

std::vector<BYTE> CompileContainer(const Script& script) {
  auto entries = Compile(script);
  auto bytes = res::EncodeContainer(entries);
  if (!bytes) throw RcError("resources", 0, "the resources cannot be encoded (too large, or a resource twice)");
  return *bytes;
}

}  // namespace tova::rc
