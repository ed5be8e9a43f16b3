// Test support: renders the sheets of an intermediate stream the way the spooler-side half does (the
// resources kept per band, each list with the band's earlier rendering as a bitmap resource, the
// band renderer TOVM2RDN bound by name) and assembles each sheet's page bitmap from its rendered, null
// and already-rendered bands. The oracle for "what was drawn is what the renderer draws".
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qpstream_reader.h"

namespace tova::test {

struct PageImage {
  int width = 0;
  int rows = 0;
  std::size_t lineBytes = 0;
  std::vector<BYTE> bits;

  PageImage() = default;
  PageImage(int w, int r, std::size_t lb) : width(w), rows(r), lineBytes(lb), bits(lb * std::size_t(r), 0) {}
  bool Black(int x, int y) const {
    return (bits[std::size_t(y) * lineBytes + std::size_t(x >> 3)] >> (7 - (x & 7))) & 1;
  }
  void Set(int x, int y) { bits[std::size_t(y) * lineBytes + std::size_t(x >> 3)] |= BYTE(0x80 >> (x & 7)); }
  void Fill(int x1, int y1, int x2, int y2) {  // x2 and y2 exclusive
    for (int y = y1; y < y2; ++y)
      for (int x = x1; x < x2; ++x) Set(x, y);
  }
  // The first pixel where two pages differ, as text; empty when they are equal.
  std::string Difference(const PageImage& other) const {
    if (width != other.width || rows != other.rows || lineBytes != other.lineBytes) return "sizes differ";
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < width; ++x)
        if (Black(x, y) != other.Black(x, y))
          return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + (Black(x, y) ? "black" : "white");
    return {};
  }
};

// Renders every sheet of `doc` with the band renderer bound by name; problems (a band missing or
// placed twice, a renderer failure) go to the test's failures.
std::vector<PageImage> RenderSheets(const qpstream::DocumentView& doc);

}  // namespace tova::test
