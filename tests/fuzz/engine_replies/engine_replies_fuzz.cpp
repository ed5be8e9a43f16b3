// Device replies of any length and content, fed to the engine's identification, status decoding,
// remote-job query and status block, and to the reply and block parsers.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/status_block.h"
#include "engine_object.h"
#include "text.h"

using namespace tova::engine;

namespace {

struct Feed {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::size_t Take(std::uint8_t* out, std::size_t want) {
    std::size_t n = std::min(want, size - pos);
    if (n) std::memcpy(out, data + pos, n);
    pos += n;
    return n;
  }
};

BOOL Write(HANDLE, LPBYTE, DWORD size, LPDWORD written) {
  *written = size;
  return TRUE;
}
BOOL Read(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read) {
  *read = DWORD(static_cast<Feed*>(port)->Take(buffer, size));
  return TRUE;
}
BOOL StartDoc(HANDLE, LPWSTR, DWORD, DWORD, LPBYTE) { return TRUE; }
BOOL EndDoc(HANDLE) { return TRUE; }
BOOL Control(HANDLE port, DWORD, LPWSTR, LPWSTR, DWORD, LPWSTR out, DWORD outSize, LPDWORD returned) {
  auto* feed = static_cast<Feed*>(port);
  std::uint8_t n = 0;
  feed->Take(&n, 1);
  *returned = out ? DWORD(feed->Take(reinterpret_cast<std::uint8_t*>(out), std::min<DWORD>(n * 2, outSize))) : 0;
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ReadFlatStatusBlock({data, size});
  DecodeJobOwner({data, size});
  DecodeTrayTable({data, size});

  Feed feed{data + 1, size - 1};
  Engine e;
  e.portName = u"LPT1:";
  e.printerName = u"P1";
  e.profile = FindModelProfile(u"Zerak VX-20");
  e.portHandle = &feed;
  e.monitor.pfnWritePort = Write;
  e.monitor.pfnReadPort = Read;
  e.monitor.pfnStartDocPort = StartDoc;
  e.monitor.pfnEndDocPort = EndDoc;
  e.monitor.pfnGetPrinterDataFromPort = Control;
  e.portKind = (data[0] & 1) ? tova::port::PORTKIND_COMPLIANT : tova::port::PORTKIND_DIRECT;
  e.errorClass = (data[0] & 1) ? PST_NETWORK_ERROR : PST_COMM_ERROR;
  e.state = (data[0] & 2) ? JS_RESERVED : 0;
  e.lock.Enter();
  for (int round = 0; round < 4 && feed.pos < feed.size; ++round) {
    e.status &= ~PST_FATAL_MASK;  // keep talking whatever the replies said
    e.OpenPortForStatus();
    e.IdentifyDevice();
    e.RefreshStatus();
    e.ClosePortForStatus();
    auto flat = FlattenStatusBlock(e.block);
    if (!ReadFlatStatusBlock(flat)) __builtin_trap();
  }
  e.lock.Leave();
  return 0;
}
