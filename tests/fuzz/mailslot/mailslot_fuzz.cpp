// Any bytes as a received mailslot datagram: decoded, and delivered to this machine's slots, of which
// one ("TOV\fuzz") exists with a maximum message size of 360 bytes. A message that reaches the slot
// must be the datagram's message exactly and no longer than the slot takes; names are read as
// mailslot names as well.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "win/file.h"
#include "win/machine.h"
#include "win/mailslot.h"

namespace {

namespace fs = std::filesystem;

HANDLE g_slot = INVALID_HANDLE_VALUE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    tova::machine::SetRoot(fs::temp_directory_path() / ("tova-fuzz-mailslot-" + std::to_string(getpid())));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(tova::machine::Root(), ec);
    });
    g_slot = CreateMailslotW(u"\\\\.\\mailslot\\TOV\\fuzz", 360, 0, nullptr);
    return g_slot != INVALID_HANDLE_VALUE;
  }();
  if (!ready || size > 70000) return 0;
  const std::span<const std::uint8_t> in(data, size);

  std::u16string slot;
  std::span<const std::uint8_t> message;
  const bool decoded = tova::mailslot::DecodeDatagram(in, slot, message);
  if (decoded && (message.size() > tova::mailslot::kMaxMessage || slot.empty())) __builtin_trap();

  const bool delivered = tova::mailslot::DeliverDatagram(in, 0x0A000001u);
  if (delivered && !decoded) __builtin_trap();
  DWORD next = 0, count = 0;
  if (!GetMailslotInfo(g_slot, nullptr, &next, &count, nullptr)) __builtin_trap();
  if (count > 1) __builtin_trap();
  if (count == 1) {
    std::uint8_t buffer[400];
    DWORD read = 0;
    if (!ReadFile(g_slot, buffer, sizeof buffer, &read, nullptr)) __builtin_trap();
    if (read > 360 || read != message.size() || std::memcmp(buffer, message.data(), read) != 0) __builtin_trap();
    std::uint32_t from = 0;
    if (!tova::mailslot::LastSender(g_slot, from) || from != 0x0A000001u) __builtin_trap();
  }

  // The same bytes as a mailslot name.
  std::u16string name(reinterpret_cast<const char16_t*>(data), size / 2), target, part;
  if (tova::mailslot::ParseName(name, target, part) && (target.empty() || part.empty())) __builtin_trap();
  return 0;
}
