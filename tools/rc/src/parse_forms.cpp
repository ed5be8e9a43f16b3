// Statements of dialogs, menus and accelerator tables.
#include <algorithm>
#include <array>
#include <string_view>

#include "parser_p.h"
#include "symbols.h"

namespace tova::rc {
namespace {

// Parses the bodies of dialogs, menus and accelerator tables and turns them into binary resources.
// Dialog, Menu and Accelerators each fill a structure from the token stream, have a res:: encoder
// turn it into bytes, and pass these to AddResource with the resource type and id. Control reads
// one control of a dialog, with ControlTail for the optional values at its end, and MenuItems
// calls itself for pop-ups. The extended flag, taken from the keyword (DIALOGEX, MENUEX), is
// passed down and decides which fields are read and how wide ids are.
constexpr WORD kRtMenu = 4;
constexpr WORD kRtDialog = 5;
constexpr WORD kRtAccelerator = 9;

constexpr DWORD kChild = 0x40000000;    // WS_CHILD
constexpr DWORD kVisible = 0x10000000;  // WS_VISIBLE
constexpr DWORD kTabStop = 0x00010000;  // WS_TABSTOP
constexpr DWORD kGroup = 0x00020000;    // WS_GROUP
constexpr DWORD kBorder = 0x00800000;   // WS_BORDER
constexpr DWORD kCaption = 0x00C00000;  // WS_CAPTION
// A dialog without STYLE: WS_POPUP | WS_BORDER | WS_SYSMENU.
constexpr DWORD kDefaultDialogStyle = 0x80880000;

// The short forms of controls: class, style before the script's own, and whether a text comes first.
struct ShortForm {
  std::string_view keyword;
  WORD windowClass;
  DWORD style;
  bool text;
};
// The style is added to kChild and kVisible in Control. DEFPUSHBUTTON thus starts as 0x40000000 |
// 0x10000000 | 0x00010001 = 0x50010001.
constexpr ShortForm kShortForms[] = {
    {"LTEXT", res::kClassStatic, 0x0000 | kGroup, true},  // SS_LEFT
    {"RTEXT", res::kClassStatic, 0x0002 | kGroup, true},  // SS_RIGHT
    {"CTEXT", res::kClassStatic, 0x0001 | kGroup, true},  // SS_CENTER
    {"PUSHBUTTON", res::kClassButton, 0x0000 | kTabStop, true},
    {"DEFPUSHBUTTON", res::kClassButton, 0x0001 | kTabStop, true},
    {"CHECKBOX", res::kClassButton, 0x0002 | kTabStop, true},
    {"AUTOCHECKBOX", res::kClassButton, 0x0003 | kTabStop, true},
    {"RADIOBUTTON", res::kClassButton, 0x0004 | kTabStop, true},
    {"AUTORADIOBUTTON", res::kClassButton, 0x0009 | kTabStop, true},
    {"GROUPBOX", res::kClassButton, 0x0007, true},
    {"EDITTEXT", res::kClassEdit, 0x0000 | kBorder | kTabStop, false},  // ES_LEFT
    {"COMBOBOX", res::kClassComboBox, 0x0001 | kTabStop, false},        // CBS_SIMPLE
    {"LISTBOX", res::kClassListBox, 0x0001 | kBorder, false},           // LBS_NOTIFY
    {"SCROLLBAR", res::kClassScrollBar, 0x0000, false},                 // SBS_HORZ
    {"ICON", res::kClassStatic, 0x0003, true},                          // SS_ICON
};

// Menu item options of the classic form.
constexpr std::pair<std::string_view, WORD> kMenuOptions[] = {
    {"GRAYED", 0x0001},    {"INACTIVE", 0x0002},  {"CHECKED", 0x0008}, {"MENUBARBREAK", 0x0020},
    {"MENUBREAK", 0x0040}, {"OWNERDRAW", 0x0100}, {"HELP", 0x4000},
};
constexpr WORD kMenuSeparator = 0x0800;  // MF_SEPARATOR, MFT_SEPARATOR

}  // namespace

// The bounds are those of a signed 16-bit value, so the cast loses nothing within them.
std::int16_t Parser::Coordinate(const char* what) { return std::int16_t(Number(-32768, 32767, what)); }

std::u16string Parser::Text(const char* what) {
  Token t = Expect(Token::Kind::kString, what);
  for (char16_t c : t.text) {
    // In the binary templates U+0000 ends a string and U+FFFF announces an ordinal, so either one
    // inside a text would make the data read differently.
    if (c == 0 || c == res::kOrdinalMark) Error(t, "a text may not hold U+0000 or U+FFFF");
  }
  return t.text;
}

// A string (a name), a word that is no defined value (a name), or a number (an ordinal).
res::NameOrOrdinal Parser::NameOrOrdinal(const char* what) {
  const Token& p = Peek();
  if (p.kind == Token::Kind::kString) return res::NameOrOrdinal::Name(Text(what));
  // The order matters: a defined word must reach Number below to be evaluated, while an undefined
  // one is taken as the name itself.
  if (p.kind == Token::Kind::kWord && !script_.defines.count(p.word) && !BuiltinConstant(p.word)) {
    Token t = Take();
    // Copying char by char is enough, as the lexer lets only ASCII letters, digits and "_" into a
    // word.
    return res::NameOrOrdinal::Name(std::u16string(t.word.begin(), t.word.end()));
  }
  return res::NameOrOrdinal::Ordinal(WORD(Number(0, 0xFFFF, what)));
}

// The class of a CONTROL: a predefined class (by word or string, any case) as its ordinal, a class
// macro of the common controls, or any other string as the class name.
res::NameOrOrdinal Parser::ControlClass() {
  Token t = Take();
  if (t.kind == Token::Kind::kWord) {
    std::u16string w(t.word.begin(), t.word.end());
    // Predefined classes are tried before the class macros, for words as well as for strings
    // further down, so both spellings give the same ordinal.
    if (auto ordinal = PredefinedClassOrdinal(w)) return res::NameOrOrdinal::Ordinal(*ordinal);
    if (auto name = BuiltinClassName(t.word)) return res::NameOrOrdinal::Name(std::u16string(*name));
    Error(t, "unknown control class " + t.word);
  }
  if (t.kind != Token::Kind::kString || t.text.empty()) Error(t, "expected a control class");
  if (auto ordinal = PredefinedClassOrdinal(t.text)) return res::NameOrOrdinal::Ordinal(*ordinal);
  // The same rule as in Text, repeated because the token has already been taken here.
  for (char16_t c : t.text) {
    if (c == 0 || c == res::kOrdinalMark) Error(t, "a text may not hold U+0000 or U+FFFF");
  }
  return res::NameOrOrdinal::Name(t.text);
}

// Reads the rectangle, then options in any order up to the opening brace, then the controls. An
// option given twice keeps its last value. The style is settled only after the loop, when all
// options are known.
void Parser::Dialog(const Token& keyword, const ResourceId& id) {
  res::DialogTemplate d;
  d.extended = Upper(keyword.word) == "DIALOGEX";
  SkipMemoryOptions();
  d.x = Coordinate("x");
  Expect(Token::Kind::kComma, "\",\"");
  d.y = Coordinate("y");
  Expect(Token::Kind::kComma, "\",\"");
  d.cx = Coordinate("width");
  Expect(Token::Kind::kComma, "\",\"");
  d.cy = Coordinate("height");
  // The range takes in signed and unsigned spellings: -1 and 0xFFFFFFFF give the same help id.
  if (d.extended && TakeIf(Token::Kind::kComma)) d.helpId = DWORD(Number(-0x80000000LL, 0xFFFFFFFFLL, "help id"));

  // Empty means that no STYLE was given, which is different from "STYLE 0": only the former gets
  // the default style.
  std::optional<DWORD> style;
  bool caption = false;
  while (Peek().kind != Token::Kind::kOpen) {
    Token t = Expect(Token::Kind::kWord, "a dialog option or \"{\"");
    const std::string option = Upper(t.word);
    if (option == "STYLE") {
      style = Style(0, "a style");
    } else if (option == "EXSTYLE") {
      d.exStyle = Style(0, "an extended style");
    } else if (option == "CAPTION") {
      d.title = Text("the caption");
      caption = true;
    } else if (option == "FONT") {
      res::DialogFont f;
      f.pointSize = WORD(Number(0, 0xFFFF, "point size"));
      Expect(Token::Kind::kComma, "\",\"");
      f.face = Text("the font's face name");
      // Weight, italic and character set are read for DIALOGEX only. In the classic form a comma
      // after the face name is left over and fails as a dialog option.
      if (d.extended && TakeIf(Token::Kind::kComma)) {
        f.weight = WORD(Number(0, 1000, "weight"));
        if (TakeIf(Token::Kind::kComma)) f.italic = BYTE(Number(0, 1, "italic"));
        if (TakeIf(Token::Kind::kComma)) f.charset = BYTE(Number(0, 255, "character set"));
      }
      d.font = std::move(f);
    } else if (option == "MENU") {
      d.menu = NameOrOrdinal("menu");
    } else if (option == "CLASS") {
      d.windowClass = NameOrOrdinal("class");
    } else {
      Error(t, "unknown " + Upper(keyword.word) + " option " + t.word);
    }
  }
  d.style = style.value_or(kDefaultDialogStyle);
  // Added after the loop so that a STYLE written below CAPTION can't drop the bits again.
  if (caption) d.style |= kCaption;
  if (d.font) d.style |= res::kDialogSetFont;
  // The bit announces font data in the template, so setting it by hand without a FONT would
  // promise data that is not there. The line above covers the opposite case.
  if ((d.style & res::kDialogSetFont) && !d.font) Error(keyword, "DS_SETFONT without a FONT option");

  Expect(Token::Kind::kOpen, "\"{\"");
  while (!TakeIf(Token::Kind::kClose)) {
    // The template counts its controls in 16 bits. The check comes before the next control is
    // read, so exactly 65535 are still accepted.
    if (d.items.size() == 0xFFFF) Error(Peek(), "more than 65535 controls");
    d.items.push_back(Control(d.extended));
  }
  auto bytes = res::EncodeDialogTemplate(d);
  if (!bytes) Error(keyword, "the dialog cannot be encoded");
  AddResource(keyword, {ResourceId::Number(kRtDialog), id, LANG_NEUTRAL, std::move(*bytes)});
}

// CONTROL has the order text, id, class, style, rectangle. The short forms take class and base
// style from kShortForms and have the order text (if any), id, rectangle, with the style moved
// behind it into ControlTail.
res::DialogItem Parser::Control(bool extended) {
  Token kw = Expect(Token::Kind::kWord, "a control");
  const std::string name = Upper(kw.word);
  res::DialogItem item;
  auto id = [&] {
    // IDC_STATIC (-1) and other negative ids are kept as their 16 or 32 bits.
    auto v = Number(-0x80000000LL, extended ? 0xFFFFFFFFLL : 0xFFFFLL, "control id");
    // For -1 this gives 0xFFFFFFFF in an extended dialog and 0x0000FFFF in a classic one.
    item.id = extended ? DWORD(v) : DWORD(std::uint16_t(v));
  };
  auto comma = [&] { Expect(Token::Kind::kComma, "\",\""); };
  if (name == "CONTROL") {
    // A string goes through Text and anything else through NameOrOrdinal, so a control may also
    // refer to a resource by number.
    item.text = Peek().kind == Token::Kind::kString ? res::NameOrOrdinal::Name(Text("the control's text"))
                                                    : NameOrOrdinal("the control's text");
    comma();
    id();
    comma();
    item.windowClass = ControlClass();
    comma();
    item.style = Style(kChild | kVisible, "a style");
    comma();
    item.x = Coordinate("x");
    comma();
    item.y = Coordinate("y");
    comma();
    item.cx = Coordinate("width");
    comma();
    item.cy = Coordinate("height");
    // The style was already read before the rectangle, so the first value in the tail is the
    // extended style.
    ControlTail(item, extended, false);
    return item;
  }
  const ShortForm* form = nullptr;
  for (const auto& f : kShortForms) {
    if (f.keyword == name) form = &f;
  }
  if (!form) Error(kw, "unknown control " + kw.word);
  item.windowClass = res::NameOrOrdinal::Ordinal(form->windowClass);
  item.style = kChild | kVisible | form->style;
  const bool icon = name == "ICON";
  if (form->text) {
    // The text of an ICON names a resource, so a number or a bare word is accepted too; the other
    // short forms need a string.
    item.text = icon ? NameOrOrdinal("the icon") : res::NameOrOrdinal::Name(Text("the control's text"));
    comma();
  }
  id();
  comma();
  item.x = Coordinate("x");
  comma();
  item.y = Coordinate("y");
  // With no comma after the position the statement is over and the size keeps its initial value. A
  // style can therefore follow only when both width and height are given.
  if (icon) {
    // The size is optional: an icon control takes the icon's size.
    if (!TakeIf(Token::Kind::kComma)) return item;
    item.cx = Coordinate("width");
    comma();
    item.cy = Coordinate("height");
  } else {
    comma();
    item.cx = Coordinate("width");
    comma();
    item.cy = Coordinate("height");
  }
  ControlTail(item, extended, true);
  return item;
}

// [, style] [, exstyle [, help id]] after a control's rectangle.
void Parser::ControlTail(res::DialogItem& item, bool extended, bool style) {
  if (style) {
    // Each optional value is reached only through the comma before it, so an extended style can't
    // be given without a style in front.
    if (!TakeIf(Token::Kind::kComma)) return;
    // Starts from the bits of the short form instead of zero, so the script's style builds on
    // them.
    item.style = Style(item.style, "a style");
  }
  if (!TakeIf(Token::Kind::kComma)) return;
  item.exStyle = Style(0, "an extended style");
  if (extended && TakeIf(Token::Kind::kComma)) item.helpId = DWORD(Number(-0x80000000LL, 0xFFFFFFFFLL, "help id"));
}

void Parser::Menu(const Token& keyword, const ResourceId& id) {
  res::MenuTemplate m;
  m.extended = Upper(keyword.word) == "MENUEX";
  SkipMemoryOptions();
  Expect(Token::Kind::kOpen, "\"{\"");
  m.items = MenuItems(m.extended, 1);
  auto bytes = res::EncodeMenuTemplate(m);
  if (!bytes) Error(keyword, "the menu cannot be encoded");
  AddResource(keyword, {ResourceId::Number(kRtMenu), id, LANG_NEUTRAL, std::move(*bytes)});
}

// The items up to the closing "}" (already past the opening one).
std::vector<res::MenuItem> Parser::MenuItems(bool extended, int depth) {
  // Each call consumes the closing brace of its own level, so the caller goes on with the token
  // behind the pop-up.
  std::vector<res::MenuItem> items;
  while (!TakeIf(Token::Kind::kClose)) {
    Token kw = Expect(Token::Kind::kWord, "MENUITEM, POPUP or \"}\"");
    const std::string what = Upper(kw.word);
    if (what != "MENUITEM" && what != "POPUP") Error(kw, "unknown menu statement " + kw.word);
    res::MenuItem item;
    item.popup = what == "POPUP";
    // Only the bare word makes a separator; the string "SEPARATOR" is an ordinary item text.
    if (!item.popup && PeekWord("SEPARATOR")) {
      Take();
      // The classic form knows a separator by its empty text and id 0.
      item.type = extended ? kMenuSeparator : 0;
      items.push_back(std::move(item));
      continue;
    }
    item.text = Text("the item's text");
    if (extended) {
      // [, id [, type [, state [, help id]]]], each of them may be left empty.
      auto next = [&](const char* name) -> std::optional<DWORD> {
        // No comma ends the list, while a comma without a value counts as 0 and lets the list go
        // on. With "A", 5, , 8 the id is 5, the type 0 and the state 8.
        if (!TakeIf(Token::Kind::kComma)) return std::nullopt;
        if (!PeekValue()) return DWORD(0);
        return DWORD(Number(-0x80000000LL, 0xFFFFFFFFLL, name));
      };
      if (auto v = next("id")) {
        item.id = *v;
        if (auto t = next("type")) {
          item.type = *t;
          if (auto s = next("state")) {
            item.state = *s;
            // Only pop-ups have a help id; after a plain item's state nothing more is read.
            if (item.popup) {
              if (auto h = next("help id")) item.helpId = *h;
            }
          }
        }
      }
    } else {
      if (!item.popup) {
        Expect(Token::Kind::kComma, "\",\"");
        // Negative ids are kept as their 16 bits: -1 becomes 65535.
        item.id = DWORD(std::uint16_t(Number(-0x8000, 0xFFFF, "item id")));
      }
      for (;;) {
        // The comma is optional, so options may be separated by commas or just by blanks.
        TakeIf(Token::Kind::kComma);
        if (Peek().kind != Token::Kind::kWord) break;
        const std::string option = Upper(Peek().word);
        auto it = std::find_if(std::begin(kMenuOptions), std::end(kMenuOptions),
                               [&](const auto& o) { return o.first == option; });
        if (it == std::end(kMenuOptions)) {
          // The word already belongs to the next item, so it is left unread. END doesn't get here,
          // since the lexer delivers it as a closing brace.
          if (option == "MENUITEM" || option == "POPUP") break;
          Error(Peek(), "unknown menu option " + Peek().word);
        }
        Take();
        // Options add up: GRAYED and CHECKED give 0x0001 | 0x0008 = 0x0009.
        item.type |= it->second;
      }
    }
    if (item.popup) {
      // Checked before going down, which also bounds the recursion. The outermost items have depth
      // 1, and items at kMaxMenuDepth can't be pop-ups.
      if (depth >= res::kMaxMenuDepth) Error(kw, "pop-ups nested too deeply");
      Expect(Token::Kind::kOpen, "\"{\"");
      item.children = MenuItems(extended, depth + 1);
      if (item.children.empty()) Error(kw, "a POPUP without items");
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The key comes before its options, but VIRTKEY decides how a key written as text is read. So the
// text is put aside, the options are collected and checked, and only then is the key worked out.
void Parser::Accelerators(const Token& keyword, const ResourceId& id) {
  SkipMemoryOptions();
  Expect(Token::Kind::kOpen, "\"{\"");
  std::vector<res::Accelerator> table;
  while (!TakeIf(Token::Kind::kClose)) {
    // A copy, because the errors about this entry are raised after its tokens have been consumed.
    Token event = Peek();
    std::optional<std::u16string> text;
    std::int64_t key = 0;
    if (event.kind == Token::Kind::kString) {
      text = Take().text;
    } else {
      key = Number(0, 0xFFFF, "key");
    }
    Expect(Token::Kind::kComma, "\",\"");
    res::Accelerator a;
    a.command = WORD(Number(-0x8000, 0xFFFF, "command"));
    bool virtKey = false, ascii = false;
    while (TakeIf(Token::Kind::kComma)) {
      Token o = Expect(Token::Kind::kWord, "an accelerator option");
      const std::string option = Upper(o.word);
      if (option == "VIRTKEY") {
        virtKey = true;
      } else if (option == "ASCII") {
        ascii = true;
      } else if (option == "NOINVERT") {
        a.flags |= res::kAccelNoInvert;
      } else if (option == "SHIFT") {
        a.flags |= res::kAccelShift;
      } else if (option == "CONTROL") {
        a.flags |= res::kAccelControl;
      } else if (option == "ALT") {
        a.flags |= res::kAccelAlt;
      } else {
        Error(o, "unknown accelerator option " + o.word);
      }
    }
    if (virtKey && ascii) Error(event, "an accelerator is VIRTKEY or ASCII, not both");
    // ALT is left out of the check and may go with either kind of key.
    if (!virtKey && (a.flags & (res::kAccelShift | res::kAccelControl)))
      Error(event, "SHIFT and CONTROL apply to VIRTKEY accelerators only");
    if (text) {
      const std::u16string& s = *text;
      if (s.size() == 2 && s[0] == u'^') {
        // "^A": the control character of a letter.
        char16_t c = s[1] >= u'a' && s[1] <= u'z' ? char16_t(s[1] - 32) : s[1];
        // The characters from "@" to "_" map to the codes 0 to 31: "^A" and "^a" give 1, "^["
        // gives 27.
        if (virtKey || c < u'@' || c > u'_') Error(event, "\"^\" takes a letter, in ASCII accelerators only");
        key = c - u'@';
      } else if (s.size() == 1) {
        // One UTF-16 unit. A character above U+FFFF has two and ends in the error below.
        key = s[0];
        if (virtKey) {
          // A virtual key written as its character: the upper-case letter or the digit.
          if (key >= u'a' && key <= u'z') key -= 32;
          if (!((key >= u'A' && key <= u'Z') || (key >= u'0' && key <= u'9')))
            Error(event, "a VIRTKEY written as a character is a letter or a digit");
        }
      } else {
        Error(event, "an accelerator's key is one character or \"^\" and a letter");
      }
    }
    if (virtKey) a.flags |= res::kAccelVirtKey;
    a.key = WORD(key);
    table.push_back(a);
  }
  auto bytes = res::EncodeAccelerators(table);
  if (!bytes) Error(keyword, "ACCELERATORS without entries");
  AddResource(keyword, {ResourceId::Number(kRtAccelerator), id, LANG_NEUTRAL, std::move(*bytes)});
}

}  // namespace tova::rc
