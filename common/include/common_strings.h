// String routines of the settings library: bounded UTF-16 copies and conversions between the
// system code page and UTF-16.
#pragma once

#include "win/base.h"

// `CopyStringW`: copies at most `characters` - 1 units of `in`, stops after the terminator and
// zero-fills the rest of the `characters` units of `out`. Nothing happens when `characters` is 0.
void CopyStringW(LPWSTR out, LPCWSTR in, int characters);
