// String routines of the settings library: bounded UTF-16 copies and conversions between the
// system code page and UTF-16.
#pragma once

#include "win/base.h"

// `CopyStringW`: copies at most `characters` - 1 units of `in`, stops after the terminator and
// zero-fills the rest of the `characters` units of `out`. Nothing happens when `characters` is 0.
void CopyStringW(LPWSTR out, LPCWSTR in, int characters);

// `CopyStr2Unicode`: converts system-code-page text into at most `characters` UTF-16 units with the
// last position always a terminator; `characters` 0 or less means the text's length + 1. Returns
// the units converted (without the terminator).
int CopyStr2Unicode(LPWSTR out, LPCSTR in, int characters);
// `CopyUnicode2Str`: the reverse into at most `bytes` bytes ('?' for what the page cannot hold);
// `bytes` 0 or less means the text's length + 1. Returns the bytes converted.
int CopyUnicode2Str(LPSTR out, LPCWSTR in, int bytes);
