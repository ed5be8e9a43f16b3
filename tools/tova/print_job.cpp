// tova print-job: a saved job stream sent through the engine manager to the emulated VX-20.
//   tova print-job FILE [--port lpt1|usb|network] [--out DIR] [--pbm] [--root DIR]
//                       [--fault KIND@PAGE[,clear=SECONDS][,source=S][,count=N]]...
// Prints one line for each change of the engine's status block and one for each delivered page, and
// writes the pages as page-N.png (and page-N.pbm with --pbm) into DIR. KIND is one of paper-out, jam,
// cover-open, toner-empty, waste-toner-full, power-save, offline, failed-writes, short-writes,
// failed-reads, short-reads, counter-jump; it strikes when page PAGE is picked (a jam: fed) and clears by itself
// after SECONDS (default 30).
#include "print_job.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "emulator/page_image.h"
#include "engine_job.h"
#include "testbed.h"

namespace tova::demo {

namespace {

namespace em = tova::emulator;

// Returns 2, the exit code for a command line that cannot be used, so that callers can return the
// call itself. Failures after parsing give 1.
int PrintJobUsage() {
  std::fprintf(stderr,
               "usage: tova print-job FILE [--port lpt1|usb|network] [--out DIR] [--pbm] [--root DIR]\n"
               "                           [--fault KIND@PAGE[,clear=SECONDS][,source=S][,count=N]]...\n");
  return 2;
}

// Takes plain decimal digits only, no sign or space. Nine digits at most keep the value below
// 2^32, so std::stoul cannot overflow and throw. A number above `max` is refused, but `*value` has
// been overwritten by then.
bool Number(const std::string& text, unsigned long max, unsigned long* value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoul(text);
  return *value <= max;
}

// KIND@PAGE[,clear=SECONDS][,source=S][,count=N]
bool ParseFault(const std::string& text, em::PageFault* fault, std::string* why) {
  const auto at = text.find('@');
  if (at == std::string::npos) {
    *why = "a fault is KIND@PAGE";
    return false;
  }
  const auto kind = em::FaultFromName(text.substr(0, at));
  if (!kind) {
    *why = "no fault \"" + text.substr(0, at) + "\"";
    return false;
  }
  *fault = em::PageFault{.kind = *kind, .clearAfter = 30000};
  // Splits what follows the '@' at commas: "jam@3,clear=5" gives "3" and "clear=5". Empty pieces
  // are kept, so parts[0] exists even for "jam@", and a trailing comma leaves an empty setting
  // that is refused below.
  std::vector<std::string> parts;
  std::size_t from = at + 1;
  for (;;) {
    const auto comma = text.find(',', from);
    parts.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  unsigned long value = 0;
  // The limit of 65535 is what makes the cast to 16 bits below lossless.
  if (!Number(parts[0], 65535, &value) || value == 0) {
    *why = "the page of a fault is a number from 1";
    return false;
  }
  fault->page = static_cast<std::uint16_t>(value);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    // Without a '=' the whole piece becomes the name and the number stays empty, which Number
    // refuses.
    const std::string name = parts[i].substr(0, eq), number = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
    // Name and number are tested together, so a known name with a bad number falls through to the
    // same message as an unknown one. The limit of 86400 seconds is 86,400,000 ms, which fits 32
    // bits. A setting given twice keeps its last value.
    if (name == "clear" && Number(number, 86400, &value)) {
      fault->clearAfter = static_cast<std::uint32_t>(value * 1000);
    } else if (name == "source" && Number(number, 7, &value)) {
      fault->source = unsigned(value);
    } else if (name == "count" && Number(number, 1000, &value)) {
      fault->count = unsigned(value);
    } else {
      *why = "\"" + parts[i] + "\" is not clear=SECONDS, source=0..7 or count=N";
      return false;
    }
  }
  return true;
}

}  // namespace

// Works in three stages: read the words, check the root, the file and the output folder, then
// print. Nothing is created or sent until the whole command line has been accepted.
int PrintJobCommand(const std::vector<std::string>& args) {
  const char* who = "tova print-job";
  std::vector<std::string> files;
  EngineJobOptions options;
  options.root = "out/machine";
  options.outDir = "out";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      files.push_back(arg);
      continue;
    }
    // Handled ahead of the other options because it takes no value.
    if (arg == "--pbm") {
      options.pbm = true;
      continue;
    }
    // Unknown options are refused before a value is looked for, so a mistyped last word is
    // reported as unknown and not as lacking a value.
    if (arg != "--port" && arg != "--out" && arg != "--root" && arg != "--fault") {
      std::fprintf(stderr, "%s: %s is not an option of print-job\n", who, arg.c_str());
      return PrintJobUsage();
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%s: %s needs a value\n", who, arg.c_str());
      return PrintJobUsage();
    }
    // The next word is taken as the value whatever it looks like, even if it begins with "--".
    const std::string& value = args[++i];
    if (arg == "--port") {
      const auto port = PortFromName(value);
      if (!port) {
        std::fprintf(stderr, "%s: --port is lpt1, usb or network, not %s\n", who, value.c_str());
        return PrintJobUsage();
      }
      options.port = *port;
    } else if (arg == "--out") {
      options.outDir = value;
    } else if (arg == "--root") {
      options.root = value;
    } else {
      // Only --fault is left at this point. It may be repeated, and the faults are kept in the
      // order given.
      em::PageFault fault;
      std::string why;
      if (!ParseFault(value, &fault, &why)) {
        std::fprintf(stderr, "%s: %s\n", who, why.c_str());
        return PrintJobUsage();
      }
      options.faults.push_back(fault);
    }
  }
  // Counted after the loop, so the file may stand before, between or after the options.
  if (files.size() != 1) {
    std::fprintf(stderr, "%s: one job stream file, please\n", who);
    return PrintJobUsage();
  }
  std::string error;
  options.root = std::filesystem::absolute(options.root);
  if (!testbed::MayEmptyMachineRoot(options.root, &error)) {
    std::fprintf(stderr, "%s: %s\n", who, error.c_str());
    return 1;
  }
  // The stream is read twice, in pieces (to count its pages, then to print them): a saved file.
  std::error_code ec;
  // The overload with an error code reports a missing file through the type instead of throwing.
  // Links are followed, so a link to a regular file passes, while a pipe does not, since it could
  // not be read a second time.
  const auto type = std::filesystem::status(files[0], ec).type();
  if (type != std::filesystem::file_type::regular) {
    const char* why = type == std::filesystem::file_type::not_found ? ": no such file"
                      : type == std::filesystem::file_type::directory
                          ? " is a folder, not a file"
                          : " is not a saved job stream file (it is read twice)";
    std::fprintf(stderr, "%s: %s%s\n", who, files[0].c_str(), why);
    return 1;
  }
  // The error code is not looked at; the test below decides. It accepts a folder that already
  // existed and catches a plain file of that name.
  std::filesystem::create_directories(options.outDir, ec);
  if (!std::filesystem::is_directory(options.outDir)) {
    std::fprintf(stderr, "%s: cannot make the folder %s\n", who, options.outDir.c_str());
    return 1;
  }
  std::printf("printing %s through the engine on the %s port\n", files[0].c_str(),
              std::string(PortName(options.port)).c_str());
  for (const auto& f : options.faults)
    std::printf("fault: %s at page %u, clears after %u s\n", std::string(em::FaultName(f.kind)).c_str(),
                unsigned(f.page), unsigned(f.clearAfter / 1000));
  // Flushed after each line so that progress shows while the job runs, even when the output goes
  // to a pipe or file.
  options.onStatus = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  // Pages use the same printer as status changes, so both appear in one list in the order they are
  // reported.
  options.onPage = options.onStatus;
  const std::string file = files[0];
  // The engine job gets a function that streams the file by name, not an open stream, so it can be
  // called once for each reading. The captured `file` outlives the call.
  const EngineJobResult r = PrintThroughEngine([&file](const std::function<bool(std::span<const std::uint8_t>)>& take,
                                                       std::string* why) { return em::StreamFile(file, take, why); },
                                               options);
  // The count and time are printed for a failed job too, followed by the reason. The time is the
  // printer's virtual clock: 12500 ms shows as 12.5 s.
  std::printf("%zu page(s) delivered in %.1f s of printer time%s%s\n", r.pages.size(), double(r.virtualMs) / 1000.0,
              r.ok ? "" : ": ", r.error.c_str());
  return r.ok ? 0 : 1;
}

}  // namespace tova::demo
