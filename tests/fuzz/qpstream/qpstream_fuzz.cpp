// Any bytes as an intermediate stream: frame reading, data-frame decoding, the document view and
// the renderer form of every object must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qpstream_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  tova::qpstream::DocumentView doc = tova::qpstream::ReadDocument(bytes);
  std::size_t total = 0;
  for (const auto& sheet : doc.sheets)
    for (const auto& band : sheet.bands) {
      if (band.type != tova::qpstream::QP_DATA) continue;
      auto object = tova::qpstream::ToRendererObject(band.data);
      for (const FRAMEtag& f : object.Gather())
        for (std::size_t i = 0; i < f.length; ++i) total += static_cast<const std::uint8_t*>(f.data)[i];
    }
  (void)tova::qpstream::Describe(doc.frames);
  return int(total & 0);
}
