// The resource compiler's reader on any script text: it parses, compiles and encodes the resources
// or refuses with RcError, never anything else. INCLUDE and FILE names are taken from a scratch folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lexer.h"
#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("tova-fuzz-rc-" + std::to_string(getpid()));
    std::filesystem::create_directories(f);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("tova-fuzz-rc-" + std::to_string(getpid())),
                                  ec);
    });
    return f;
  }();
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    tova::rc::Script script;
    tova::rc::ParseText(script, text, folder / "fuzz.rc");
    (void)tova::rc::Compile(script);
    (void)tova::rc::CompileContainer(script);
  } catch (const tova::rc::RcError&) {}
  return 0;
}
