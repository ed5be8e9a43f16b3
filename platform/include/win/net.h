// The simulated machine on the network: its computer name and the host table that names the other
// machines, both files in the machine root, so tests and scripts can name machines without a name
// service.
//
//   <root>/computername   the computer name (first line); GetComputerNameW answers it unless the
//                         process set one (tova::system::SetComputerName)
//   <root>/hosts          one machine a line: "NAME ADDRESS [MAILSLOT-PORT]" (dotted IPv4; the UDP
//                         port its remote mailslot messages go to, default 1138); '#' starts a
//                         comment; names compare without case. This machine's own line (its computer
//                         name) gives the port it receives remote mailslot messages on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

namespace tova::net {

// The computer name stored in the machine root, if any.
std::optional<std::u16string> RootComputerName();
inline constexpr std::uint16_t kDefaultMailslotPort = 1138;

struct HostAddress {
  std::uint32_t address;  // IPv4, host byte order
  std::uint16_t mailslotPort;
};

// Writes the root's computer name file (tests and set-up).
bool SetRootComputerName(std::u16string_view name);
// Adds or replaces a host table entry of the machine root (tests and set-up).
bool SetHost(std::u16string_view name, std::string_view ipv4, std::uint16_t mailslotPort = kDefaultMailslotPort);

// An IPv4 address (host byte order) for a computer name: the host table first, then a dotted IPv4
// form, then this computer's own name, "localhost" or "." (127.0.0.1). Leading "\\" is ignored.
std::optional<std::uint32_t> ResolveComputer(std::u16string_view name);
// The same with the machine's mailslot port.
std::optional<HostAddress> ResolveHost(std::u16string_view name);
// The port this machine receives remote mailslot messages on.
std::uint16_t OwnMailslotPort();
// Every machine of the host table, and this one: the "domain" a "*" mailslot message goes to.
std::vector<HostAddress> DomainHosts();
// Dotted form of an IPv4 address in host byte order.
std::string FormatIpv4(std::uint32_t address);
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

}  // namespace tova::net
