// Private parts of the kernel area: bus time, the object manager's records and the I/O manager's
// helpers shared by its files.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "win/kernel.h"

namespace tova::kernel {

// System time in 100 ns units since 1601 (virtual: the layer's ms clock plus bus time below 1 ms).
LONGLONG SystemTime100ns();
// Bus time of a port access: moves the virtual clock, nothing on the real one.
void ChargeBusTime(ULONGLONG nanoseconds);

// Live counters behind tova::kernel::Counts.
struct LiveCounters {
  std::atomic<long> devices{0};
  std::atomic<long> symbolicLinks{0};
  std::atomic<long> threads{0};
  std::atomic<long> threadObjects{0};
  std::atomic<long> fileObjects{0};
  std::atomic<long> irps{0};
  std::atomic<long> poolBlocks{0};
};
LiveCounters& Live();

// Object kinds that ObReferenceObject and ObDereferenceObject handle.
enum class ObjectKind { Device, File, Thread };
void RegisterObject(PVOID object, ObjectKind kind);
void UnregisterObject(PVOID object);

// Upper-cased NT name used as the key of the object namespace.
std::u16string NameKey(std::u16string_view name);
std::u16string FromUnicodeString(PCUNICODE_STRING s);

// Requests.
PIRP AllocateIrp(CCHAR stackSize);
void FreeIrp(PIRP irp);
// Opens a file object on a device: sends the create request and waits for it.
NTSTATUS OpenFileObject(PDEVICE_OBJECT device, ULONG createOptions, PFILE_OBJECT* file);
// Sends a request built for `file` and waits for its completion; the caller frees it afterwards.
NTSTATUS SendAndWait(PFILE_OBJECT file, PIRP irp, ULONG_PTR* information);
// Sends a request without buffers (create, cleanup, close) for `file` and waits for it;
// STATUS_INSUFFICIENT_RESOURCES when no request could be made.
NTSTATUS SendBareRequest(PFILE_OBJECT file, UCHAR major, ULONG createOptions = 0);
void ReferenceDevice(PDEVICE_OBJECT device, int delta);

// The built-in system parallel-port driver's object, started on first use.
PDRIVER_OBJECT SystemParallelDriver();
void SetParallelCount(ULONG count);

}  // namespace tova::kernel
