// Bounded string copies and code-page conversions.
#include <algorithm>

#include "common_strings.h"
#include "win/codepage.h"
#include "win/text.h"

// Zero-fills everything after the text, so the result is terminated and no old units remain. A
// null input clears the output.
void CopyStringW(LPWSTR out, LPCWSTR in, int characters) {
  if (out == nullptr || characters <= 0) return;
  int i = 0;
  if (in != nullptr)
    for (; i < characters - 1 && in[i] != 0; ++i) out[i] = in[i];
  std::fill(out + i, out + characters, WCHAR(0));
}

// A count of zero or less means that the output has room for the whole text and its terminator.
// With "abc" and a count of 3, two characters are converted and the third place is the terminator.
int CopyStr2Unicode(LPWSTR out, LPCSTR in, int characters) {
  if (out == nullptr || in == nullptr) return 0;
  const int length = lstrlenA(in);
  if (characters <= 0) characters = length + 1;
  const int n = std::min(length, characters - 1);
  const int converted = n > 0 ? MultiByteToWideChar(CP_ACP, 0, in, n, out, characters - 1) : 0;
  out[converted] = 0;
  out[characters - 1] = 0;
  return converted;
}

int CopyUnicode2Str(LPSTR out, LPCWSTR in, int bytes) {
  if (out == nullptr || in == nullptr) return 0;
  const int length = lstrlenW(in);
  if (bytes <= 0) bytes = length + 1;
  const int n = std::min(length, bytes - 1);  // one byte per unit in code page 1252
  const int converted = n > 0 ? WideCharToMultiByte(CP_ACP, 0, in, n, out, bytes - 1, nullptr, nullptr) : 0;
  // A failed conversion returns 0, which leaves an empty string here.
  out[converted] = 0;
  out[bytes - 1] = 0;
  return converted;
}
