// A resource script (.rc files merged into one resource set) and its parts, as the compiler reads it.
//
// Statements (keywords without regard to case):
//   INCLUDE "relative/path.rc"
//   STRINGTABLE { <id>, "text" ... }
//   DATA <type> <id> { BYTE n, ...  WORD n, ...  DWORD n, ...  WSTRING "text"  STRING "text"  FILE "path" }
//   VERSIONINFO { FILEVERSION a,b,c,d  PRODUCTVERSION a,b,c,d  FILEFLAGSMASK n  FILEFLAGS n  FILEOS n
//                 FILETYPE n  FILESUBTYPE n  LANGUAGE lang, codepage  VALUE "name", "text" ... }
// A <type> or <id> is a number (1..0xFFFF), a word or a string (a named type or id). WSTRING texts are
// UTF-16 with a terminator; STRING texts are code page 1252 with a terminator, where "\xHH" of 80..9F
// gives that byte.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win/resources.h"
#include "win/version.h"

namespace tova::rc {

struct Script {
  std::map<UINT, std::u16string> strings;
  std::vector<ResourceFileEntry> data;
  std::optional<VersionSpec> version;
  std::set<std::filesystem::path> files;  // every file read (for the dependency file)
};

// Parses a file into the script (merging with what it holds); throws RcError.
void ParseFile(Script& script, const std::filesystem::path& file);
// Parses text as if read from `file` (INCLUDE and FILE paths are relative to its folder).
void ParseText(Script& script, const std::string& text, const std::filesystem::path& file);

// All resources of the script: the string-table blocks, the data resources and the version resource.
std::vector<ResourceFileEntry> Compile(const Script& script);
// The container of the script's resources; throws RcError (naming `what`) when it cannot be encoded.
std::vector<BYTE> CompileContainer(const Script& script);

}  // namespace tova::rc
