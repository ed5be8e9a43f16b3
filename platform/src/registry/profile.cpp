// INI profile functions. A file is read whole into lines, looked up or edited, and written back
// whole through a temporary file and a rename, so a reader in another process never sees half a
// file. Files are code page 1252; a file that starts with a UTF-16LE byte-order mark stays UTF-16.
#include "win/profile.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "win/codepage.h"
#include "win/machine.h"
#include "win/text.h"

namespace {

using tova::Fail;

std::mutex g_writeLock;  // one writer per process at a time; readers go unlocked

// The carriage return counts because Load strips just one from the end of a line; any further ones
// are trimmed here.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A bare name such as "win.ini" lies in the Windows directory. A name with a slash, backslash or
// colon, even ".\app.ini", is mapped as given.
std::filesystem::path ResolveFile(std::u16string_view name) {
  if (name.find_first_of(u"\\/:") == std::u16string_view::npos)
    return tova::machine::MapPath(tova::machine::WindowsDirectory() + u"\\" + std::u16string(name));
  return tova::machine::MapPath(name);
}

enum class LineKind { kOther, kSection, kEntry };

// Both views point into the line that was classified, so they hold only while that string lives
// and is not changed.
struct Line {
  LineKind kind = LineKind::kOther;
  std::u16string_view name;   // section or key name
  std::u16string_view value;  // entries only, trimmed
};

// A semicolon starts a comment only at the front of a line: in "a=b ;c" the value is "b ;c".
Line Classify(std::u16string_view raw) {
  auto t = Trim(raw);
  if (t.empty() || t.front() == u';') return {};
  if (t.front() == u'[') {
    auto close = t.find(u']');
    // Without a closing bracket the rest of the line is the name, so "[ab" and "[ab]" both give
    // "ab". Text after the bracket is ignored.
    auto name = close == std::u16string_view::npos ? t.substr(1) : t.substr(1, close - 1);
    return {LineKind::kSection, Trim(name), {}};
  }
  // The first equals sign splits the line, so "a=b=c" has the value "b=c". A line without one is
  // an entry with an empty value.
  auto eq = t.find(u'=');
  if (eq == std::u16string_view::npos) return {LineKind::kEntry, t, {}};
  return {LineKind::kEntry, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

struct IniFile {
  std::vector<std::u16string> lines;
  bool utf16 = false;

  // Nothing is returned when the file cannot be opened; an empty file gives an IniFile without
  // lines.
  static std::optional<IniFile> Load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    IniFile file;
    std::u16string text;
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
      file.utf16 = true;
      // Leaves out the two bytes of the mark and drops an odd last byte: 7 bytes give 2 units.
      text.resize((bytes.size() - 2) / 2);
      std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    } else {
      text = tova::codepage::FromAnsi(bytes);
    }
    std::size_t start = 0;
    // A newline at the end adds no empty line: "a\r\nb\r\n" gives two lines, and so does "a\r\nb".
    while (start < text.size()) {
      auto end = text.find(u'\n', start);
      if (end == std::u16string::npos) end = text.size();
      std::u16string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == u'\r') line.pop_back();
      file.lines.push_back(std::move(line));
      start = end + 1;
    }
    return file;
  }

  // Writes the file anew; the last error tells why when it fails.
  bool Save(const std::filesystem::path& path) const {
    // Every line is ended with CR LF, so a file with bare newlines changes to that form at its
    // first write.
    std::u16string text;
    for (auto& line : lines) text += line + u"\r\n";
    std::string bytes;
    if (utf16) {
      bytes = "\xFF\xFE";
      bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    } else {
      bytes = tova::codepage::ToAnsi(text);
    }
    std::error_code ec;
    // The error is not looked at here: if the directory is missing, opening the temporary file
    // fails next and reports it.
    std::filesystem::create_directories(path.parent_path(), ec);
    auto temp = path;
    // The process id keeps two processes off the same temporary file; g_writeLock does so for
    // threads. It lies beside the target because a rename replaces a file in one step only within
    // one file system.
    temp += "." + std::to_string(getpid()) + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) return Fail(ERROR_ACCESS_DENIED, false);
      out.write(bytes.data(), std::streamsize(bytes.size()));
      // Forces buffered bytes out while the old file is still in place, so a full disk is noticed
      // before the rename.
      if (!out.flush()) {
        std::filesystem::remove(temp, ec);
        return Fail(ERROR_WRITE_FAULT, false);
      }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
      // The target keeps its old contents; only the temporary file goes.
      std::filesystem::remove(temp, ec);
      return Fail(ERROR_ACCESS_DENIED, false);
    }
    return true;
  }

  // Index of the first header of the section, or none.
  std::optional<std::size_t> FindSection(std::u16string_view section) const {
    // The first match wins, so a later section of the same name is never reached by name.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto l = Classify(lines[i]);
      if (l.kind == LineKind::kSection && tova::EqualNoCase(l.name, section)) return i;
    }
    return std::nullopt;
  }
  // Index of the line after the section's body (the next header or the end).
  std::size_t SectionEnd(std::size_t header) const {
    // For "[a]", "x=1", "[b]" and header 0 this gives 2. For the last section it gives the number
    // of lines, so the result always serves as an exclusive bound.
    std::size_t i = header + 1;
    while (i < lines.size() && Classify(lines[i]).kind != LineKind::kSection) ++i;
    return i;
  }
  // `header` must be an index from FindSection. Of several entries with the same key, the first
  // counts.
  std::optional<std::size_t> FindKey(std::size_t header, std::u16string_view key) const {
    for (std::size_t i = header + 1, end = SectionEnd(header); i < end; ++i) {
      auto l = Classify(lines[i]);
      if (l.kind == LineKind::kEntry && tova::EqualNoCase(l.name, key)) return i;
    }
    return std::nullopt;
  }
};

// What a read produced, before it meets the caller's buffer.
struct Reply {
  // The zero that closes the whole list is not part of the text; Deliver adds it.
  std::u16string text;  // a value, or a list whose items each end in a zero
  bool list = false;
};

// Removes one pair of equal quotes. The size check keeps a lone quote from being taken as both
// ends, and a value with unlike ends stays whole.
std::u16string_view Unquote(std::u16string_view v) {
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Tells a missing key (nothing) from one with an empty value (empty text), so the default does not
// replace a value left empty on purpose. The value is copied because the views of Classify point
// into the file's lines.
std::optional<std::u16string> LookUp(const std::optional<IniFile>& file, std::u16string_view section,
                                     std::u16string_view key) {
  if (!file) return std::nullopt;
  auto header = file->FindSection(section);
  if (!header) return std::nullopt;
  auto at = file->FindKey(*header, key);
  if (!at) return std::nullopt;
  return std::u16string(Unquote(Classify(file->lines[*at]).value));
}

// A null section lists all section names, whatever the key; a null key lists the key names of the
// section. The default plays no part in either list, only in the look-up of a single value.
Reply ReadString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                 const std::filesystem::path& path) {
  auto file = IniFile::Load(path);
  Reply reply;
  if (!section || !key) {
    reply.list = true;
    if (!file) return reply;
    if (!section) {
      for (auto& line : file->lines) {
        auto l = Classify(line);
        if (l.kind == LineKind::kSection) (reply.text += l.name) += u'\0';
      }
      return reply;
    }
    if (auto header = file->FindSection(section)) {
      for (std::size_t i = *header + 1, end = file->SectionEnd(*header); i < end; ++i) {
        auto l = Classify(file->lines[i]);
        if (l.kind == LineKind::kEntry) (reply.text += l.name) += u'\0';
      }
    }
    return reply;
  }
  if (auto value = LookUp(file, section, key)) {
    reply.text = *value;
  } else if (defaultValue) {
    // Trailing spaces of the default are dropped, but not tabs.
    std::u16string_view d = defaultValue;
    while (!d.empty() && d.back() == u' ') d.remove_suffix(1);
    reply.text = d;
  }
  return reply;
}

// Items are rebuilt from their trimmed parts, so " a = 1 " is returned as "a=1". Quotes stay,
// unlike in LookUp.
Reply ReadSection(const char16_t* section, const std::filesystem::path& path) {
  Reply reply{{}, true};
  auto file = IniFile::Load(path);
  if (!file) return reply;
  if (auto header = file->FindSection(section)) {
    for (std::size_t i = *header + 1, end = file->SectionEnd(*header); i < end; ++i) {
      auto l = Classify(file->lines[i]);
      if (l.kind != LineKind::kEntry) continue;
      std::u16string item(l.name);
      // Classify gives an empty value for both "a" and "a=", so the line itself is searched to
      // keep the two apart.
      if (Trim(file->lines[i]).find(u'=') != std::u16string_view::npos) (item += u'=') += l.value;
      (reply.text += item) += u'\0';
    }
  }
  return reply;
}

// Copies a reply into the caller's buffer under the profile functions' truncation rules.
template <class Char>
DWORD Deliver(const std::basic_string<Char>& text, bool list, Char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  std::size_t n = text.size();
  if (!list) {
    // One place is kept for the zero: "hello" into 4 characters gives "hel" and returns 3, that is
    // size - 1.
    std::size_t copy = std::min<std::size_t>(n, size - 1);
    std::char_traits<Char>::copy(buffer, text.data(), copy);
    buffer[copy] = 0;
    return DWORD(copy);
  }
  // A list ends in two zeros, which do not fit here. This case also keeps size - 2 below from
  // wrapping round.
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  if (n == 0) {
    buffer[0] = buffer[1] = 0;
    return 0;
  }
  // Each item already ends in a zero, so one more closes the list: "ab", 0, "cd", 0 has 6
  // characters and fits from size 7 on.
  if (n + 1 <= size) {
    std::char_traits<Char>::copy(buffer, text.data(), n);
    buffer[n] = 0;
    return DWORD(n);
  }
  // The same list with size 6 keeps 4 characters, "ab", 0, "c", then two zeros, and returns 4. The
  // last item may thus be cut.
  std::char_traits<Char>::copy(buffer, text.data(), size - 2);
  buffer[size - 2] = buffer[size - 1] = 0;
  return size - 2;
}

// Reads an optional sign and digits up to the first other character: "12ab" gives 12, "abc" gives
// 0. Blanks are not skipped, and values above 32 bits wrap round, so 4294967297 gives 1.
UINT ParseInt(std::u16string_view s) {
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  std::uint32_t value = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) value = value * 10 + (s[i] - u'0');
  // "-5" becomes 4294967291, which a caller reads as -5 once it is converted to INT.
  return negative ? UINT(0u - value) : value;
}

// A null key deletes the section, a null value deletes the key, and otherwise the entry is set.
// Deleting what is not there succeeds without rewriting the file.
BOOL Write(const char16_t* section, const char16_t* key, const char16_t* value, const std::filesystem::path& path) {
  if (!section) return key ? Fail(ERROR_INVALID_PARAMETER, FALSE) : TRUE;  // all null: flush, nothing cached
  // Held from the load to the save: two threads that edited the same loaded lines would otherwise
  // each write back a file without the other's change.
  std::lock_guard guard(g_writeLock);
  auto loaded = IniFile::Load(path);
  bool deleting = !key || !value;
  // A deletion must not create the file.
  if (!loaded && deleting) return TRUE;
  IniFile file = loaded ? std::move(*loaded) : IniFile{};
  auto header = file.FindSection(section);
  if (!key) {
    if (!header) return TRUE;
    // Removes the header and everything up to the next one, comments and blank lines included.
    file.lines.erase(file.lines.begin() + std::ptrdiff_t(*header),
                     file.lines.begin() + std::ptrdiff_t(file.SectionEnd(*header)));
  } else if (!value) {
    auto at = header ? file.FindKey(*header, key) : std::nullopt;
    if (!at) return TRUE;
    file.lines.erase(file.lines.begin() + std::ptrdiff_t(*at));
  } else {
    // The value is stored as given; blanks around it and a pair of quotes are taken off only on
    // reading. Quotes are thus the way to keep outer blanks.
    std::u16string line = std::u16string(key) + u"=" + value;
    if (!header) {
      file.lines.push_back(u"[" + std::u16string(section) + u"]");
      file.lines.push_back(line);
    } else if (auto at = file.FindKey(*header, key)) {
      // The entry keeps its place, but takes the caller's spelling of the key, since the match
      // ignores case.
      file.lines[*at] = line;
    } else {
      // After the section's last entry, so blank lines before the next section stay there.
      std::size_t insert = *header + 1;
      // With "[a]", "x=1", "", "[b]" the new line goes to index 2, before the blank one. In a
      // section without entries it goes right below the header.
      for (std::size_t i = *header + 1, end = file.SectionEnd(*header); i < end; ++i)
        if (Classify(file.lines[i]).kind == LineKind::kEntry) insert = i + 1;
      file.lines.insert(file.lines.begin() + std::ptrdiff_t(insert), line);
    }
  }
  return file.Save(path) ? TRUE : FALSE;
}

// 8-bit arguments as UTF-16, keeping null pointers null.
struct Wide {
  // Null and empty must stay apart: a null key or value asks for a list or a deletion, an empty
  // one does not.
  explicit Wide(LPCSTR s) : null(!s) {
    if (s) text = tova::codepage::FromAnsi(s);
  }
  // The pointer belongs to this object, so callers keep each Wide in a named local until the call
  // is done.
  const char16_t* get() const { return null ? nullptr : text.c_str(); }
  std::u16string text;
  bool null;
};

std::u16string FileArg(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(u"win.ini"); }

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size,
                               LPCWSTR fileName) {
  auto reply = ReadString(section, key, defaultValue, ResolveFile(FileArg(fileName)));
  return Deliver(reply.text, reply.list, buffer, size);
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
  Wide s(section), k(key), d(defaultValue), f(fileName);
  auto reply = ReadString(s.get(), k.get(), d.get(), ResolveFile(FileArg(f.get())));
  // The text is converted before it is cut, so size and the returned count are in bytes of the
  // 8-bit text.
  return Deliver(tova::codepage::ToAnsi(reply.text), reply.list, buffer, size);
}

// The default serves only when the key is not found. A value that does not start with a number
// gives 0.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  if (!section || !key) return UINT(defaultValue);
  auto value = LookUp(IniFile::Load(ResolveFile(FileArg(fileName))), section, key);
  return value ? ParseInt(*value) : UINT(defaultValue);
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  Wide s(section), k(key), f(fileName);
  return GetPrivateProfileIntW(s.get(), k.get(), defaultValue, f.get());
}

// A null section gives an empty list here, not the section names as in GetPrivateProfileStringW.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  if (!section) return Deliver(std::u16string(), true, buffer, size);
  auto reply = ReadSection(section, ResolveFile(FileArg(fileName)));
  return Deliver(reply.text, true, buffer, size);
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  // The null section selects the list of section names; the other two nulls have no effect.
  auto reply = ReadString(nullptr, nullptr, nullptr, ResolveFile(FileArg(fileName)));
  return Deliver(reply.text, true, buffer, size);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
  return Write(section, key, value, ResolveFile(FileArg(fileName)));
}

// Null arguments reach Write as null, so deletions work as in the wide version.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  Wide s(section), k(key), v(value), f(fileName);
  return Write(s.get(), k.get(), v.get(), ResolveFile(FileArg(f.get())));
}

// The win.ini functions are the private ones with a fixed bare name, which ResolveFile places in
// the Windows directory.
DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size) {
  return GetPrivateProfileStringW(section, key, defaultValue, buffer, size, u"win.ini");
}

UINT GetProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue) {
  return GetPrivateProfileIntW(section, key, defaultValue, u"win.ini");
}

BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  return WritePrivateProfileStringW(section, key, value, u"win.ini");
}
