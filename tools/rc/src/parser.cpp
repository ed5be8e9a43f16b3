// The resource script parser: one statement parser per keyword.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "lexer.h"
#include "script.h"
#include "win/resfmt.h"

namespace tova::rc {
namespace {

constexpr int kMaxIncludeDepth = 32;
constexpr std::uintmax_t kMaxDataFile = std::uintmax_t(256) << 20;

std::string Upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Parser {
 public:
  Parser(Script& script, Lexer lexer, int depth) : script_(script), lexer_(std::move(lexer)), depth_(depth) {}

  void Run() {
    while (Peek().kind != Token::Kind::kEnd) {
      Token keyword = Take();
      if (keyword.kind != Token::Kind::kWord) Error(keyword, "expected a statement keyword");
      const auto& table = Statements();
      auto it = table.find(Upper(keyword.word));
      if (it == table.end()) Error(keyword, "unknown statement " + keyword.word);
      (this->*(it->second))(keyword);
    }
  }

 private:
  using Statement = void (Parser::*)(const Token& keyword);

  // One parser per statement keyword. DIALOG, MENU, BITMAP and ICON blocks join this table.
  static const std::map<std::string, Statement>& Statements() {
    static const std::map<std::string, Statement> table = {
        {"INCLUDE", &Parser::Include},
        {"STRINGTABLE", &Parser::StringTable},
        {"DATA", &Parser::Data},
        {"VERSIONINFO", &Parser::VersionInfo},
    };
    return table;
  }

  // ---- tokens
  const Token& Peek() {
    if (!peeked_) peeked_ = lexer_.Next();
    return *peeked_;
  }
  Token Take() {
    Peek();
    Token t = std::move(*peeked_);
    peeked_.reset();
    return t;
  }
  [[noreturn]] void Error(const Token& at, const std::string& message) {
    throw RcError(lexer_.File(), at.line, message);
  }
  Token Expect(Token::Kind kind, const char* what) {
    Token t = Take();
    if (t.kind != kind) Error(t, std::string("expected ") + what + ", found " + KindName(t.kind));
    return t;
  }
  bool TakeIf(Token::Kind kind) {
    if (Peek().kind != kind) return false;
    Take();
    return true;
  }
  bool PeekWord(const char* upper) { return Peek().kind == Token::Kind::kWord && Upper(Peek().word) == upper; }
  std::int64_t Number(std::int64_t lo, std::int64_t hi, const char* what) {
    Token t = Expect(Token::Kind::kNumber, what);
    if (t.number < lo || t.number > hi) Error(t, std::string(what) + " out of range");
    return t.number;
  }
  std::filesystem::path Relative(const Token& t) {
    if (t.text.empty()) Error(t, "empty path");
    std::string p;
    for (char16_t c : t.text) {
      if (c >= 0x80) Error(t, "paths are ASCII");
      p.push_back(c == u'\\' ? '/' : char(c));
    }
    return lexer_.File().parent_path() / p;
  }

  // A numbered or named type or id.
  ResourceId Id(const char* what) {
    Token t = Take();
    switch (t.kind) {
      case Token::Kind::kNumber:
        if (t.number < 1 || t.number > 0xFFFF) Error(t, std::string(what) + " must be 1..65535");
        return ResourceId::Number(WORD(t.number));
      case Token::Kind::kWord: return ResourceId::Named(std::u16string(t.word.begin(), t.word.end()));
      case Token::Kind::kString:
        if (t.text.empty() || t.text.size() > res::kMaxNameLength)
          Error(t, std::string(what) + " name too long or empty");
        if (t.text[0] == u'#') Error(t, std::string(what) + " names may not begin with #");
        return ResourceId::Named(t.text);
      default: Error(t, std::string("expected ") + what);
    }
  }

  // ---- statements
  void Include(const Token& keyword) {
    Token t = Expect(Token::Kind::kString, "a file name");
    if (depth_ >= kMaxIncludeDepth) Error(keyword, "INCLUDE nested too deeply (a cycle?)");
    auto path = Relative(t);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) Error(t, "cannot open " + path.string());
    script_.files.insert(path);
    Parser inner(script_, Lexer(ReadWhole(path), path), depth_ + 1);
    inner.Run();
  }

  void StringTable(const Token&) {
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

  void Data(const Token& keyword) {
    ResourceFileEntry entry;
    entry.type = Id("type");
    entry.name = Id("id");
    Expect(Token::Kind::kOpen, "\"{\"");
    while (!TakeIf(Token::Kind::kClose)) DataItem(entry.data);
    for (const auto& other : script_.data) {
      if (SameResource(other, entry)) Error(keyword, "resource defined twice");
    }
    if (entry.type == ResourceId::Number(6) || entry.type == ResourceId::Number(16)) {
      Error(keyword, "string tables and version information have statements of their own");
    }
    script_.data.push_back(std::move(entry));
  }

  static bool SameResource(const ResourceFileEntry& a, const ResourceFileEntry& b) {
    auto same = [](const ResourceId& x, const ResourceId& y) {
      if (x.IsNumber() != y.IsNumber()) return false;
      if (x.IsNumber()) return x.id == y.id;
      std::string ux(x.name.begin(), x.name.end()), uy(y.name.begin(), y.name.end());
      return x.name.size() == y.name.size() && Upper(ux) == Upper(uy);
    };
    return same(a.type, b.type) && same(a.name, b.name) && a.language == b.language;
  }

  void DataItem(std::vector<BYTE>& out) {
    Token item = Expect(Token::Kind::kWord, "a data item (BYTE, WORD, DWORD, WSTRING, STRING, FILE)");
    std::string kind = Upper(item.word);
    if (kind == "BYTE" || kind == "WORD" || kind == "DWORD") {
      int width = kind == "BYTE" ? 1 : kind == "WORD" ? 2 : 4;
      std::int64_t hi = (std::int64_t(1) << (8 * width)) - 1;
      std::int64_t lo = -(std::int64_t(1) << (8 * width - 1));
      do {
        auto v = std::uint32_t(std::uint64_t(Number(lo, hi, kind.c_str())));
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
      if (size > kMaxDataFile) Error(t, path.string() + " is too large");
      script_.files.insert(path);
      std::string bytes = ReadWhole(path);
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      Error(item, "unknown data item " + item.word);
    }
  }

  static std::string Hex(char16_t c) {
    static const char* digits = "0123456789ABCDEF";
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i, c = char16_t(c >> 4)) s[std::size_t(i)] = digits[c & 0xF];
    return s;
  }

  std::array<WORD, 4> FourPart() {
    std::array<WORD, 4> v{};
    std::size_t i = 0;
    do {
      if (i == 4) Error(Peek(), "a version has at most four parts");
      v[i++] = WORD(Number(0, 0xFFFF, "version part"));
    } while (TakeIf(Token::Kind::kComma));
    return v;
  }

  void VersionInfo(const Token& keyword) {
    if (script_.version) Error(keyword, "VERSIONINFO given twice");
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

  Script& script_;
  Lexer lexer_;
  int depth_;
  std::optional<Token> peeked_;
};

}  // namespace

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
