// tova: the command-line front end of the system for people and tests.
//   tova demo [--root DIR] [--out DIR] [--save-stream FILE] [--pbm] [--os nt4|w2k|xp]
//       set up a fresh machine with a VX-20 on a USB port whose far end is the printer emulator, show
//       what the driver derives for a few device modes, print a test page through the graphics driver,
//       the spooler and the spooler-side half, and write the page as the printer printed it (PNG, and
//       PBM with --pbm)
//   tova print-stream FILE [--out DIR] [--pbm]   read a saved job stream as the printer does, write each
//       page as it is finished
//   tova encode-page PAGE.pbm... OUT.prn [--dpi 600|300]   code 1-bit PBM pages into a job stream
//   tova devmode [--letter]     the driver's default 1460-byte device mode as hex
//   tova print-job FILE [--port lpt1|usb|network] [--out DIR] [--pbm] [--fault KIND@PAGE...]   a saved
//       job stream through the engine manager to the emulated printer (print_job.cpp)
//   tova spooler / tova print / tova queue   the spooler service with the emulated printer; a document
//       printed through it by another process; the service's queue shown and its jobs controlled
//       (spool_commands.cpp)
//   tova status / tova job      watch a printer's status blocks; send it job requests (sm_commands.cpp)
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "demo_page.h"
#include "devdata.h"
#include "devmode.h"
#include "emulator/jobreader.h"
#include "emulator/page_image.h"
#include "emulator/port_device.h"
#include "page_job.h"
#include "print_job.h"
#include "sm_commands.h"
#include "spool_commands.h"
#include "testbed.h"
#include "win/gdi_front.h"
#include "win/module.h"
#include "win/portmonitors.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_umpd.h"
#include "win/system.h"
#include "win/text.h"
#include "win/wingdi.h"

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
  std::printf(
      "  GDI is told: %lu x %lu pixels at %lu dpi logical, size %ld x %ld um, offset %ld,%ld, "
      "paper %ld x %ld, halftone pattern size %lu\n",
      (unsigned long)gi.ulHorzRes, (unsigned long)gi.ulVertRes, (unsigned long)gi.ulLogPixelsX,
      -(long)LONG(gi.ulHorzSize), -(long)LONG(gi.ulVertSize), (long)gi.ptlPhysOffset.x, (long)gi.ptlPhysOffset.y,
      (long)gi.szlPhysSize.cx, (long)gi.szlPhysSize.cy, (unsigned long)gi.ulHTPatternSize);
  std::printf(
      "  driver derived: document paper id %u (%u x %u dots printable), output paper id %u "
      "(page rows %u, width %u), scale %u %%, %u dpi, %d bands of %u rows, %u page(s) per sheet%s\n",
      p->documentRow.id, p->documentRow.printableWidth + 1u, p->documentRow.printableLength + 1u, p->outputRow.id,
      p->pageRows, p->outputPrintableWidthFeed, p->scale, p->resolution, bands, p->rowsPerBand, p->pagesPerSheet,
      p->landscape ? ", landscape" : "");
}

namespace em = tova::emulator;

constexpr char16_t kDemoPort[] = u"USB001";

// Writes a file, making its folder; false with the reason in `error`.
bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *error = path.string() + " is a folder, not a file";
    return false;
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  if (!out) {
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.flush();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// Makes the output folder; false with a message when it cannot be had.
bool MakeFolder(const std::filesystem::path& dir, const char* who) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "%s: cannot make the folder %s: %s\n", who, dir.c_str(),
                 ec ? ec.message().c_str() : "a file of that name is in the way");
    return false;
  }
  return true;
}

// Writes page-N.png (and page-N.pbm with `pbm`) into `dir`; false when it could not be written.
bool g_pbm = false;
bool WritePage(const em::PageImage& page, std::size_t number, const std::filesystem::path& dir, const char* who) {
  const auto file = dir / ("page-" + std::to_string(number) + ".png");
  if (!em::WritePng(page, file.string())) {
    std::fprintf(stderr, "%s: cannot write %s\n", who, file.c_str());
    return false;
  }
  std::printf("wrote %s (%u x %u dots, %zu black)\n", file.c_str(), page.width(), page.rows, page.BlackPixels());
  if (!g_pbm) return true;
  auto pbm = file;
  pbm.replace_extension(".pbm");
  if (!em::WritePbm(page, pbm.string())) {
    std::fprintf(stderr, "%s: cannot write %s\n", who, pbm.c_str());
    return false;
  }
  std::printf("wrote %s\n", pbm.c_str());
  return true;
}

bool WritePages(const std::vector<em::PageImage>& pages, const std::filesystem::path& dir, const char* who) {
  if (!MakeFolder(dir, who)) return false;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (!WritePage(pages[i], i + 1, dir, who)) return false;
  return true;
}

// Prints the test page on the demo printer through the GDI front with the default device mode as
// `edit` leaves it; the job's id, 0 when it failed. `size` receives the printable area in dots (as GDI
// is told it) and the resolution.
DWORD PrintTestPage(void (*edit)(DriverDevmode&), int size[3]) {
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  edit(dm);
  HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, &dm);
  if (!dc) {
    std::fprintf(stderr, "tova demo: enabling the driver failed (error %u)\n", GetLastError());
    return 0;
  }
  struct Delete {
    HDC dc;
    ~Delete() { DeleteDC(dc); }
  } del{dc};
  size[0] = GetDeviceCaps(dc, HORZRES);
  size[1] = GetDeviceCaps(dc, VERTRES);
  size[2] = GetDeviceCaps(dc, LOGPIXELSX);
  DOCINFOW doc{sizeof(DOCINFOW), u"Testseite", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &doc);
  if (job <= 0 || StartPage(dc) <= 0) {
    std::fprintf(stderr, "tova demo: the document did not start (error %u)\n", GetLastError());
    return 0;
  }
  std::string error;
  if (!tova::demo::DrawTestPage(dc, &error)) {
    std::fprintf(stderr, "tova demo: drawing the test page failed: %s\n", error.c_str());
    return 0;
  }
  if (EndPage(dc) <= 0 || EndDoc(dc) <= 0) {
    std::fprintf(stderr, "tova demo: the document did not end (error %u)\n", GetLastError());
    return 0;
  }
  return DWORD(job);
}

int Demo(const std::filesystem::path& root, const std::filesystem::path& outDir,
         const std::filesystem::path& saveStream, tova::system::Flavour flavour) {
  // The machine's Windows flavour chooses the driver: NT 4.0 prints through TOVM2N and the spooler-side
  // half TOVM2UMN, Windows 2000/XP through the user-mode driver TOVM2K in the demo's own process.
  tova::system::SetFlavour(flavour);
  const bool userMode = flavour != tova::system::Flavour::NT4;
  // The machine root is emptied: only a folder that is empty or that an earlier run marked as its own.
  std::string refusal;
  if (!tova::testbed::MakeMachineRoot(root, &refusal)) {
    std::fprintf(stderr, "tova demo: %s\n", refusal.c_str());
    return 1;
  }
  // The printer hangs on a USB port; what reaches the port's far end is read by the emulator.
  auto device = std::make_shared<em::StreamPortDevice>();
  // A reader per job: the printer reads each job from its start.
  auto reader = std::make_unique<em::JobReader>();
  device->SetSink([&reader](std::span<const std::uint8_t> bytes) { reader->Feed(bytes); });
  if (!tova::spooler::AddPortForMonitor(kDemoPort, tova::spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE)) {
    std::fprintf(stderr, "tova demo: adding the port failed (error %u)\n", GetLastError());
    return 1;
  }
  tova::spooler::ConnectUsbPort(kDemoPort, device);
  struct Disconnect {
    ~Disconnect() { tova::spooler::DisconnectPort(kDemoPort); }
  } disconnect;

  std::string error;
  if (!tova::testbed::InstallVx20({.portName = kDemoPort, .spoolerSideHalf = true}, &error)) {
    std::fprintf(stderr, "tova demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("machine root %s: printer \"VX-20\" on USB001 with driver \"Zerak VX-20\"\n", root.c_str());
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

  // The test page on a portrait and on a landscape sheet, a job each.
  const DemoMode printedModes[] = {
      {"A4 portrait, 600 dpi", [](DriverDevmode&) {}},
      {"A4 landscape, 600 dpi", [](DriverDevmode& d) { d.pub.dmOrientation = 2; }},
  };
  std::vector<std::array<int, 3>> sizes;
  std::vector<BYTE> firstStream;
  std::vector<em::PageImage> pages;
  bool readWell = true;
  for (const DemoMode& mode : printedModes) {
    if (userMode)
      std::printf(
          "printing a test page (%s): user-mode graphics driver TOVM2K with TOVM2RDN, spooler (RAW), USB001, "
          "VX-20\n",
          mode.name);
    else
      std::printf("printing a test page (%s): graphics driver TOVM2N, spooler, TOVM2UMN with TOVM2RDN, USB001, VX-20\n",
                  mode.name);
    std::array<int, 3> size{};
    const DWORD job = PrintTestPage(mode.edit, size.data());
    if (job == 0) return 1;
    sizes.push_back(size);
    DWORD printed = 0;
    if (!tova::spooler::PrintSpooledJob(job, &printed)) {
      std::fprintf(stderr, "tova demo: the spooler could not print the job (error %u)\n", GetLastError());
      return 1;
    }
    const std::vector<BYTE> stream = tova::spooler::SpooledJobById(printed).Bytes();
    if (userMode)
      std::printf("job stream %zu bytes, written by the driver\n", stream.size());
    else
      std::printf("intermediate stream %zu bytes, job stream %zu bytes\n",
                  tova::spooler::SpooledJobById(job).Bytes().size(), stream.size());
    if (firstStream.empty()) firstStream = stream;
    reader->Finish();
    std::printf("the printer read:\n%s", em::FormatReport(reader->report()).c_str());
    readWell = readWell && reader->report().ok();
    pages.insert(pages.end(), reader->pages().begin(), reader->pages().end());
    reader = std::make_unique<em::JobReader>();
  }
  if (!saveStream.empty()) {
    if (!WriteFile(saveStream, firstStream, &error)) {
      std::fprintf(stderr, "tova demo: %s\n", error.c_str());
      return 1;
    }
    std::printf("job stream of the first page saved as %s\n", saveStream.c_str());
  }
  if (!WritePages(pages, outDir, "tova demo")) return 1;
  if (!readWell || pages.size() != sizes.size()) return 1;
  // Each printed page against the page as drawn (the same calls drawn by the engine on a bitmap of the
  // page's size); a landscape sheet is turned back to the page GDI drew first.
  bool same = true;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto [width, rows, dpi] = sizes[i];
    const tova::demo::Bits drawn = tova::demo::DrawnPage(width, rows, dpi, &error);
    if (drawn.bits.empty()) {
      std::fprintf(stderr, "tova demo: the page as drawn could not be made: %s\n", error.c_str());
      return 1;
    }
    const em::PageImage& page = pages[i];
    tova::demo::Bits printedPage{int(page.width()), int(page.rows), page.line_bytes, page.bits};
    // On a landscape sheet the driver fills shapes after turning them, where its sampling points fall
    // half a pixel from the engine's the other way: the edges of filled shapes and wide lines may lie
    // two pixels apart. Text and images are compared exactly all the same.
    const bool landscape = width > rows;
    if (landscape) printedPage = tova::demo::SurfaceOfSheet(printedPage, width, rows);
    const std::string differences = tova::demo::ComparePages(printedPage, drawn, true, landscape ? 2 : 1);
    if (!differences.empty()) {
      std::fprintf(stderr, "tova demo: page %zu (%s): the printed page differs from the page as drawn:\n%s", i + 1,
                   printedModes[i].name, differences.c_str());
      same = false;
      continue;
    }
    std::printf("page %zu (%s): the printed page matches the page as drawn\n", i + 1, printedModes[i].name);
  }
  return same ? 0 : 1;
}

// Reads the stream in pieces as the printer does and writes each page as soon as it is finished, so
// that only one page is held at a time. A page whose setup the printer refused is reported and
// skipped; the later pages are still written. Reading ends where the printer stops reading (a stream
// that is not a job stream is refused at its first packet).
int PrintStream(const std::filesystem::path& file, const std::filesystem::path& outDir) {
  const char* who = "tova print-stream";
  std::string error;
  // A file that is not there is reported before the output folder is made.
  std::error_code ec;
  const auto type = std::filesystem::status(file, ec).type();
  if (type == std::filesystem::file_type::directory) {
    std::fprintf(stderr, "%s: %s is a folder, not a file\n", who, file.c_str());
    return 1;
  }
  if (type == std::filesystem::file_type::not_found) {
    std::fprintf(stderr, "%s: %s: no such file\n", who, file.c_str());
    return 1;
  }
  if (!MakeFolder(outDir, who)) return 1;
  em::JobReader reader({.keep_pages = false});
  bool written = true;
  reader.OnPage([&](const em::PageReport& page, const em::PageImage& image) {
    if (image.rows == 0) {
      std::printf("page %zu not printed: the printer cannot draw its setup (%u bytes x %u rows)\n", page.number,
                  unsigned(page.setup.line_bytes), page.setup.Rows());
      return;
    }
    if (written) written = WritePage(image, page.number, outDir, who);
  });
  const bool read = em::StreamFile(
      file.string(),
      [&](std::span<const std::uint8_t> piece) {
        reader.Feed(piece);
        return written && !reader.stopped();
      },
      &error);
  if (!read) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  reader.Finish();
  std::printf("%s", em::FormatReport(reader.report()).c_str());
  return written && reader.report().ok() ? 0 : 1;
}

// Reads, codes and writes one page at a time, so that memory does not grow with the number of pages.
// The stream goes to a file beside the output that replaces it only once the whole job is written; on
// any failure the output is left as it was.
int EncodePage(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output, unsigned dpi) {
  const char* who = "tova encode-page";
  std::string error;
  std::vector<std::uint8_t> chunk;
  if (!tova::demo::BeginPageJob(dpi, chunk, &error)) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(output, ec)) {
    std::fprintf(stderr, "%s: %s is a folder, not a file\n", who, output.c_str());
    return 1;
  }
  if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), ec);
  // A name of its own beside the output (made by mkstemp), so that no file of the user's is touched.
  std::string partial = (output.parent_path() / ("." + output.filename().string() + ".XXXXXX")).string();
  struct Out {
    std::FILE* f = nullptr;
    std::filesystem::path path;
    bool keep = false;
    ~Out() {
      if (f) std::fclose(f);
      std::error_code ec;
      if (!keep && !path.empty()) std::filesystem::remove(path, ec);
    }
  } out;
  const int fd = ::mkstemp(partial.data());
  if (fd >= 0) {
    out.path = partial;
    // mkstemp makes the file private; the output gets the mode a new file of the user's gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    out.f = ::fdopen(fd, "wb");
    if (!out.f) ::close(fd);
  }
  if (!out.f) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", who, output.c_str(), std::strerror(errno));
    return 1;
  }
  std::size_t written = 0, raw = 0;
  auto flush = [&] {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out.f) != chunk.size()) return false;
    written += chunk.size();
    chunk.clear();
    return true;
  };
  // A page larger than the printer takes is refused after its header; larger ones are not read whole.
  const std::size_t maxPixels = std::size_t(em::MaxLineBytes(600)) * 8 * em::MaxRows(600) * 4;
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    const auto page = em::ReadPbmFile(inputs[n].string(), maxPixels, &error);
    if (!page || !tova::demo::EncodeJobPage(*page, n + 1, dpi, chunk, &error)) {
      std::fprintf(stderr, "%s: %s\n", who, error.c_str());
      return 1;
    }
    raw += std::size_t(tova::jobstream::LineBytes(page->line_bytes * 8)) * page->rows;
    if (!flush()) break;
  }
  tova::demo::EndPageJob(chunk);
  const bool ok = flush() && std::fflush(out.f) == 0 && !std::ferror(out.f);
  const bool closed = std::fclose(out.f) == 0;
  out.f = nullptr;
  if (!ok || !closed) {
    std::fprintf(stderr, "%s: cannot write %s\n", who, output.c_str());
    return 1;
  }
  std::filesystem::rename(partial, output, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", who, output.c_str(), ec.message().c_str());
    return 1;
  }
  out.keep = true;
  std::printf("%s: %zu page(s), %zu bytes of band data coded into a job stream of %zu bytes\n", output.c_str(),
              inputs.size(), raw, written);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tova demo [--root DIR] [--out DIR] [--save-stream FILE] [--pbm] [--os nt4|w2k|xp]\n"
               "       tova print-stream FILE [--out DIR] [--pbm]\n"
               "       tova encode-page PAGE.pbm... OUT.prn [--dpi 600|300]\n"
               "       tova devmode [--letter]\n"
               "       tova print-job FILE [--port lpt1|usb|network] [--out DIR] [--pbm] [--fault KIND@PAGE]...\n"
               "       tova spooler [--root DIR] [--os nt4|w2k|xp] [--emulate lpt1|usb|network] [--out DIR] [--pbm]\n"
               "                    [--raw] [--keep | --fresh]\n"
               "       tova print [--root DIR] [--os nt4|w2k|xp] [--pages N] [--copies N] [--collate] [--numbered]\n"
               "                  [--emulate lpt1|usb|network] [--out DIR] [--seconds N]\n"
               "       tova queue [list | pause|resume|restart|cancel JOB] [--root DIR]\n"
               "       tova status [--root DIR] [--seconds N] [--demo]\n"
               "       tova job pause|resume|cancel|cleaning [--root DIR] [--job ID] [--printer NAME]\n");
  return 2;
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "spooler" || command == "print" || command == "queue")
    return tova::demo::SpoolCommand(command, std::vector<std::string>(argv + 2, argv + argc));
  if (command == "print-job") return tova::demo::PrintJobCommand(std::vector<std::string>(argv + 2, argv + argc));
  // The options each command takes; those with a value take the next word.
  const std::map<std::string, std::set<std::string>> takes = {
      {"demo", {"--root", "--out", "--save-stream", "--pbm", "--os"}},
      {"print-stream", {"--out", "--pbm"}},
      {"encode-page", {"--dpi"}},
      {"devmode", {"--letter"}},
  };
  if (command == "status" || command == "job") return tova::sm_commands::Run(command, argc - 2, argv + 2);
  const auto known = takes.find(command);
  if (known == takes.end()) {
    std::fprintf(stderr, "tova: no command \"%s\"\n", command.c_str());
    return Usage();
  }
  std::vector<std::string> words;
  std::filesystem::path root = "out/machine", outDir = "out", saveStream;
  unsigned dpi = 600;
  bool letter = false;
  tova::system::Flavour flavour = tova::system::Flavour::NT4;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      words.push_back(arg);
      continue;
    }
    if (!known->second.count(arg)) {
      std::fprintf(stderr, "tova %s: %s is not an option of %s\n", command.c_str(), arg.c_str(), command.c_str());
      return Usage();
    }
    if (arg == "--letter") {
      letter = true;
      continue;
    }
    if (arg == "--pbm") {
      g_pbm = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tova %s: %s needs a value\n", command.c_str(), arg.c_str());
      return Usage();
    }
    const std::string value = argv[++i];
    if (arg == "--root") root = value;
    if (arg == "--out") outDir = value;
    if (arg == "--save-stream") saveStream = value;
    if (arg == "--os") {
      const std::map<std::string, tova::system::Flavour> flavours = {
          {"nt4", tova::system::Flavour::NT4}, {"w2k", tova::system::Flavour::W2K}, {"xp", tova::system::Flavour::XP}};
      const auto f = flavours.find(value);
      if (f == flavours.end()) {
        std::fprintf(stderr, "tova %s: --os is nt4, w2k or xp, not %s\n", command.c_str(), value.c_str());
        return Usage();
      }
      flavour = f->second;
    }
    if (arg == "--dpi") {
      if (value != "600" && value != "300") {
        std::fprintf(stderr, "tova %s: --dpi is 600 or 300, not %s\n", command.c_str(), value.c_str());
        return Usage();
      }
      dpi = value == "600" ? 600 : 300;
    }
  }
  if (command == "devmode" && words.empty()) return Devmode(letter);
  if (command == "demo" && words.empty())
    return Demo(std::filesystem::absolute(root), outDir,
                saveStream.empty() ? saveStream : std::filesystem::absolute(saveStream), flavour);
  if (command == "print-stream" && words.size() == 1) return PrintStream(words[0], outDir);
  if (command == "encode-page" && words.size() >= 2) {
    const std::vector<std::filesystem::path> inputs(words.begin(), words.end() - 1);
    return EncodePage(inputs, words.back(), dpi);
  }
  std::fprintf(stderr, "tova %s: %s\n", command.c_str(),
               command == "print-stream"  ? "one job stream file, please"
               : command == "encode-page" ? "one or more PBM pages and the output file, please"
                                          : "no file names, please");
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tova: %s\n", e.what());
    return 1;
  }
}
