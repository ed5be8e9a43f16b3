// tova: the command-line front end of the system for people and tests.
//   tova demo [--root DIR]      set up a fresh machine, add a VX-20 and show what the driver derives
//   tova devmode [--letter]     the driver's default 1460-byte device mode as hex
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devdata.h"
#include "devmode.h"
#include "testbed.h"
#include "win/gdi_front.h"
#include "win/module.h"
#include "win/text.h"

namespace {

void PrintHex(const BYTE* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    std::printf("%04zx ", i);
    for (std::size_t k = i; k < i + 16 && k < n; ++k) std::printf(" %02x", p[k]);
    std::printf("\n");
  }
}

int Devmode(bool letter) {
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", letter ? FALSE : TRUE);
  PrintHex(reinterpret_cast<const BYTE*>(&dm), sizeof dm);
  return 0;
}

struct DemoMode {
  const char* name;
  void (*edit)(DriverDevmode&);
};

void ShowDevice(const DemoMode& mode, const tova::gdi::PrinterDevice& dc) {
  const GDIINFO& gi = dc.Caps();
  const auto* p = reinterpret_cast<const tova::driver::DEVDATA*>(dc.Pdev());
  const int bands = (p->pageRows + p->rowsPerBand - 1) / p->rowsPerBand;
  std::printf("%s\n", mode.name);
  std::printf("  GDI is told: %lu x %lu pixels at %lu dpi logical, size %ld x %ld um, offset %ld,%ld, "
              "paper %ld x %ld, halftone pattern size %lu\n",
              (unsigned long)gi.ulHorzRes, (unsigned long)gi.ulVertRes, (unsigned long)gi.ulLogPixelsX,
              -(long)LONG(gi.ulHorzSize), -(long)LONG(gi.ulVertSize), (long)gi.ptlPhysOffset.x,
              (long)gi.ptlPhysOffset.y, (long)gi.szlPhysSize.cx, (long)gi.szlPhysSize.cy,
              (unsigned long)gi.ulHTPatternSize);
  std::printf("  driver derived: document paper id %u (%u x %u dots printable), output paper id %u "
              "(page rows %u, width %u), scale %u %%, %u dpi, %d bands of %u rows, %u page(s) per sheet%s\n",
              p->documentRow.id, p->documentRow.printableWidth + 1u, p->documentRow.printableLength + 1u,
              p->outputRow.id, p->pageRows, p->outputPrintableWidthFeed, p->scale, p->resolution, bands,
              p->rowsPerBand, p->pagesPerSheet, p->landscape ? ", landscape" : "");
}

int Demo(const std::filesystem::path& root) {
  tova::testbed::UseMachineRoot(root);
  std::string error;
  if (!tova::testbed::InstallVx20({}, &error)) {
    std::fprintf(stderr, "tova demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("machine root %s: printer \"VX-20\" on LPT1: with driver \"Zerak VX-20\"\n", root.c_str());
  const DemoMode modes[] = {
      {"A4 portrait, 600 dpi", [](DriverDevmode&) {}},
      {"Letter landscape, 300 dpi",
       [](DriverDevmode& d) {
         d.pub.dmPaperSize = 1;
         d.pub.dmOrientation = 2;
         d.pub.dmPrintQuality = 300;
         d.pub.dmYResolution = 300;
       }},
      {"A3 document printed on A4", [](DriverDevmode& d) { d.pub.dmPaperSize = 8; }},
      {"A4, four pages per sheet", [](DriverDevmode& d) { d.priv.nupCode = 2; }},
  };
  for (const auto& mode : modes) {
    DriverDevmode dm{};
    SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
    mode.edit(dm);
    auto dc = tova::gdi::PrinterDevice::Open(u"VX-20", reinterpret_cast<const BYTE*>(&dm), sizeof dm);
    if (!dc) {
      std::fprintf(stderr, "tova demo: enabling the driver for \"%s\" failed (error %u)\n", mode.name, GetLastError());
      return 1;
    }
    ShowDevice(mode, *dc);
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: tova demo [--root DIR] | tova devmode [--letter]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "devmode") {
    bool letter = argc > 2 && std::strcmp(argv[2], "--letter") == 0;
    return Devmode(letter);
  }
  if (command == "demo") {
    std::filesystem::path root = "out/machine";
    for (int i = 2; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
    return Demo(std::filesystem::absolute(root));
  }
  return Usage();
}
