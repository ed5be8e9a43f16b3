// Names of machines as this machine reads them: the host table and the computer-name file of the
// machine root (any user who can write the root writes them), and RPC string bindings (names a
// client is given, or that the status manager builds from a share name).
//
// Input: u8 selector, then the bytes.
//   0: the bytes are the host table; names and addresses are resolved against it;
//   1: the bytes are the computer-name file; the computer name is read and resolved;
//   2: the bytes (UTF-16LE) are a string binding: parsed, composed back and parsed again, and made
//      into a binding handle that is turned back into its string.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tova/test/program_root.h"
#include "win/machine.h"
#include "win/net.h"
#include "win/rpc.h"
#include "win/system.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

void Resolve() {
  for (const char16_t* name : {u"server", u"\\\\SERVER", u"10.0.0.1", u".", u"localhost", u"", u"\\\\", u"x y"})
    (void)tova::net::ResolveHost(name);
  (void)tova::net::OwnMailslotPort();
  (void)tova::net::DomainHosts();
  WCHAR own[64];
  DWORD size = 64;
  if (GetComputerNameW(own, &size)) {
    if (size >= 64) __builtin_trap();  // the count leaves out the terminator
    (void)tova::net::ResolveHost(std::u16string_view(own, size));
  }
  DWORD small = 2;
  (void)GetComputerNameW(own, &small);
}

// A string the run time returned: freed, and null afterwards.
void Free(RPC_WSTR& s) {
  if (s && RpcStringFreeW(&s) != RPC_S_OK) __builtin_trap();
}

void Bindings(std::u16string text) {
  RPC_WSTR uuid = nullptr, protseq = nullptr, address = nullptr, endpoint = nullptr, options = nullptr;
  if (RpcStringBindingParseW(text.data(), &uuid, &protseq, &address, &endpoint, &options) == RPC_S_OK) {
    RPC_WSTR composed = nullptr;
    if (RpcStringBindingComposeW(uuid, protseq, address, endpoint, options, &composed) == RPC_S_OK) {
      // What was composed from the parts parses again.
      RPC_WSTR p[5] = {};
      if (RpcStringBindingParseW(composed, &p[0], &p[1], &p[2], &p[3], &p[4]) != RPC_S_OK) __builtin_trap();
      for (auto& s : p) Free(s);
      Free(composed);
    }
    if (protseq) (void)RpcNetworkIsProtseqValidW(protseq);
  }
  for (RPC_WSTR* s : {&uuid, &protseq, &address, &endpoint, &options}) Free(*s);
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingW(text.data(), &binding) == RPC_S_OK) {
    RPC_WSTR back = nullptr;
    if (RpcBindingToStringBindingW(binding, &back) == RPC_S_OK) Free(back);
    RpcBindingFree(&binding);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tova::test::UseFuzzRootOnce("netnames");
  if (size < 1 || size > 16384) return 0;
  const std::uint8_t selector = data[0];
  ++data;
  --size;
  switch (selector % 3) {
    case 0:
      WriteFile(tova::machine::Root() / "hosts", data, size);
      Resolve();
      fs::remove(tova::machine::Root() / "hosts");
      break;
    case 1:
      WriteFile(tova::machine::Root() / "computername", data, size);
      Resolve();
      fs::remove(tova::machine::Root() / "computername");
      break;
    default: {
      std::u16string text(size / 2, u'\0');
      std::memcpy(text.data(), data, text.size() * 2);
      Bindings(std::move(text));
      break;
    }
  }
  return 0;
}
