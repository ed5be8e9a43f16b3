// Fuzzes what the layer reads from files: containers (and the string blocks and version blocks inside
// them), version blocks on their own, and ELF section tables.
#include <cstddef>
#include <cstdint>
#include <span>

#include "win/resfmt.h"

namespace {

void Walk(std::span<const BYTE> version) {
  using tova::res::QueryVersionValue;
  for (auto path : {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\CompanyName",
                    u"\\StringFileInfo\\040904B0\\FileVersion", u"\\a\\b\\c\\d\\e\\f\\g\\h\\i"}) {
    if (auto v = QueryVersionValue(version, path)) {
      // The value must lie inside the block.
      if (v->offset > version.size()) __builtin_trap();
    }
  }
  tova::res::CheckVersionBlock(version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const BYTE> bytes(data, size);
  if (auto entries = tova::res::ParseContainer(bytes)) {
    for (const auto& e : *entries) {
      std::span<const BYTE> body(e.data, e.size);
      if (e.type == tova::ResourceId::Number(6)) {
        for (unsigned i = 0; i < 16; ++i) tova::res::FindBlockString(body, i);
      } else if (e.type == tova::ResourceId::Number(16)) {
        Walk(body);
      }
    }
  }
  Walk(bytes);
  if (auto section = tova::res::FindElfSection(bytes, tova::res::kElfSectionName)) {
    tova::res::ParseContainer(*section);
  }
  return 0;
}
