// A resource script (.rc files merged into one resource set) and its parts, as the compiler reads it.
//
// Statements (keywords without regard to case):
//   INCLUDE "relative/path.rc"
//   #include "ids.h"   #define NAME value   #undef NAME   #ifdef NAME / #ifndef NAME / #else / #endif
//     (directives begin a line; a header of #define'd ids names the ids as the modules' code does;
//     #include <...> is ignored, the names of the platform's headers being built in, symbols.h)
//   STRINGTABLE { <id>, "text" ... }
//   DATA <type> <id> { BYTE n, ...  WORD n, ...  DWORD n, ...  WSTRING "text"  STRING "text"  FILE "path" }
//     (the data resources, and the compiled dialogs, menus, accelerators, bitmaps and icons, are kept
//     in `data`)
//   VERSIONINFO { FILEVERSION a,b,c,d  PRODUCTVERSION a,b,c,d  FILEFLAGSMASK n  FILEFLAGS n  FILEOS n
//                 FILETYPE n  FILESUBTYPE n  LANGUAGE lang, codepage  VALUE "name", "text" ... }
//   <id> DIALOG x, y, cx, cy  [STYLE s] [EXSTYLE s] [CAPTION "t"] [FONT size, "face"] [MENU m] [CLASS c]
//        { controls }
//   <id> DIALOGEX x, y, cx, cy [, help id]  (the same options; FONT size, "face" [, weight, italic, charset])
//     controls: CONTROL "text", id, class, style, x, y, cx, cy [, exstyle [, help id]]
//               LTEXT RTEXT CTEXT PUSHBUTTON DEFPUSHBUTTON CHECKBOX AUTOCHECKBOX RADIOBUTTON
//               AUTORADIOBUTTON GROUPBOX "text", id, x, y, cx, cy [, style [, exstyle [, help id]]]
//               EDITTEXT COMBOBOX LISTBOX SCROLLBAR id, x, y, cx, cy [, style [, exstyle [, help id]]]
//               ICON icon, id, x, y [, cx, cy [, style [, exstyle [, help id]]]]
//   <id> MENU { POPUP "text" [, option...] { ... }  MENUITEM "text", id [, option...]  MENUITEM SEPARATOR }
//     options: CHECKED GRAYED INACTIVE HELP MENUBREAK MENUBARBREAK OWNERDRAW
//   <id> MENUEX { POPUP "text" [, id [, type [, state [, help id]]]] { ... }
//                 MENUITEM "text" [, id [, type [, state]]]  MENUITEM SEPARATOR }
//   <id> ACCELERATORS { key, command [, VIRTKEY | ASCII] [, NOINVERT] [, SHIFT] [, CONTROL] [, ALT] ... }
//     key: "a" (a character), "^A" (a control character) or a number / VK_ name
//   <id> BITMAP "picture.png"
//   <id> ICON "picture.png" [, "picture.png"...]  (one image per picture, e.g. 32 x 32 and 16 x 16)
// Numbers may be expressions of numbers and names joined by |, + and ~ with parentheses; a style
// also takes NOT name, which clears the name's bits from what the control has so far (its default
// style included). { and } may be written BEGIN and END.
// A <type> or <id> is a number (1..0xFFFF), a word or a string (a named type or id); a word that a
// #define names is that number. WSTRING texts are
// UTF-16 with a terminator; STRING texts are code page 1252 with a terminator, where "\xHH" of 80..9F
// gives that byte.
#pragma once

#include <cstdint>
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
  // Names from #define: the value, or nullopt for a name defined without one.
  std::map<std::string, std::optional<std::int64_t>> defines;
  WORD nextIconImage = 1;  // the RT_ICON id of the next icon image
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
