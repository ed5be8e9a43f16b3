// The machine's pending-renames file as a restart finds it: any bytes are read as the list, shown in
// the registry's multi-string form and carried out on a few files of a scratch machine root. No entry
// may name a file outside the machine root, and carrying the list out empties it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win/file.h"
#include "win/machine.h"

namespace {

namespace fs = std::filesystem;

bool InsideRoot(const std::u16string& windowsPath) {
  const fs::path mapped = tova::machine::MapPath(windowsPath).lexically_normal();
  const fs::path rel = mapped.lexically_relative(tova::machine::Root().lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

void Touch(const std::u16string& windowsPath) {
  const fs::path p = tova::machine::MapPath(windowsPath);
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    tova::machine::SetRoot(fs::temp_directory_path() / ("tova-fuzz-pending-" + std::to_string(getpid())));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(tova::machine::Root(), ec);
    });
    return true;
  }();
  (void)ready;
  if (size > 16384) return 0;
  std::error_code ec;
  fs::remove_all(tova::machine::Root(), ec);
  fs::create_directories(tova::machine::Root());
  Touch(u"C:\\fuzz\\a.txt");
  Touch(u"C:\\fuzz\\b.txt");
  Touch(u"C:\\fuzz\\dir\\c.txt");
  fs::create_directories(tova::machine::MapPath(u"C:\\fuzz\\empty"));
  std::ofstream(tova::machine::Root() / "pending-file-renames.txt", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));

  const auto list = tova::file::PendingRenames();
  std::size_t operations = 0;
  for (const auto& p : list) {
    // A name that maps outside the root would let the list touch the host's files.
    if (!InsideRoot(p.source) || (!p.target.empty() && !InsideRoot(p.target))) __builtin_trap();
    ++operations;
  }
  // The multi-string form: two strings per entry and the final terminator.
  const std::u16string multi = tova::file::PendingRenamesMultiSz();
  std::size_t nulls = 0;
  for (char16_t c : multi) nulls += c == u'\0';
  if (multi.empty() || multi.back() != u'\0' || nulls != 2 * operations + 1) __builtin_trap();
  if (tova::file::RunPendingRenames() > operations) __builtin_trap();
  if (!tova::file::PendingRenames().empty()) __builtin_trap();
  return 0;
}
