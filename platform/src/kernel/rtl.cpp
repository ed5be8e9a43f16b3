// Pool, counted strings, registry queries and port I/O of the kernel area.
#include <algorithm>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <vector>

#include "kernel/kernel_p.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/simport.h"
#include "win/text.h"

using namespace tova::kernel;

// --- Pool ---

namespace {

// Provides pool memory, counted strings, registry access and simulated port I/O to kernel code.
// Each pool block carries this header in front of the caller's memory, and freeing steps back over
// it. String functions count lengths in bytes and share one append helper that never writes past
// the maximum length. Registry calls turn a kernel path into a Win32 root and subkey, then map the
// Win32 error to a status. Port reads and writes find the mapped port that decodes the address and
// charge the bus time of the access.
struct alignas(16) PoolHeader {
  SIZE_T bytes;
  ULONG tag;
  ULONG magic;
};
constexpr ULONG kPoolMagic = 0x6C6F6F50;  // "Pool"

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
  // Asked before anything is allocated or counted, so an injected failure leaves nothing to undo.
  if (tova::fault::AllocationShouldFail()) return nullptr;
  void* memory = ::operator new(sizeof(PoolHeader) + bytes, std::nothrow);
  if (!memory) return nullptr;
  auto* header = static_cast<PoolHeader*>(memory);
  header->bytes = bytes;
  header->tag = tag;
  header->magic = kPoolMagic;
  tova::fault::NoteBlockAllocated();
  ++Live().poolBlocks;
  // The caller gets the address just past the header, so only ExFreePool and ExFreePoolWithTag can
  // release it.
  return header + 1;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, 0x656E6F4E); }

void ExFreePool(PVOID block) {
  if (!block) return;
  auto* header = static_cast<PoolHeader*>(block) - 1;
  header->magic = 0;
  tova::fault::NoteBlockFreed();
  --Live().poolBlocks;
  ::operator delete(header);
}

void ExFreePoolWithTag(PVOID block, ULONG) { ExFreePool(block); }

// --- Counted strings ---

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  // The text is not copied, so the source must outlive the string.
  destination->Buffer = const_cast<PWSTR>(source);
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  // The cap keeps both lengths inside a USHORT: 0x7FFE units plus the terminator are 0xFFFE bytes,
  // while one unit more would wrap to 0.
  std::size_t n = tova::BoundedLength(source, 0x7FFE);
  destination->Length = USHORT(n * sizeof(WCHAR));
  destination->MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
}

static NTSTATUS AppendUnits(PUNICODE_STRING destination, const WCHAR* units, std::size_t count) {
  std::size_t bytes = count * sizeof(WCHAR);
  // Added up as size_t so the sum cannot wrap. The append is all or nothing: on failure the
  // destination is unchanged.
  if (std::size_t(destination->Length) + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(reinterpret_cast<BYTE*>(destination->Buffer) + destination->Length, units, bytes);
  destination->Length = USHORT(destination->Length + bytes);
  // The terminator is a courtesy when there is room and is not part of Length. With a maximum of 8
  // bytes and 4 used, appending 2 units fills the buffer and leaves no terminator.
  if (std::size_t(destination->Length) + sizeof(WCHAR) <= destination->MaximumLength)
    destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  if (!source) return STATUS_SUCCESS;
  return AppendUnits(destination, source, tova::BoundedLength(source, 0x7FFE));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  return AppendUnits(destination, source->Buffer, source->Length / sizeof(WCHAR));
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!source || !source->Buffer) {
    destination->Length = 0;
    return;
  }
  // Unlike the append functions, a copy that does not fit is cut short without an error.
  USHORT bytes = std::min(source->Length, destination->MaximumLength);
  std::memcpy(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  if (std::size_t(bytes) + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  // Base 2 needs the most digits, 32 for a 32-bit value.
  WCHAR digits[33];
  int n = 0;
  // Runs at least once, so 0 gives "0". Digits come out lowest first: 26 in base 16 yields A, then
  // 1, and the reversal makes "1A".
  do {
    ULONG d = value % base;
    digits[n++] = WCHAR(d < 10 ? u'0' + d : u'A' + d - 10);
    value /= base;
  } while (value);
  std::reverse(digits, digits + n);
  // Emptied first so the append replaces the old text. If the digits do not fit, the string stays
  // empty.
  string->Length = 0;
  return AppendUnits(string, digits, std::size_t(n));
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  std::u16string x = FromUnicodeString(a);
  std::u16string y = FromUnicodeString(b);
  return caseInsensitive ? tova::EqualNoCase(x, y) : x == y;
}

// --- Registry ---

namespace {

// The Win32 root and subkey a kernel registry path names; false for a path outside the registry.
bool SplitPath(ULONG relativeTo, PCWSTR path, HKEY& root, std::u16string& subKey) {
  std::u16string p = path ? std::u16string(path, tova::BoundedLength(path, 0x7FFE)) : std::u16string();
  // The default root; only the user paths below replace it.
  root = HKEY_LOCAL_MACHINE;
  std::u16string_view prefix;
  // The optional flag is masked off, as it does not select a root.
  switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE: {
      constexpr std::u16string_view machine = u"\\Registry\\Machine\\";
      constexpr std::u16string_view user = u"\\Registry\\User\\";
      // The prefix ends in a backslash, so the bare root without a subkey is rejected.
      if (p.size() >= machine.size() && tova::EqualNoCase(std::u16string_view(p).substr(0, machine.size()), machine)) {
        subKey = p.substr(machine.size());
        return true;
      }
      if (p.size() >= user.size() && tova::EqualNoCase(std::u16string_view(p).substr(0, user.size()), user)) {
        root = HKEY_USERS;
        subKey = p.substr(user.size());
        return true;
      }
      return false;
    }
    case RTL_REGISTRY_SERVICES: prefix = u"System\\CurrentControlSet\\Services"; break;
    case RTL_REGISTRY_CONTROL: prefix = u"System\\CurrentControlSet\\Control"; break;
    case RTL_REGISTRY_WINDOWS_NT: prefix = u"Software\\Microsoft\\Windows NT\\CurrentVersion"; break;
    case RTL_REGISTRY_DEVICEMAP: prefix = u"HARDWARE\\DEVICEMAP"; break;
    case RTL_REGISTRY_USER: root = HKEY_CURRENT_USER; break;
    default: return false;
  }
  subKey = std::u16string(prefix);
  // A leading backslash is dropped before joining: under the services root, both "Parport" and
  // "\Parport" give "System\CurrentControlSet\Services\Parport". For the user root there is no
  // prefix and the path stands alone.
  if (!p.empty()) {
    if (!subKey.empty()) subKey += u'\\';
    subKey += p[0] == u'\\' ? p.substr(1) : p;
  }
  return true;
}

NTSTATUS FromWin32(LONG error) {
  switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_MORE_DATA: return STATUS_BUFFER_TOO_SMALL;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// Stores one value into a direct row. False when the value cannot be stored there.
bool StoreDirect(const RTL_QUERY_REGISTRY_TABLE& row, ULONG type, const BYTE* data, ULONG length, NTSTATUS& status) {
  if (type == REG_DWORD) {
    // Exactly four bytes are copied to the caller's ULONG, so a value of another length is
    // refused.
    if (length != sizeof(ULONG)) return false;
    std::memcpy(row.EntryContext, data, sizeof(ULONG));
    return true;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    auto* s = static_cast<PUNICODE_STRING>(row.EntryContext);
    // Stored strings may or may not carry terminators, so trailing ones are dropped: "LPT" saved
    // in 8 bytes is 4 units, then 3.
    std::size_t units = length / sizeof(WCHAR);
    const auto* text = reinterpret_cast<const WCHAR*>(data);
    while (units && text[units - 1] == 0) --units;
    // Same cap as in RtlInitUnicodeString, so the byte lengths below fit a USHORT.
    if (units > 0x7FFE) return false;
    // Without a buffer, one is taken from the pool and the caller must free it. A buffer already
    // there is reused, and must hold the text plus its terminator.
    if (!s->Buffer) {
      auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (units + 1) * sizeof(WCHAR), 0x20206B52));
      if (!buffer) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        // True with a failed status: the value was of the right kind, so the caller reports the
        // error instead of trying the default.
        return true;
      }
      s->Buffer = buffer;
      s->MaximumLength = USHORT((units + 1) * sizeof(WCHAR));
    }
    if ((units + 1) * sizeof(WCHAR) > s->MaximumLength) {
      status = STATUS_BUFFER_TOO_SMALL;
      return true;
    }
    std::memcpy(s->Buffer, text, units * sizeof(WCHAR));
    s->Buffer[units] = 0;
    s->Length = USHORT(units * sizeof(WCHAR));
    return true;
  }
  return false;
}

// A direct row whose default is a DWORD takes DWORD values only (anything else counts as missing,
// so a value of the wrong type can never be written over the caller's ULONG).
bool TypeFits(const RTL_QUERY_REGISTRY_TABLE& row, ULONG type) {
  if (row.DefaultType == REG_DWORD) return type == REG_DWORD;
  if (row.DefaultType == REG_SZ || row.DefaultType == REG_EXPAND_SZ) return type == REG_SZ || type == REG_EXPAND_SZ;
  return true;
}

NTSTATUS ApplyDefault(const RTL_QUERY_REGISTRY_TABLE& row, PVOID context) {
  // A row without a default leaves its target untouched and counts as success.
  if (row.DefaultType == REG_NONE) return STATUS_SUCCESS;
  ULONG length = row.DefaultLength;
  // A zero length means "work it out": for a default of "LPT1" it is 5 units with the terminator,
  // or 10 bytes.
  if (length == 0 && (row.DefaultType == REG_SZ || row.DefaultType == REG_EXPAND_SZ) && row.DefaultData)
    length = ULONG((tova::BoundedLength(static_cast<const WCHAR*>(row.DefaultData), 0x7FFE) + 1) * sizeof(WCHAR));
  if (length == 0 && row.DefaultType == REG_DWORD) length = sizeof(ULONG);
  NTSTATUS status = STATUS_SUCCESS;
  if (row.Flags & RTL_QUERY_REGISTRY_DIRECT) {
    StoreDirect(row, row.DefaultType, static_cast<const BYTE*>(row.DefaultData), length, status);
    return status;
  }
  if (row.QueryRoutine)
    return row.QueryRoutine(row.Name, row.DefaultType, row.DefaultData, length, context, row.EntryContext);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context, PVOID) {
  HKEY root;
  std::u16string subKey;
  if (!table || !SplitPath(relativeTo, path, root, subKey)) return STATUS_INVALID_PARAMETER;
  HKEY key = nullptr;
  LONG error = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  NTSTATUS result = STATUS_SUCCESS;
  // The table ends at the first row with neither a routine nor a name.
  for (PRTL_QUERY_REGISTRY_TABLE row = table; row->QueryRoutine || row->Name; ++row) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    std::vector<BYTE> data;
    // The first query only learns the size; the second reads the data and updates type and size.
    error = RegQueryValueExW(key, row->Name, nullptr, &type, nullptr, &size);
    if (error == ERROR_SUCCESS) {
      // The extra zeroed unit terminates a string that was stored without a terminator. `size`
      // still reports the stored length.
      data.resize(size + sizeof(WCHAR));
      error = RegQueryValueExW(key, row->Name, nullptr, &type, data.data(), &size);
    }
    bool found = error == ERROR_SUCCESS && TypeFits(*row, type);
    NTSTATUS status = STATUS_SUCCESS;
    if (!found) {
      // A missing required value ends the whole query, but rows handled before it keep what they
      // stored.
      if (row->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
        result = STATUS_OBJECT_NAME_NOT_FOUND;
        break;
      }
      status = ApplyDefault(*row, context);
    } else if (row->Flags & RTL_QUERY_REGISTRY_DIRECT) {
      // A value that cannot be stored directly is treated like a missing one and gets the default.
      if (!StoreDirect(*row, type, data.data(), size, status)) status = ApplyDefault(*row, context);
    } else if (row->QueryRoutine) {
      status = row->QueryRoutine(row->Name, type, data.data(), size, context, row->EntryContext);
    }
    // Leaves the loop rather than the function, so the key is still closed.
    if (!NT_SUCCESS(status)) {
      result = status;
      break;
    }
  }
  RegCloseKey(key);
  return result;
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength) {
  HKEY root;
  std::u16string subKey;
  if (!SplitPath(relativeTo, path, root, subKey)) return STATUS_INVALID_PARAMETER;
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so a write does not need the key
  // beforehand.
  LONG error = RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  error = RegSetValueExW(key, valueName, 0, valueType, static_cast<const BYTE*>(valueData), valueLength);
  RegCloseKey(key);
  return FromWin32(error);
}

NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName) {
  HKEY root;
  std::u16string subKey;
  if (!SplitPath(relativeTo, path, root, subKey)) return STATUS_INVALID_PARAMETER;
  HKEY key = nullptr;
  // Only opens: deleting from a missing key reports the error and creates nothing.
  LONG error = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  error = RegDeleteValueW(key, valueName);
  RegCloseKey(key);
  return FromWin32(error);
}

NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path) {
  HKEY root;
  std::u16string subKey;
  if (!SplitPath(relativeTo, path, root, subKey)) return STATUS_INVALID_PARAMETER;
  HKEY key = nullptr;
  // A key that already exists also counts as success.
  LONG error = RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (error == ERROR_SUCCESS) RegCloseKey(key);
  return FromWin32(error);
}

// --- Port I/O ---

namespace {

// Time charged for an access that no mapped port decodes, so virtual time moves on even in a loop
// polling an empty address.
constexpr ULONG kUndecodedCycleNs = 500;

struct IoSpace {
  // Accesses share the lock; mapping and unmapping take it alone.
  std::shared_mutex lock;
  std::vector<std::shared_ptr<tova::sim::ParallelPort>> ports;
};
IoSpace& ioSpace() {
  static auto* s = new IoSpace;
  return *s;
}

// Returns a shared pointer, so the port stays alive for the access even if it is unmapped once the
// lock is dropped. If several ports decode an address, the one mapped first answers.
std::shared_ptr<tova::sim::ParallelPort> Decoder(std::uint32_t address) {
  auto& s = ioSpace();
  std::shared_lock g(s.lock);
  for (auto& p : s.ports)
    if (p->Decodes(address)) return p;
  return nullptr;
}

}  // namespace

UCHAR READ_PORT_UCHAR(PUCHAR port) {
  // The pointer is only a number naming a bus address and is never dereferenced.
  auto address = std::uint32_t(reinterpret_cast<std::uintptr_t>(port));
  auto p = Decoder(address);
  // An address nobody decodes reads as all ones.
  UCHAR value = p ? p->Read(address) : 0xFF;
  // Charged after the access, so the port sees the time at which the cycle began.
  ChargeBusTime(p ? p->config().busCycleNs : kUndecodedCycleNs);
  return value;
}

void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) {
  auto address = std::uint32_t(reinterpret_cast<std::uintptr_t>(port));
  auto p = Decoder(address);
  // A write that no port decodes is dropped but still takes bus time.
  if (p) p->Write(address, value);
  ChargeBusTime(p ? p->config().busCycleNs : kUndecodedCycleNs);
}

namespace tova::kernel {

void MapPort(std::shared_ptr<sim::ParallelPort> port) {
  auto& s = ioSpace();
  std::unique_lock g(s.lock);
  s.ports.push_back(std::move(port));
}

void UnmapPort(const sim::ParallelPort* port) {
  auto& s = ioSpace();
  std::unique_lock g(s.lock);
  // Matched by identity; a port that is not mapped changes nothing.
  std::erase_if(s.ports, [&](const auto& p) { return p.get() == port; });
}

}  // namespace tova::kernel
