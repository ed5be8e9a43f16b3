// tova spooler: the spooler service of a machine root with the emulated VX-20 at the far end of its
// printer's port, in one process.
//   tova spooler [--root DIR] [--os nt4|w2k|xp] [--emulate lpt1|usb|network] [--out DIR] [--pbm] [--raw]
//                [--fresh] [--computer NAME] [--host NAME=ADDRESS]... [--share SHARE [--allow ADDRESSES] [--push]]
//       takes up the machine root as an earlier run left it, with its jobs (--keep says so and is the
//       default), or sets up a new or empty folder; only --fresh empties a machine root first. The
//       machine is for its Windows flavour (--os, else the one the root was made for, else
//       TOVA_WINDOWS, else nt4): the VX-20 with the NT 4.0 spooler-side half,
//       or on 2000/XP the user-mode driver TOVM2K whose jobs are RAW job streams, and, when its library
//       is built and --raw is not given, the language monitor "TOVM2 Monitor" (TOVM2LMN on NT 4.0,
//       TOVM2LMK on 2000/XP), on the chosen port (default usb); the printed pages go to DIR as page-N.png
//       (default out/print); as a print server on a network (named by --computer, with a host table of
//       --host) the printer is shared as SHARE, the status manager starts the RPC server program TOVM2RS
//       (from this program's folder), which takes job requests from ADDRESSES; --push: status changes
//       pushed to every machine of the host table (see tova status). Each page that comes out is
//       reported to the spooler as a page printed of the job printing now (SetJobW level 1), before
//       its "page N delivered" line; a job cut short by a stop or a kill is held with those pages
//       counted, and `tova queue resume` prints it on from the page after them
// tova print: a document drawn by this process through the GDI front and the flavour's driver (TOVM2N
// on NT 4.0, TOVM2K on 2000/XP), submitted to the spooler service of the root, its status blocks shown
// until its pages have come out.
//   tova print [--root DIR] [--os nt4|w2k|xp] [--pages N] [--copies N] [--collate] [--numbered]
//              [--emulate PORT] [--out DIR] [--seconds N]
//       when no service runs for the root, starts `tova spooler` for it (with --os, --emulate and --out)
//       and stops it when the pages are out; a running service's root gives the flavour when --os is not
//       given; --numbered marks page k with k black squares in its top margin. A service that stops
//       answering is waited for (a restarted one takes up its jobs); the job has left the queue only
//       when the service says so. The pages are counted from the page files new in the output folder
//       (a restarted service numbers its pages on from those already there).
// tova queue: the jobs of the service's printer with their states (held ones with the reason), and job
// control.
//   tova queue [list | pause|resume|restart|cancel JOB] [--root DIR]
//       resume releases a paused or held job (one cut short goes on with the page after those that
//       came out); restart prints a job again from its first page (one printing now once its print
//       ends); cancel removes it
#include "spool_commands.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "demo_page.h"
#include "devmode.h"
#include "emulated_printer.h"
#include "sm_commands.h"
#include "stream_pages.h"
#include "testbed.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_service.h"
#include "win/system.h"
#include "win/text.h"
#include "win/wingdi.h"

extern char** environ;

namespace tova::demo {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char16_t kPrinter[] = u"VX-20";

using system::Flavour;

// The Windows flavours a machine root is made for, by the word --os takes.
constexpr std::pair<const char*, Flavour> kFlavours[] = {
    {"nt4", Flavour::NT4}, {"w2k", Flavour::W2K}, {"xp", Flavour::XP}};

std::optional<Flavour> FlavourFromWord(std::string_view word) {
  for (const auto& [w, f] : kFlavours)
    if (word == w) return f;
  return std::nullopt;
}

const char* WordOf(Flavour flavour) {
  for (const auto& [w, f] : kFlavours)
    if (f == flavour) return w;
  return "nt4";
}

// The file in a machine root that names the flavour the service set the root up for, so that a client
// joining the service (or a service keeping the root) prints for the same machine.
constexpr char kFlavourFile[] = ".tova-windows";

std::optional<Flavour> RecordedFlavour(const fs::path& root) {
  std::ifstream in(root / kFlavourFile);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return FlavourFromWord(word);
}

bool UserMode(Flavour flavour) { return flavour == Flavour::W2K || flavour == Flavour::XP; }

struct Options {
  fs::path root = "out/machine";
  fs::path outDir = "out/print";
  PortChoice port = PortChoice::Usb;
  std::string portWord = "usb";
  std::optional<Flavour> flavour;  // --os
  bool pbm = false, raw = false, keep = false, fresh = false, collate = false, numbered = false;
  unsigned pages = 3, copies = 1;
  unsigned seconds = 120;
  sm_commands::NetOptions net;  // the service's network side
};

int Usage() {
  std::fprintf(stderr,
               "usage: tova spooler [--root DIR] [--os nt4|w2k|xp] [--emulate lpt1|usb|network] [--out DIR] [--pbm]\n"
               "                    [--raw] [--keep | --fresh] [--computer NAME] [--host NAME=ADDRESS]...\n"
               "                    [--share SHARE [--allow ADDRESSES] [--push]]\n"
               "       tova print [--root DIR] [--os nt4|w2k|xp] [--pages N] [--copies N] [--collate] [--numbered]\n"
               "                  [--emulate lpt1|usb|network] [--out DIR] [--seconds N]\n"
               "       tova queue [list | pause|resume|restart|cancel JOB] [--root DIR]\n");
  return 2;
}

bool Parse(const std::string& command, const std::vector<std::string>& args, Options* o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool service = command == "spooler";
    if (service && (arg == "--pbm" || arg == "--raw" || arg == "--fresh")) {
      (arg == "--pbm" ? o->pbm : arg == "--raw" ? o->raw : o->fresh) = true;
      continue;
    }
    if (service && arg == "--keep") {  // keeping the root is what a start does
      o->keep = true;
      continue;
    }

    if (service) {
      const int taken = sm_commands::TakeNetOption(arg, i + 1 < args.size() ? args[i + 1].c_str() : nullptr, &o->net);
      if (taken < 0) return false;
      if (taken > 0) {
        i += std::size_t(taken - 1);
        continue;
      }
    }
    if (!service && (arg == "--collate" || arg == "--numbered")) {
      (arg == "--collate" ? o->collate : o->numbered) = true;
      continue;
    }
    const bool known = arg == "--root" || arg == "--os" || arg == "--emulate" || arg == "--out" ||
                       (!service && (arg == "--pages" || arg == "--copies" || arg == "--seconds"));
    if (!known || i + 1 >= args.size()) {
      std::fprintf(stderr, "tova %s: %s %s\n", command.c_str(), arg.c_str(),
                   known ? "needs a value" : "is not an option here");
      return false;
    }
    const std::string& value = args[++i];
    if (arg == "--root") {
      o->root = value;
    } else if (arg == "--out") {
      o->outDir = value;
    } else if (arg == "--os") {
      o->flavour = FlavourFromWord(value);
      if (!o->flavour) {
        std::fprintf(stderr, "tova %s: --os is nt4, w2k or xp, not %s\n", command.c_str(), value.c_str());
        return false;
      }
    } else if (arg == "--emulate") {
      const auto port = PortFromName(value);
      if (!port) {
        std::fprintf(stderr, "tova %s: --emulate is lpt1, usb or network, not %s\n", command.c_str(), value.c_str());
        return false;
      }
      o->port = *port;
      o->portWord = value;
    } else {
      const unsigned long n = std::strtoul(value.c_str(), nullptr, 10);
      if (n == 0 || n > (arg == "--seconds" ? 86400ul : 999ul)) {
        std::fprintf(stderr, "tova %s: %s takes a number from 1, not %s\n", command.c_str(), arg.c_str(),
                     value.c_str());
        return false;
      }
      (arg == "--pages" ? o->pages : arg == "--copies" ? o->copies : o->seconds) = unsigned(n);
    }
  }
  o->root = fs::absolute(o->root);
  o->outDir = fs::absolute(o->outDir);
  return true;
}

// The language monitor's library for the flavour: TOVM2LMN on NT 4.0, TOVM2LMK on 2000/XP.
const char* MonitorLibrary(Flavour flavour) { return UserMode(flavour) ? "TOVM2LMK" : "TOVM2LMN"; }

bool LanguageMonitorBuilt(Flavour flavour) {
  std::error_code ec;
  return fs::exists(testbed::BuildBinFolder() / (std::string(MonitorLibrary(flavour)) + ".so"), ec);
}

// Adds the emulated printer's port and connects it. A USB or network port stays registered when an
// earlier run of the service was killed, so one of that name is taken away first; it is the port
// this command adds, the printer keeps naming it.
bool ConnectPrinter(EmulatedPrinter& printer, const EmulatedPrinterOptions& eo, std::string* error) {
  if (eo.port != PortChoice::Lpt1) spooler::DeletePortForMonitor(PortNameOf(eo.port));
  return printer.Connect(eo, error);
}

// The highest N of the folder's page-N.png and page-N.pbm files (0: none).
std::size_t LastPageIn(const fs::path& dir) {
  std::size_t last = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (!name.starts_with("page-") || (ext != ".png" && ext != ".pbm")) continue;
    const std::string digits = e.path().stem().string().substr(5);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    last = std::max<std::size_t>(last, std::stoul(digits));
  }
  return last;
}

bool NamesLanguageMonitor(HANDLE printer) {
  std::vector<std::uint64_t> buffer(512);
  DWORD needed = 0;
  if (!GetPrinterDriverW(printer, nullptr, 3, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8),
                         &needed))
    return false;
  const auto* info = reinterpret_cast<const DRIVER_INFO_3W*>(buffer.data());
  return info->pMonitorName && info->pMonitorName[0];
}

// Tells the service that one more page of the printer's job printing now came out, as a printer that
// counts its pages reports them (the device delivered it; no page of a job: nothing).
class PageReporter {
 public:
  ~PageReporter() {
    if (printer_) ClosePrinter(printer_);
  }
  void PageCameOut() {
    std::lock_guard g(lock_);
    std::u16string name = kPrinter;
    if (!printer_ && !OpenPrinterW(name.data(), &printer_, nullptr)) return;
    DWORD needed = 0, returned = 0;
    std::vector<std::uint64_t> buffer(2048);
    if (!EnumJobsW(printer_, 0, 0xFFFFFFFF, 1, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8),
                   &needed, &returned))
      return;
    const auto* jobs = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i) {
      if (!(jobs[i].Status & JOB_STATUS_PRINTING)) continue;
      JOB_INFO_1W info = jobs[i];
      ++info.PagesPrinted;
      if (!SetJobW(printer_, info.JobId, 1, reinterpret_cast<LPBYTE>(&info), 0))
        std::fprintf(stderr, "tova spooler: the page printed of job %u cannot be kept (error %u)\n", info.JobId,
                     GetLastError());
      return;
    }
  }

 private:
  std::mutex lock_;
  HANDLE printer_ = nullptr;
};

bool MovePrinterTo(HANDLE printer, const std::u16string& port) {
  std::vector<std::uint64_t> buffer(64);
  DWORD needed = 0;
  if (!GetPrinterW(printer, 5, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8), &needed)) {
    buffer.resize(needed / 8 + 1);
    if (!GetPrinterW(printer, 5, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8), &needed))
      return false;
  }
  auto info = *reinterpret_cast<PRINTER_INFO_5W*>(buffer.data());
  if (info.pPortName && EqualNoCase(info.pPortName, port)) return true;
  std::u16string name = port;
  info.pPortName = name.data();
  return SetPrinterW(printer, 5, reinterpret_cast<LPBYTE>(&info), 0);
}

int Spooler(const Options& o) {
  const char* who = "tova spooler";
  std::string error;
  if (o.keep && o.fresh) {
    std::fprintf(stderr, "%s: --keep and --fresh exclude each other\n", who);
    return 2;
  }
  // A folder that holds something other than a machine root is never taken as one.
  if (!testbed::MayEmptyMachineRoot(o.root, &error)) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  // The flavour is chosen before the root is set up: it decides the driver installed and the
  // versions the spooler's driver look-ups take.
  const std::optional<Flavour> kept = o.fresh ? std::nullopt : RecordedFlavour(o.root);
  if (o.flavour && kept && *o.flavour != *kept) {
    std::fprintf(stderr,
                 "%s: %s was set up for %s, not %s; --fresh sets it up afresh for %s (its queued jobs are lost)\n", who,
                 o.root.c_str(), WordOf(*kept), WordOf(*o.flavour), WordOf(*o.flavour));
    return 1;
  }
  const Flavour flavour = o.flavour ? *o.flavour : kept ? *kept : system::CurrentFlavour();
  system::SetFlavour(flavour);
  if (o.fresh && !testbed::MayEmptyMachineRoot(o.root, &error)) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  testbed::UseMachineRoot(o.root, o.fresh);
  if (sm_commands::RegistryDamaged(who)) return 1;
  std::ofstream(o.root / kFlavourFile) << WordOf(flavour) << "\n";
  sm_commands::NameMachine(o.net);
  if (!o.net.share.empty()) sm_commands::PrepareServer(o.net, kPrinter);
  // A kept printer prints as it was set up: through its driver's language monitor or raw.
  std::u16string name = kPrinter;
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE existing = nullptr;
  if (!OpenPrinterW(name.data(), &existing, &admin)) existing = nullptr;
  struct Close {
    HANDLE h;
    ~Close() {
      if (h) ClosePrinter(h);
    }
  } close{existing};
  const bool monitor = existing ? NamesLanguageMonitor(existing) : !o.raw && LanguageMonitorBuilt(flavour);
  EmulatedPrinter printer;
  EmulatedPrinterOptions eo{.port = o.port, .protocol = monitor, .outDir = o.outDir, .pbm = o.pbm};
  // Pages are numbered on from those an earlier run left in the folder, never written over them.
  eo.firstPage = LastPageIn(o.outDir) + 1;
  PageReporter reporter;
  eo.onPage = [&reporter](const std::string& line) {
    reporter.PageCameOut();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (!ConnectPrinter(printer, eo, &error)) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  // The port this run added goes with it, so the next run on the root adds it afresh.
  struct RemovePort {
    EmulatedPrinter& printer;
    PortChoice port;
    ~RemovePort() {
      printer.Disconnect();
      if (port != PortChoice::Lpt1) spooler::DeletePortForMonitor(PortNameOf(port));
    }
  } removePort{printer, o.port};
  if (existing) {
    // A kept printer goes on the port of this run (the root may have been set up for another).
    if (!MovePrinterTo(existing, printer.portName())) {
      std::fprintf(stderr, "%s: the printer cannot be moved to %s (error %u)\n", who,
                   ToUtf8(printer.portName()).c_str(), GetLastError());
      return 1;
    }
  } else if (!testbed::InstallVx20({.portName = printer.portName(),
                                    .spoolerSideHalf = true,
                                    .languageMonitor = monitor,
                                    .shareName = o.net.share},
                                   &error)) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  const std::string path =
      std::string(UserMode(flavour) ? "Windows 2000/XP, TOVM2K's RAW jobs" : "Windows NT 4.0, jobs through TOVM2UMN") +
      (monitor ? std::string(", through the language monitor TOVM2 Monitor (") + MonitorLibrary(flavour) +
                     ") and the engine"
               : ", job stream read raw (no language monitor)");
  std::printf("machine root %s: printer \"VX-20\" on %s, %s; pages go to %s\n", o.root.c_str(),
              ToUtf8(printer.portName()).c_str(), path.c_str(), o.outDir.c_str());
  if (!o.net.share.empty()) sm_commands::ShowShare(o.net);
  std::fflush(stdout);
  spooler::ServiceOptions service;
  service.pages = JobStreamPages;
  return spooler::RunService(service);
}

// Whether a service answers on the root's socket (asked without making the root this process's,
// since a service being started empties it).
bool ServiceAnswers(const fs::path& root) {
  const std::string path = (root / "spooler.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

// A job's state in words, with why it is held when the spooler says.
std::string JobState(const JOB_INFO_1W& j) {
  std::string state = j.Status & JOB_STATUS_DELETING   ? "cancelling"
                      : j.Status & JOB_STATUS_PRINTING ? "printing"
                      : j.Status & JOB_STATUS_SPOOLING ? "being submitted"
                      : j.Status & JOB_STATUS_ERROR    ? "held"
                      : j.Status & JOB_STATUS_PAUSED   ? "paused"
                                                       : "queued";
  if (j.pStatus && j.pStatus[0]) state += " (" + ToUtf8(j.pStatus) + ")";
  return state;
}

// The page files in the folder now.
std::set<std::string> PageFiles(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".png" && e.path().filename().string().starts_with("page-"))
      names.insert(e.path().filename().string());
  return names;
}

// Pages that came out since `before` was taken: the page files the folder holds now and did not then.
std::size_t NewPages(const fs::path& dir, const std::set<std::string>& before) {
  std::size_t n = 0;
  for (const auto& name : PageFiles(dir)) n += !before.count(name);
  return n;
}

// Where the mark of page k (k black squares) lies: in the top margin, above what the test page draws.
constexpr int kMarkTop = 8, kMarkSize = 24, kMarkStep = 48, kMarkLeft = 48;

// Draws the document: the demo's test page on every page (marked with its number when asked).
DWORD DrawDocument(const Options& o, std::string* error) {
  const unsigned pages = o.pages;
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, kPrinter, TRUE);
  dm.pub.dmCopies = SHORT(o.copies);
  dm.pub.dmCollate = o.collate ? 1 : 0;
  HDC dc = CreateDCW(nullptr, kPrinter, nullptr, &dm);
  if (!dc) {
    *error = "enabling the driver failed (error " + std::to_string(GetLastError()) + ")";
    return 0;
  }
  struct Delete {
    HDC dc;
    ~Delete() { DeleteDC(dc); }
  } del{dc};
  DOCINFOW doc{sizeof(DOCINFOW), u"tova print", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &doc);
  if (job <= 0) {
    *error = "the document did not start (error " + std::to_string(GetLastError()) + ")";
    return 0;
  }
  for (unsigned i = 0; i < pages; ++i) {
    if (StartPage(dc) <= 0) {
      *error = "page " + std::to_string(i + 1) + " did not start (error " + std::to_string(GetLastError()) + ")";
      return 0;
    }
    if (!DrawTestPage(dc, error)) return 0;
    if (o.numbered) {
      SelectObject(dc, GetStockObject(BLACK_BRUSH));
      for (unsigned k = 0; k <= i; ++k) {
        const int left = kMarkLeft + int(k) * kMarkStep;
        if (!Rectangle(dc, left, kMarkTop, left + kMarkSize, kMarkTop + kMarkSize)) {
          *error = "the page mark could not be drawn (error " + std::to_string(GetLastError()) + ")";
          return 0;
        }
      }
    }
    if (EndPage(dc) <= 0) {
      *error = "page " + std::to_string(i + 1) + " did not end (error " + std::to_string(GetLastError()) + ")";
      return 0;
    }
  }
  if (EndDoc(dc) <= 0) {
    *error = "the document did not end (error " + std::to_string(GetLastError()) + ")";
    return 0;
  }
  return DWORD(job);
}

// Starts `tova spooler` for the root; its process id, or 0.
pid_t StartSpooler(const Options& o, Flavour flavour) {
  std::vector<std::string> args = {"/proc/self/exe", "spooler",   "--root",   o.root.string(), "--os",
                                   WordOf(flavour),  "--emulate", o.portWord, "--out",         o.outDir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return 0;
    if (ServiceAnswers(o.root)) return pid;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

int Print(const Options& o) {
  const char* who = "tova print";
  pid_t started = 0;
  Flavour flavour = o.flavour ? *o.flavour : system::CurrentFlavour();
  if (ServiceAnswers(o.root)) {
    // The document is drawn for the machine the service set up.
    const auto served = RecordedFlavour(o.root);
    if (served && o.flavour && *served != *o.flavour) {
      std::fprintf(stderr, "%s: the spooler of %s serves a %s machine, not %s\n", who, o.root.c_str(), WordOf(*served),
                   WordOf(*o.flavour));
      return 1;
    }
    if (served) flavour = *served;
  } else {
    std::printf("no spooler serves %s: starting `tova spooler --root %s --os %s --emulate %s --out %s`\n",
                o.root.c_str(), o.root.c_str(), WordOf(flavour), o.portWord.c_str(), o.outDir.c_str());
    std::fflush(stdout);
    started = StartSpooler(o, flavour);
    if (!started) {
      std::fprintf(stderr, "%s: the spooler did not start\n", who);
      return 1;
    }
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{started};
  system::SetFlavour(flavour);
  testbed::UseMachineRoot(o.root, false);
  if (sm_commands::RegistryDamaged(who)) return 1;
  spooler::SetServiceUse(spooler::ServiceUse::Service);
  const std::set<std::string> before = PageFiles(o.outDir);
  std::string error;
  const DWORD job = DrawDocument(o, &error);
  const unsigned expected = o.pages * o.copies;
  if (!job) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  std::printf("job %u: %u page(s) x %u cop%s%s drawn through %s and submitted to the spooler\n", job, o.pages, o.copies,
              o.copies == 1 ? "y" : "ies", o.collate ? " collated" : "",
              UserMode(flavour) ? "TOVM2K (a RAW job)" : "TOVM2N");
  std::fflush(stdout);
  sm_commands::StatusWatch watch;
  HANDLE h = nullptr;
  std::u16string name = kPrinter;
  OpenPrinterW(name.data(), &h, nullptr);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  // Once the job has left the queue its last pages follow within moments, or never (cancelled).
  constexpr auto kAfterQueue = 15s;
  DWORD lastStatus = ~0u;
  bool left = false, lost = false;
  std::size_t pages = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (!watch.attached()) watch.Attach(kPrinter, PortNameOf(o.port));
    watch.Pump();
    std::vector<std::uint64_t> buffer(512);
    DWORD needed = 0;
    const bool found =
        h && GetJobW(h, job, 1, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8), &needed);
    const DWORD error = found ? ERROR_SUCCESS : GetLastError();
    if (!found && h && error != ERROR_INVALID_PARAMETER) {
      // No answer is not an answer: the job is still the service's, which may come back (a restarted
      // service takes up its jobs).
      if (!lost) {
        std::printf("spooler: lost contact with the spooler of %s (error %u); waiting for it to come back\n",
                    o.root.c_str(), error);
        std::fflush(stdout);
        lost = true;
      }
    } else if (!left) {
      if (lost) {
        std::printf("spooler: the spooler of %s answers again\n", o.root.c_str());
        lost = false;
        lastStatus = ~0u;
      }
      if (found) {
        const auto* info = reinterpret_cast<JOB_INFO_1W*>(buffer.data());
        if (info->Status != lastStatus) {
          std::printf("spooler: job %u %s\n", job, JobState(*info).c_str());
          if ((info->Status & JOB_STATUS_PAUSED) && !(info->Status & JOB_STATUS_PRINTING))
            std::printf("spooler: `tova queue resume %u --root %s` prints it\n", job, o.root.c_str());
          std::fflush(stdout);
          lastStatus = info->Status;
        }
      } else {
        std::printf("spooler: job %u has left the queue\n", job);
        std::fflush(stdout);
        left = true;
        end = std::min(end, std::chrono::steady_clock::now() + kAfterQueue);
      }
    }
    pages = NewPages(o.outDir, before);
    if (left && pages >= expected) break;
    std::this_thread::sleep_for(50ms);
  }
  if (h) ClosePrinter(h);
  std::printf("%zu of %u page(s) came out as PNG in %s\n", pages, expected, o.outDir.c_str());
  if (!left) std::printf("job %u is still in the spooler's queue (tova queue --root %s)\n", job, o.root.c_str());
  return pages >= expected && left ? 0 : 1;
}

// tova queue [list | pause|resume|restart|cancel JOB] [--root DIR]
int Queue(const std::vector<std::string>& args) {
  const char* who = "tova queue";
  fs::path root = "out/machine";
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      root = args[++i];
    } else if (args[i].starts_with("--")) {
      std::fprintf(stderr, "%s: %s %s\n", who, args[i].c_str(),
                   args[i] == "--root" ? "needs a value" : "is not an option here");
      return Usage();
    } else {
      words.push_back(args[i]);
    }
  }
  constexpr std::pair<const char*, DWORD> kCommands[] = {{"pause", JOB_CONTROL_PAUSE},
                                                         {"resume", JOB_CONTROL_RESUME},
                                                         {"restart", JOB_CONTROL_RESTART},
                                                         {"cancel", JOB_CONTROL_CANCEL}};
  const std::string action = words.empty() ? "list" : words[0];
  DWORD command = 0;
  for (const auto& [w, c] : kCommands)
    if (action == w) command = c;
  DWORD id = 0;
  if (command != 0) {
    const unsigned long n = words.size() == 2 ? std::strtoul(words[1].c_str(), nullptr, 10) : 0;
    if (n == 0 || n > 0xFFFFFFFFul || words[1].find_first_not_of("0123456789") != std::string::npos) {
      std::fprintf(stderr, "%s: %s takes one job number\n", who, action.c_str());
      return 2;
    }
    id = DWORD(n);
  } else if (action != "list" || words.size() > 1) {
    std::fprintf(stderr, "%s: list, pause, resume, restart or cancel, not %s\n", who, action.c_str());
    return 2;
  }
  root = fs::absolute(root);
  if (!ServiceAnswers(root)) {
    std::fprintf(stderr, "%s: no spooler serves %s; its jobs stay there until `tova spooler --root %s` takes them up\n",
                 who, root.c_str(), root.c_str());
    return 1;
  }
  if (const auto flavour = RecordedFlavour(root)) system::SetFlavour(*flavour);
  machine::SetRoot(root);
  spooler::SetServiceUse(spooler::ServiceUse::Service);
  HANDLE h = nullptr;
  std::u16string name = kPrinter;
  if (!OpenPrinterW(name.data(), &h, nullptr)) {
    std::fprintf(stderr, "%s: the printer \"VX-20\" of %s cannot be opened (error %u)\n", who, root.c_str(),
                 GetLastError());
    return 1;
  }
  struct Close {
    HANDLE h;
    ~Close() { ClosePrinter(h); }
  } close{h};
  if (command != 0) {
    if (!SetJobW(h, id, 0, nullptr, command)) {
      const DWORD error = GetLastError();
      std::fprintf(stderr, "%s: job %u: %s\n", who, id,
                   error == ERROR_INVALID_PARAMETER ? "no such job in the queue"
                   : error == ERROR_ACCESS_DENIED   ? "the job is another user's"
                                                    : ("refused (error " + std::to_string(error) + ")").c_str());
      return 1;
    }
    std::printf("job %u %s\n", id,
                command == JOB_CONTROL_PAUSE    ? "paused"
                : command == JOB_CONTROL_RESUME ? "resumed"
                : command == JOB_CONTROL_CANCEL ? "cancelled"
                                                : "restarted from its first page");
    return 0;
  }
  DWORD needed = 0, returned = 0;
  EnumJobsW(h, 0, 0xFFFFFFFF, 1, nullptr, 0, &needed, &returned);
  std::vector<std::uint64_t> buffer(needed / 8 + 1);
  if (!EnumJobsW(h, 0, 0xFFFFFFFF, 1, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8), &needed,
                 &returned)) {
    std::fprintf(stderr, "%s: the queue cannot be read (error %u)\n", who, GetLastError());
    return 1;
  }
  const auto* jobs = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
  std::printf("%u job(s) in the queue of \"VX-20\" (%s)\n", returned, root.c_str());
  for (DWORD i = 0; i < returned; ++i) {
    const JOB_INFO_1W& j = jobs[i];
    std::printf("job %u  %s  \"%s\" of %s, %u page(s)%s\n", j.JobId, JobState(j).c_str(),
                j.pDocument ? ToUtf8(j.pDocument).c_str() : "", j.pUserName ? ToUtf8(j.pUserName).c_str() : "",
                j.TotalPages, j.PagesPrinted ? (", " + std::to_string(j.PagesPrinted) + " printed").c_str() : "");
  }
  return 0;
}

}  // namespace

int SpoolCommand(const std::string& command, const std::vector<std::string>& args) {
  if (command == "queue") return Queue(args);
  Options o;
  if (!Parse(command, args, &o)) return Usage();
  return command == "spooler" ? Spooler(o) : Print(o);
}

}  // namespace tova::demo
