// Bounded string copies and code-page conversions.
#include <algorithm>

#include "common_strings.h"

void CopyStringW(LPWSTR out, LPCWSTR in, int characters) {
  if (out == nullptr || characters <= 0) return;
  int i = 0;
  // A null source leaves i at 0, so the whole buffer is zeroed.
  if (in != nullptr)
    for (; i < characters - 1 && in[i] != 0; ++i) out[i] = in[i];
  // Here i is at most characters - 1, so at least one terminator is written.
  std::fill(out + i, out + characters, WCHAR(0));
}
