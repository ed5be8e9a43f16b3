// Names that resource scripts use without an include file of their own: window, dialog and control
// styles and extended styles, menu types and states, virtual keys, the standard dialog ids, and the
// window class names of the controls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "win/base.h"

namespace tova::rc {

// The value of a built-in constant (names are compared as written, as C does), or nullopt.
std::optional<std::int64_t> BuiltinConstant(std::string_view name);
// The class name a built-in class macro stands for (WC_LISTVIEW gives "SysListView32"), or nullopt.
std::optional<std::u16string_view> BuiltinClassName(std::string_view name);
// The ordinal of a predefined control class (BUTTON 0x80, EDIT, STATIC, LISTBOX, SCROLLBAR,
// COMBOBOX 0x85), compared without regard to case, or nullopt.
std::optional<WORD> PredefinedClassOrdinal(std::u16string_view name);

}  // namespace tova::rc
