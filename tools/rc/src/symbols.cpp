// The table of built-in names.
#include "symbols.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <unordered_map>

namespace tova::rc {
namespace {

// Supplies the names a resource script can use without defining them. The constant tables are
// merged, on first use, into one hash map that BuiltinConstant searches; window class names have
// small tables of their own that are scanned in order. Lookups of script names are exact in case,
// while the lookup of a predefined window class ignores ASCII case. A name that is not found gives
// an empty optional, which is distinct from a found value of 0. Values are 64-bit and signed, so
// WS_POPUP stays a positive 0x80000000 beside the -1 of IDC_STATIC.
struct Named {
  const char* name;
  std::int64_t value;
};

// Window styles and extended styles.
constexpr Named kWindow[] = {
    {"WS_OVERLAPPED", 0x00000000},
    {"WS_TILED", 0x00000000},
    {"WS_POPUP", 0x80000000},
    {"WS_CHILD", 0x40000000},
    {"WS_CHILDWINDOW", 0x40000000},
    {"WS_MINIMIZE", 0x20000000},
    {"WS_ICONIC", 0x20000000},
    {"WS_VISIBLE", 0x10000000},
    {"WS_DISABLED", 0x08000000},
    {"WS_CLIPSIBLINGS", 0x04000000},
    {"WS_CLIPCHILDREN", 0x02000000},
    {"WS_MAXIMIZE", 0x01000000},
    {"WS_CAPTION", 0x00C00000},
    {"WS_BORDER", 0x00800000},
    {"WS_DLGFRAME", 0x00400000},
    {"WS_VSCROLL", 0x00200000},
    {"WS_HSCROLL", 0x00100000},
    {"WS_SYSMENU", 0x00080000},
    {"WS_THICKFRAME", 0x00040000},
    {"WS_SIZEBOX", 0x00040000},
    {"WS_GROUP", 0x00020000},
    {"WS_TABSTOP", 0x00010000},
    {"WS_MINIMIZEBOX", 0x00020000},
    {"WS_MAXIMIZEBOX", 0x00010000},
    {"WS_OVERLAPPEDWINDOW", 0x00CF0000},
    {"WS_TILEDWINDOW", 0x00CF0000},
    {"WS_POPUPWINDOW", 0x80880000},
    {"WS_EX_DLGMODALFRAME", 0x00000001},
    {"WS_EX_NOPARENTNOTIFY", 0x00000004},
    {"WS_EX_TOPMOST", 0x00000008},
    {"WS_EX_ACCEPTFILES", 0x00000010},
    {"WS_EX_TRANSPARENT", 0x00000020},
    {"WS_EX_MDICHILD", 0x00000040},
    {"WS_EX_TOOLWINDOW", 0x00000080},
    {"WS_EX_WINDOWEDGE", 0x00000100},
    {"WS_EX_CLIENTEDGE", 0x00000200},
    {"WS_EX_CONTEXTHELP", 0x00000400},
    {"WS_EX_RIGHT", 0x00001000},
    {"WS_EX_LEFT", 0x00000000},
    {"WS_EX_RTLREADING", 0x00002000},
    {"WS_EX_LTRREADING", 0x00000000},
    {"WS_EX_LEFTSCROLLBAR", 0x00004000},
    {"WS_EX_RIGHTSCROLLBAR", 0x00000000},
    {"WS_EX_CONTROLPARENT", 0x00010000},
    {"WS_EX_STATICEDGE", 0x00020000},
    {"WS_EX_APPWINDOW", 0x00040000},
    {"WS_EX_OVERLAPPEDWINDOW", 0x00000300},
    {"WS_EX_PALETTEWINDOW", 0x00000188},
    {"WS_EX_LAYERED", 0x00080000},
    {"WS_EX_NOINHERITLAYOUT", 0x00100000},
    {"WS_EX_LAYOUTRTL", 0x00400000},
    {"WS_EX_COMPOSITED", 0x02000000},
    {"WS_EX_NOACTIVATE", 0x08000000},
};

// Dialog styles.
constexpr Named kDialog[] = {
    {"DS_ABSALIGN", 0x0001},     {"DS_SYSMODAL", 0x0002},      {"DS_3DLOOK", 0x0004},    {"DS_FIXEDSYS", 0x0008},
    {"DS_NOFAILCREATE", 0x0010}, {"DS_LOCALEDIT", 0x0020},     {"DS_SETFONT", 0x0040},   {"DS_MODALFRAME", 0x0080},
    {"DS_NOIDLEMSG", 0x0100},    {"DS_SETFOREGROUND", 0x0200}, {"DS_CONTROL", 0x0400},   {"DS_CENTER", 0x0800},
    {"DS_CENTERMOUSE", 0x1000},  {"DS_CONTEXTHELP", 0x2000},   {"DS_SHELLFONT", 0x0048},
};

// Styles of the standard controls: button, edit, static, list box, combo box, scroll bar.
constexpr Named kControls[] = {
    {"BS_PUSHBUTTON", 0x0000},
    {"BS_DEFPUSHBUTTON", 0x0001},
    {"BS_CHECKBOX", 0x0002},
    {"BS_AUTOCHECKBOX", 0x0003},
    {"BS_RADIOBUTTON", 0x0004},
    {"BS_3STATE", 0x0005},
    {"BS_AUTO3STATE", 0x0006},
    {"BS_GROUPBOX", 0x0007},
    {"BS_USERBUTTON", 0x0008},
    {"BS_AUTORADIOBUTTON", 0x0009},
    {"BS_PUSHBOX", 0x000A},
    {"BS_OWNERDRAW", 0x000B},
    {"BS_TYPEMASK", 0x000F},
    {"BS_LEFTTEXT", 0x0020},
    {"BS_RIGHTBUTTON", 0x0020},
    {"BS_TEXT", 0x0000},
    {"BS_ICON", 0x0040},
    {"BS_BITMAP", 0x0080},
    {"BS_LEFT", 0x0100},
    {"BS_RIGHT", 0x0200},
    {"BS_CENTER", 0x0300},
    {"BS_TOP", 0x0400},
    {"BS_BOTTOM", 0x0800},
    {"BS_VCENTER", 0x0C00},
    {"BS_PUSHLIKE", 0x1000},
    {"BS_MULTILINE", 0x2000},
    {"BS_NOTIFY", 0x4000},
    {"BS_FLAT", 0x8000},
    {"ES_LEFT", 0x0000},
    {"ES_CENTER", 0x0001},
    {"ES_RIGHT", 0x0002},
    {"ES_MULTILINE", 0x0004},
    {"ES_UPPERCASE", 0x0008},
    {"ES_LOWERCASE", 0x0010},
    {"ES_PASSWORD", 0x0020},
    {"ES_AUTOVSCROLL", 0x0040},
    {"ES_AUTOHSCROLL", 0x0080},
    {"ES_NOHIDESEL", 0x0100},
    {"ES_OEMCONVERT", 0x0400},
    {"ES_READONLY", 0x0800},
    {"ES_WANTRETURN", 0x1000},
    {"ES_NUMBER", 0x2000},
    {"SS_LEFT", 0x0000},
    {"SS_CENTER", 0x0001},
    {"SS_RIGHT", 0x0002},
    {"SS_ICON", 0x0003},
    {"SS_BLACKRECT", 0x0004},
    {"SS_GRAYRECT", 0x0005},
    {"SS_WHITERECT", 0x0006},
    {"SS_BLACKFRAME", 0x0007},
    {"SS_GRAYFRAME", 0x0008},
    {"SS_WHITEFRAME", 0x0009},
    {"SS_USERITEM", 0x000A},
    {"SS_SIMPLE", 0x000B},
    {"SS_LEFTNOWORDWRAP", 0x000C},
    {"SS_OWNERDRAW", 0x000D},
    {"SS_BITMAP", 0x000E},
    {"SS_ENHMETAFILE", 0x000F},
    {"SS_ETCHEDHORZ", 0x0010},
    {"SS_ETCHEDVERT", 0x0011},
    {"SS_ETCHEDFRAME", 0x0012},
    {"SS_TYPEMASK", 0x001F},
    {"SS_REALSIZECONTROL", 0x0040},
    {"SS_NOPREFIX", 0x0080},
    {"SS_NOTIFY", 0x0100},
    {"SS_CENTERIMAGE", 0x0200},
    {"SS_RIGHTJUST", 0x0400},
    {"SS_REALSIZEIMAGE", 0x0800},
    {"SS_SUNKEN", 0x1000},
    {"SS_ENDELLIPSIS", 0x4000},
    {"SS_PATHELLIPSIS", 0x8000},
    {"SS_WORDELLIPSIS", 0xC000},
    {"LBS_NOTIFY", 0x0001},
    {"LBS_SORT", 0x0002},
    {"LBS_NOREDRAW", 0x0004},
    {"LBS_MULTIPLESEL", 0x0008},
    {"LBS_OWNERDRAWFIXED", 0x0010},
    {"LBS_OWNERDRAWVARIABLE", 0x0020},
    {"LBS_HASSTRINGS", 0x0040},
    {"LBS_USETABSTOPS", 0x0080},
    {"LBS_NOINTEGRALHEIGHT", 0x0100},
    {"LBS_MULTICOLUMN", 0x0200},
    {"LBS_WANTKEYBOARDINPUT", 0x0400},
    {"LBS_EXTENDEDSEL", 0x0800},
    {"LBS_DISABLENOSCROLL", 0x1000},
    {"LBS_NODATA", 0x2000},
    {"LBS_NOSEL", 0x4000},
    {"LBS_COMBOBOX", 0x8000},
    {"LBS_STANDARD", 0x00A00003},
    {"CBS_SIMPLE", 0x0001},
    {"CBS_DROPDOWN", 0x0002},
    {"CBS_DROPDOWNLIST", 0x0003},
    {"CBS_OWNERDRAWFIXED", 0x0010},
    {"CBS_OWNERDRAWVARIABLE", 0x0020},
    {"CBS_AUTOHSCROLL", 0x0040},
    {"CBS_OEMCONVERT", 0x0080},
    {"CBS_SORT", 0x0100},
    {"CBS_HASSTRINGS", 0x0200},
    {"CBS_NOINTEGRALHEIGHT", 0x0400},
    {"CBS_DISABLENOSCROLL", 0x0800},
    {"CBS_UPPERCASE", 0x2000},
    {"CBS_LOWERCASE", 0x4000},
    {"SBS_HORZ", 0x0000},
    {"SBS_VERT", 0x0001},
    {"SBS_TOPALIGN", 0x0002},
    {"SBS_LEFTALIGN", 0x0002},
    {"SBS_BOTTOMALIGN", 0x0004},
    {"SBS_RIGHTALIGN", 0x0004},
    {"SBS_SIZEBOXTOPLEFTALIGN", 0x0002},
    {"SBS_SIZEBOXBOTTOMRIGHTALIGN", 0x0004},
    {"SBS_SIZEBOX", 0x0008},
    {"SBS_SIZEGRIP", 0x0010},
};

// Styles of the common controls: shared, tab, list view, trackbar, up-down, progress, toolbar,
// status bar, tooltips, animation.
constexpr Named kCommonControls[] = {
    {"CCS_TOP", 0x0001},
    {"CCS_NOMOVEY", 0x0002},
    {"CCS_BOTTOM", 0x0003},
    {"CCS_NORESIZE", 0x0004},
    {"CCS_NOPARENTALIGN", 0x0008},
    {"CCS_ADJUSTABLE", 0x0020},
    {"CCS_NODIVIDER", 0x0040},
    {"CCS_VERT", 0x0080},
    {"TCS_SCROLLOPPOSITE", 0x0001},
    {"TCS_BOTTOM", 0x0002},
    {"TCS_RIGHT", 0x0002},
    {"TCS_MULTISELECT", 0x0004},
    {"TCS_FLATBUTTONS", 0x0008},
    {"TCS_FORCEICONLEFT", 0x0010},
    {"TCS_FORCELABELLEFT", 0x0020},
    {"TCS_HOTTRACK", 0x0040},
    {"TCS_VERTICAL", 0x0080},
    {"TCS_TABS", 0x0000},
    {"TCS_BUTTONS", 0x0100},
    {"TCS_SINGLELINE", 0x0000},
    {"TCS_MULTILINE", 0x0200},
    {"TCS_RIGHTJUSTIFY", 0x0000},
    {"TCS_FIXEDWIDTH", 0x0400},
    {"TCS_RAGGEDRIGHT", 0x0800},
    {"TCS_FOCUSONBUTTONDOWN", 0x1000},
    {"TCS_OWNERDRAWFIXED", 0x2000},
    {"TCS_TOOLTIPS", 0x4000},
    {"TCS_FOCUSNEVER", 0x8000},
    {"LVS_ICON", 0x0000},
    {"LVS_REPORT", 0x0001},
    {"LVS_SMALLICON", 0x0002},
    {"LVS_LIST", 0x0003},
    {"LVS_TYPEMASK", 0x0003},
    {"LVS_SINGLESEL", 0x0004},
    {"LVS_SHOWSELALWAYS", 0x0008},
    {"LVS_SORTASCENDING", 0x0010},
    {"LVS_SORTDESCENDING", 0x0020},
    {"LVS_SHAREIMAGELISTS", 0x0040},
    {"LVS_NOLABELWRAP", 0x0080},
    {"LVS_AUTOARRANGE", 0x0100},
    {"LVS_EDITLABELS", 0x0200},
    {"LVS_OWNERDRAWFIXED", 0x0400},
    {"LVS_ALIGNTOP", 0x0000},
    {"LVS_ALIGNLEFT", 0x0800},
    {"LVS_OWNERDATA", 0x1000},
    {"LVS_NOSCROLL", 0x2000},
    {"LVS_NOCOLUMNHEADER", 0x4000},
    {"LVS_NOSORTHEADER", 0x8000},
    {"TBS_AUTOTICKS", 0x0001},
    {"TBS_VERT", 0x0002},
    {"TBS_HORZ", 0x0000},
    {"TBS_TOP", 0x0004},
    {"TBS_BOTTOM", 0x0000},
    {"TBS_LEFT", 0x0004},
    {"TBS_RIGHT", 0x0000},
    {"TBS_BOTH", 0x0008},
    {"TBS_NOTICKS", 0x0010},
    {"TBS_ENABLESELRANGE", 0x0020},
    {"TBS_FIXEDLENGTH", 0x0040},
    {"TBS_NOTHUMB", 0x0080},
    {"TBS_TOOLTIPS", 0x0100},
    {"UDS_WRAP", 0x0001},
    {"UDS_SETBUDDYINT", 0x0002},
    {"UDS_ALIGNRIGHT", 0x0004},
    {"UDS_ALIGNLEFT", 0x0008},
    {"UDS_AUTOBUDDY", 0x0010},
    {"UDS_ARROWKEYS", 0x0020},
    {"UDS_HORZ", 0x0040},
    {"UDS_NOTHOUSANDS", 0x0080},
    {"UDS_HOTTRACK", 0x0100},
    {"PBS_SMOOTH", 0x0001},
    {"PBS_VERTICAL", 0x0004},
    {"TBSTYLE_BUTTON", 0x0000},
    {"TBSTYLE_SEP", 0x0001},
    {"TBSTYLE_CHECK", 0x0002},
    {"TBSTYLE_GROUP", 0x0004},
    {"TBSTYLE_CHECKGROUP", 0x0006},
    {"TBSTYLE_DROPDOWN", 0x0008},
    {"TBSTYLE_AUTOSIZE", 0x0010},
    {"TBSTYLE_NOPREFIX", 0x0020},
    {"TBSTYLE_TOOLTIPS", 0x0100},
    {"TBSTYLE_WRAPABLE", 0x0200},
    {"TBSTYLE_ALTDRAG", 0x0400},
    {"TBSTYLE_FLAT", 0x0800},
    {"TBSTYLE_LIST", 0x1000},
    {"TBSTYLE_CUSTOMERASE", 0x2000},
    {"TBSTYLE_REGISTERDROP", 0x4000},
    {"TBSTYLE_TRANSPARENT", 0x8000},
    {"SBARS_SIZEGRIP", 0x0100},
    {"SBARS_TOOLTIPS", 0x0800},
    {"TTS_ALWAYSTIP", 0x0001},
    {"TTS_NOPREFIX", 0x0002},
    {"TTS_NOANIMATE", 0x0010},
    {"TTS_NOFADE", 0x0020},
    {"TTS_BALLOON", 0x0040},
    {"ACS_CENTER", 0x0001},
    {"ACS_TRANSPARENT", 0x0002},
    {"ACS_AUTOPLAY", 0x0004},
    {"ACS_TIMER", 0x0008},
};

// Menu item types and states (MENUEX), the standard dialog ids.
constexpr Named kMenusAndIds[] = {
    {"MFT_STRING", 0x0000},
    {"MFT_BITMAP", 0x0004},
    {"MFT_MENUBARBREAK", 0x0020},
    {"MFT_MENUBREAK", 0x0040},
    {"MFT_OWNERDRAW", 0x0100},
    {"MFT_RADIOCHECK", 0x0200},
    {"MFT_SEPARATOR", 0x0800},
    {"MFT_RIGHTORDER", 0x2000},
    {"MFT_RIGHTJUSTIFY", 0x4000},
    {"MFS_ENABLED", 0x0000},
    {"MFS_UNCHECKED", 0x0000},
    {"MFS_UNHILITE", 0x0000},
    {"MFS_GRAYED", 0x0003},
    {"MFS_DISABLED", 0x0003},
    {"MFS_CHECKED", 0x0008},
    {"MFS_HILITE", 0x0080},
    {"MFS_DEFAULT", 0x1000},
    {"IDOK", 1},
    {"IDCANCEL", 2},
    {"IDABORT", 3},
    {"IDRETRY", 4},
    {"IDIGNORE", 5},
    {"IDYES", 6},
    {"IDNO", 7},
    {"IDCLOSE", 8},
    {"IDHELP", 9},
    {"IDTRYAGAIN", 10},
    {"IDCONTINUE", 11},
    {"IDC_STATIC", -1},
};

// Virtual keys by name (letters and digits are their upper-case characters: "A", "0").
constexpr Named kKeys[] = {
    {"VK_LBUTTON", 0x01},   {"VK_RBUTTON", 0x02},  {"VK_CANCEL", 0x03},  {"VK_MBUTTON", 0x04},  {"VK_BACK", 0x08},
    {"VK_TAB", 0x09},       {"VK_CLEAR", 0x0C},    {"VK_RETURN", 0x0D},  {"VK_SHIFT", 0x10},    {"VK_CONTROL", 0x11},
    {"VK_MENU", 0x12},      {"VK_PAUSE", 0x13},    {"VK_CAPITAL", 0x14}, {"VK_ESCAPE", 0x1B},   {"VK_SPACE", 0x20},
    {"VK_PRIOR", 0x21},     {"VK_NEXT", 0x22},     {"VK_END", 0x23},     {"VK_HOME", 0x24},     {"VK_LEFT", 0x25},
    {"VK_UP", 0x26},        {"VK_RIGHT", 0x27},    {"VK_DOWN", 0x28},    {"VK_SELECT", 0x29},   {"VK_PRINT", 0x2A},
    {"VK_EXECUTE", 0x2B},   {"VK_SNAPSHOT", 0x2C}, {"VK_INSERT", 0x2D},  {"VK_DELETE", 0x2E},   {"VK_HELP", 0x2F},
    {"VK_LWIN", 0x5B},      {"VK_RWIN", 0x5C},     {"VK_APPS", 0x5D},    {"VK_MULTIPLY", 0x6A}, {"VK_ADD", 0x6B},
    {"VK_SEPARATOR", 0x6C}, {"VK_SUBTRACT", 0x6D}, {"VK_DECIMAL", 0x6E}, {"VK_DIVIDE", 0x6F},   {"VK_NUMLOCK", 0x90},
    {"VK_SCROLL", 0x91},
};

using Table = std::unordered_map<std::string_view, std::int64_t>;

// Returns the one merged map of built-in constants. It is a local static, so it is built by the
// first caller, whichever source file that is in, and does not depend on the order in which
// globals are set up. C++ also guarantees that threads arriving together wait for a single
// construction. Nothing changes the map afterwards, and the reference stays good until the
// program's statics are destroyed.
const Table& Constants() {
  static const Table table = [] {
    Table t;
    // The keys are views, not copies: they point at the string literals of the tables, which live
    // as long as the program. A name built at run time needs storage that lasts as long, as the
    // generated key names below have. emplace keeps an existing entry, so if a name were listed in
    // two tables, the one added first would win without any warning.
    auto add = [&](std::span<const Named> part) {
      for (const auto& n : part) t.emplace(n.name, n.value);
    };
    add(kWindow);
    add(kDialog);
    add(kControls);
    add(kCommonControls);
    add(kMenusAndIds);
    add(kKeys);
    // VK_NUMPAD0..9 and VK_F1..VK_F24 by rule.
    static std::array<std::string, 34> generated;
    // The index of the next free slot in `generated`. The map's views point into these strings,
    // and a short string commonly keeps its characters inside the string object itself, so the
    // strings must neither move nor change once added. A fixed static array ensures that, where a
    // growing vector could move them. Its 34 slots are the 10 number pad keys and the 24 function
    // keys; a longer loop needs a larger array.
    std::size_t g = 0;
    for (int i = 0; i <= 9; ++i) {
      generated[g] = "VK_NUMPAD" + std::to_string(i);
      // The string is stored in its slot before the map takes a view of it, and only then does the
      // index move on. The codes follow the digit: VK_NUMPAD0 is 0x60 and VK_NUMPAD7 is 0x67.
      t.emplace(generated[g++], 0x60 + i);
    }
    for (int i = 1; i <= 24; ++i) {
      generated[g] = "VK_F" + std::to_string(i);
      // Function keys count from 1, hence the - 1: VK_F1 is 0x70, VK_F12 is 0x7B and VK_F24 is
      // 0x87. The slots continue after the ten number pad names, so this loop fills 10 to 33.
      t.emplace(generated[g++], 0x70 + i - 1);
    }
    return t;
  }();
  return table;
}

// Pairs a name as written in a script with the window class it stands for. The class name is
// UTF-16, the form in which resources hold text, so it can be used without conversion.
struct ClassMacro {
  const char* name;
  const char16_t* className;
};

// Kept apart from the numeric constants because these names stand for text. In a numeric
// expression one of them ends in the "unknown name" error, unless the script defines it, yet
// #ifdef treats it as defined. A new entry here is therefore also seen by the conditionals of
// existing scripts.
constexpr ClassMacro kClassMacros[] = {
    {"WC_TABCONTROL", u"SysTabControl32"},
    {"WC_LISTVIEW", u"SysListView32"},
    {"WC_HEADER", u"SysHeader32"},
    {"WC_TREEVIEW", u"SysTreeView32"},
    {"TOOLBARCLASSNAME", u"ToolbarWindow32"},
    {"STATUSCLASSNAME", u"msctls_statusbar32"},
    {"TRACKBAR_CLASS", u"msctls_trackbar32"},
    {"UPDOWN_CLASS", u"msctls_updown32"},
    {"PROGRESS_CLASS", u"msctls_progress32"},
    {"TOOLTIPS_CLASS", u"tooltips_class32"},
    {"ANIMATE_CLASS", u"SysAnimate32"},
    {"HOTKEY_CLASS", u"msctls_hotkey32"},
};

// The standard window classes that a dialog template can hold as a number instead of a name. The
// names must be written in upper case here, because the lookup folds only the caller's text; an
// entry with a lower-case letter would never match.
constexpr std::pair<const char16_t*, WORD> kPredefined[] = {
    {u"BUTTON", 0x80},  {u"EDIT", 0x81},      {u"STATIC", 0x82},
    {u"LISTBOX", 0x83}, {u"SCROLLBAR", 0x84}, {u"COMBOBOX", 0x85},
};

}  // namespace

// Callers must test whether there is a result, not whether it is nonzero: WS_OVERLAPPED and
// BS_PUSHBUTTON are found with the value 0. Case counts, so ws_child is not found. The parser asks
// here only after the script's own defines when it evaluates a name, which lets a script give a
// built-in name another value.
std::optional<std::int64_t> BuiltinConstant(std::string_view name) {
  const auto& t = Constants();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Compares with each entry in turn, which is enough for a dozen names. The view returned points at
// a literal in the table, so the caller may keep it without copying. Matching is exact:
// wc_listview is not found, and neither is the class name SysListView32 itself, since only the
// macro names are searched.
std::optional<std::u16string_view> BuiltinClassName(std::string_view name) {
  for (const auto& m : kClassMacros) {
    if (name == m.name) return std::u16string_view(m.className);
  }
  return std::nullopt;
}

// Takes the class name itself, not a macro name, and ignores ASCII case as Windows does for class
// names: Button, BUTTON and button all give 0x80. An empty name matches nothing.
std::optional<WORD> PredefinedClassOrdinal(std::u16string_view name) {
  for (auto [upper, ordinal] : kPredefined) {
    std::u16string_view u(upper);
    // The lengths must be compared first. This form of std::equal takes no end for the second
    // range and would read past a shorter name. The test also keeps a longer name from matching on
    // its beginning: BUTTONS has 7 characters against 6 and is refused.
    if (u.size() == name.size() && std::equal(u.begin(), u.end(), name.begin(), [](char16_t a, char16_t b) {
          // Folds only a to z, by taking 32 from the code: u is 0x75 and becomes 0x55, which is U.
          // Other characters are compared as they are, so the result does not depend on the
          // locale.
          return a == (b >= u'a' && b <= u'z' ? char16_t(b - 32) : b);
        }))
      return ordinal;
  }
  // No number exists for classes outside the table, such as SysTabControl32. The empty result
  // tells the caller so, and such a class has to be given by its name.
  return std::nullopt;
}

}  // namespace tova::rc
