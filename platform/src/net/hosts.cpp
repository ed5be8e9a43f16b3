// The machine root's computer name and host table.
#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tova/platform/system_names.h"
#include "win/machine.h"
#include "win/net.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::net {
namespace {

namespace fs = std::filesystem;

// Stores the computer name and the host table as text files under the machine root and resolves
// names from them. Table lookups read the file again for each call, so edits take effect without a
// restart, while the computer name is also handed to the system area during static initialization.
// Resolution tries the table first, then a literal IPv4 address, then names for this machine.
// Addresses are held as text in the table and as host-order integers once parsed.
fs::path HostsFile() { return machine::Root() / "hosts"; }
fs::path NameFile() { return machine::Root() / "computername"; }

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct Entry {
  std::string name, address;
  std::uint16_t port = kDefaultMailslotPort;
};

std::vector<Entry> ReadHosts() {
  std::vector<Entry> out;
  std::ifstream in(HostsFile());
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    Entry e;
    unsigned port = 0;
    if (!(words >> e.name >> e.address)) continue;
    if (words >> port && port > 0 && port < 65536) e.port = std::uint16_t(port);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Uses the first line alone; a missing file or a blank line means that no name is set.
std::optional<std::u16string> RootComputerName() {
  std::ifstream in(NameFile());
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  line = Trim(line);
  if (line.empty()) return std::nullopt;
  return ToUtf16(line);
}

namespace {
// GetComputerNameW reads the name file through the system area, registered while the layer loads.
const bool g_namesStored = (system::SetStoredComputerName(RootComputerName), true);
}  // namespace

bool SetRootComputerName(std::u16string_view name) {
  std::error_code ec;
  fs::create_directories(machine::Root(), ec);
  std::ofstream out(NameFile(), std::ios::trunc);
  out << ToUtf8(name) << "\n";
  return bool(out);
}

bool SetHost(std::u16string_view name, std::string_view ipv4, std::uint16_t mailslotPort) {
  const std::string key = ToUtf8(name);
  auto hosts = ReadHosts();
  // Removes earlier entries of that name in whatever case, so the new one is the single match. The
  // file is rewritten from parsed entries, so comments in it are not kept.
  std::erase_if(hosts, [&](const Entry& e) { return EqualNoCase(ToUtf16(e.name), name); });
  hosts.push_back({key, std::string(ipv4), mailslotPort});
  std::error_code ec;
  fs::create_directories(machine::Root(), ec);
  // Written beside the real file and renamed over it, so a reader sees the old table or the new
  // one, not a partial one. The inner block closes the stream before the rename.
  const fs::path tmp = HostsFile().string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& e : hosts) out << e.name << ' ' << e.address << ' ' << e.port << '\n';
    if (!out) return false;
  }
  fs::rename(tmp, HostsFile(), ec);
  return !ec;
}

std::string FormatIpv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

namespace {

// Returns an empty string on failure; callers test for that before they compare.
std::u16string OwnName() {
  WCHAR own[MAX_COMPUTERNAME_LENGTH + 2];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 2;
  if (!GetComputerNameW(own, &size)) return u"";
  return std::u16string(own, size);
}

}  // namespace

std::optional<HostAddress> ResolveHost(std::u16string_view name) {
  while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  const auto hosts = ReadHosts();
  for (const auto& e : hosts)
    if (EqualNoCase(ToUtf16(e.name), name)) {
      auto ip = ParseIpv4(e.address);
      // A matching entry with an unreadable address ends the search; later entries and the other
      // rules are not tried.
      if (!ip) return std::nullopt;
      return HostAddress{*ip, e.port};
    }
  if (auto ip = ParseIpv4(ToUtf8(name))) return HostAddress{*ip, kDefaultMailslotPort};
  const std::u16string own = OwnName();
  if (name == u"." || EqualNoCase(name, u"localhost") || (!own.empty() && EqualNoCase(name, own))) {
    // Reached by "." or "localhost" when the table has no such entry: the address is loopback, but
    // the port still comes from this machine's own line if there is one.
    for (const auto& e : hosts)
      if (!own.empty() && EqualNoCase(ToUtf16(e.name), own)) return HostAddress{0x7F000001u, e.port};
    return HostAddress{0x7F000001u, kDefaultMailslotPort};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ResolveComputer(std::u16string_view name) {
  if (auto h = ResolveHost(name)) return h->address;
  return std::nullopt;
}

std::uint16_t OwnMailslotPort() {
  const std::u16string own = OwnName();
  for (const auto& e : ReadHosts())
    if (!own.empty() && EqualNoCase(ToUtf16(e.name), own)) return e.port;
  return kDefaultMailslotPort;
}

std::vector<HostAddress> DomainHosts() {
  std::vector<HostAddress> out;
  const std::u16string own = OwnName();
  bool self = false;
  for (const auto& e : ReadHosts()) {
    auto ip = ParseIpv4(e.address);
    if (!ip) continue;
    // Tested before the duplicate check, so this machine counts as listed even when another name
    // already supplied the same address and port. An own entry with a bad address has been skipped
    // and doesn't count.
    self = self || (!own.empty() && EqualNoCase(ToUtf16(e.name), own));
    HostAddress h{*ip, e.port};
    // Compares address and port together: two names for one endpoint give one result, while one
    // address with two ports gives two.
    if (std::none_of(out.begin(), out.end(),
                     [&](const HostAddress& o) { return o.address == h.address && o.mailslotPort == h.mailslotPort; }))
      out.push_back(h);
  }
  // This machine belongs to the result even when the table doesn't name it, so the list is not
  // empty.
  if (!self) out.push_back({0x7F000001u, kDefaultMailslotPort});
  return out;
}

}  // namespace tova::net
