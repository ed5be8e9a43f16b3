// The stand-in of the system parallel-port driver: one device per installed simulated port, the
// internal controls a class driver calls, and the port's allocation between drivers.
#include <map>
#include <mutex>
#include <string>

#include "kernel/kernel_p.h"
#include "win/parport.h"
#include "win/simport.h"

namespace tova::kernel {
namespace {

// Plays the system parallel-port driver: each added port becomes a named device, and a class
// driver asks it by internal control for addresses and for callbacks that allocate and free the
// port. The device extension holds only a pointer to this record, which is created with the port
// and deleted on its removal. Options set from outside steer the answers, and a state record
// counts opens, allocations and references. A record's lock guards its options and state; code
// needing both locks takes the port table's first.
struct PortExtension {
  ULONG index = 0;
  std::shared_ptr<sim::ParallelPort> port;
  SystemPortOptions options;
  SystemPortState state;
  std::mutex lock;
};

struct SystemPorts {
  std::mutex lock;
  PDRIVER_OBJECT driver = nullptr;
  std::map<ULONG, PDEVICE_OBJECT> devices;
};
SystemPorts& systemPorts() {
  static auto* s = new SystemPorts;
  return *s;
}

// Reads the pointer out of the device's memory, so it must run before the device is deleted.
PortExtension* Ext(PDEVICE_OBJECT device) { return *static_cast<PortExtension**>(device->DeviceExtension); }

// Called by the class driver through the port information. It never waits: a port that is taken or
// set to refuse gives FALSE at once.
BOOLEAN TryAllocate(PVOID context) {
  auto* ext = static_cast<PortExtension*>(context);
  std::lock_guard g(ext->lock);
  if (ext->options.refuseAllocation || ext->state.allocated) return FALSE;
  ext->state.allocated = true;
  ++ext->state.allocations;
  return TRUE;
}

void FreePort(PVOID context) {
  auto* ext = static_cast<PortExtension*>(context);
  std::lock_guard g(ext->lock);
  ext->state.allocated = false;
  ++ext->state.frees;
}

// Nobody queues for a port, since TryAllocate refuses instead of waiting.
ULONG QueryWaiters(PVOID) { return 0; }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the argument rather than the request's field, because the request may be gone once it
  // is completed.
  return status;
}

NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
  PortExtension* ext = Ext(device);
  {
    std::lock_guard g(ext->lock);
    ext->state.opens += IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE ? 1 : -1;
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS InternalControl(PDEVICE_OBJECT device, PIRP irp) {
  PortExtension* ext = Ext(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  std::uint32_t base = ext->port->config().base;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_GET_PARALLEL_PORT_INFO: {
      if (outLength < sizeof(PARALLEL_PORT_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      std::lock_guard g(ext->lock);
      // A failure status set in the options is returned before the buffer is filled or a reference
      // counted.
      if (!NT_SUCCESS(ext->options.portInfoStatus)) return Complete(irp, ext->options.portInfoStatus, 0);
      auto* info = static_cast<PPARALLEL_PORT_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
      *info = PARALLEL_PORT_INFORMATION{};
      info->OriginalController.QuadPart = base;
      info->Controller = reinterpret_cast<PUCHAR>(std::uintptr_t(base));
      info->SpanOfController = 8;
      info->TryAllocatePort = TryAllocate;
      info->FreePort = FreePort;
      info->QueryNumWaiters = QueryWaiters;
      // The class driver passes this back to TryAllocate and FreePort. It is a plain pointer,
      // valid until the port is removed.
      info->Context = ext;
      ++ext->state.infoReferences;
      return Complete(irp, STATUS_SUCCESS, sizeof(PARALLEL_PORT_INFORMATION));
    }
    case IOCTL_INTERNAL_GET_PARALLEL_PNP_INFO: {
      if (outLength < sizeof(PARALLEL_PNP_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      auto* info = static_cast<PPARALLEL_PNP_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
      *info = PARALLEL_PNP_INFORMATION{};
      const auto& config = ext->port->config();
      if (config.hasEcr) {
        // With base 0x378 and an ECR offset of 0x402 this is 0x778, so the span of 3 ends at the
        // ECR itself, 0x77A.
        std::uint32_t ecp = base + ext->port->EcrOffset() - 2;
        info->OriginalEcpController.QuadPart = ecp;
        info->EcpController = reinterpret_cast<PUCHAR>(std::uintptr_t(ecp));
        info->SpanOfEcpController = 3;
      }
      info->PortNumber = ext->index;
      info->HardwareCapabilities =
          (config.hasEcr && config.ecpMode ? PPT_ECP_PRESENT : 0) | (config.bidirectional ? PPT_BYTE_PRESENT : 0);
      return Complete(irp, STATUS_SUCCESS, sizeof(PARALLEL_PNP_INFORMATION));
    }
    case IOCTL_INTERNAL_RELEASE_PARALLEL_PORT_INFO: {
      std::lock_guard g(ext->lock);
      // Stops at 0, so a release without a matching query does no harm to the count.
      if (ext->state.infoReferences > 0) --ext->state.infoReferences;
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    default: return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

NTSTATUS ParportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalControl;
  return STATUS_SUCCESS;
}

// The count is the highest index plus one, not the number of devices: ports 0 and 2 give 3, so
// that a loop over the count reaches port 2.
void RecountLocked(SystemPorts& s) { SetParallelCount(s.devices.empty() ? 0 : s.devices.rbegin()->first + 1); }

}  // namespace

PDRIVER_OBJECT SystemParallelDriver() {
  auto& s = systemPorts();
  if (!s.driver) StartDriver(ParportEntry, u"Parport", &s.driver);
  return s.driver;
}

NTSTATUS AddSystemParallelPort(ULONG index, std::shared_ptr<sim::ParallelPort> port) {
  auto& s = systemPorts();
  std::lock_guard g(s.lock);
  if (s.devices.count(index)) return STATUS_OBJECT_NAME_COLLISION;
  PDRIVER_OBJECT driver = SystemParallelDriver();
  std::u16string name = u"\\Device\\ParallelPort";
  for (char c : std::to_string(index)) name += char16_t(c);
  // Lengths are in bytes, two per character, and the buffer is borrowed from `name`.
  UNICODE_STRING uname{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(PortExtension*), &uname, FILE_DEVICE_PARALLEL_PORT, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = new PortExtension;
  ext->index = index;
  ext->port = port;
  *static_cast<PortExtension**>(device->DeviceExtension) = ext;
  // Cleared only once the extension pointer is in place, because this flag keeps opens away from a
  // device still being set up.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  s.devices[index] = device;
  // The extension took its own shared reference above, so this one can be moved into the I/O
  // space.
  MapPort(std::move(port));
  RecountLocked(s);
  return STATUS_SUCCESS;
}

void RemoveSystemParallelPort(ULONG index) {
  auto& s = systemPorts();
  std::lock_guard g(s.lock);
  auto it = s.devices.find(index);
  if (it == s.devices.end()) return;
  PortExtension* ext = Ext(it->second);
  // Unmapped first, so new port accesses no longer reach it. The extension is deleted after the
  // device that points to it.
  UnmapPort(ext->port.get());
  IoDeleteDevice(it->second);
  delete ext;
  s.devices.erase(it);
  RecountLocked(s);
}

void SetSystemPortOptions(ULONG index, const SystemPortOptions& options) {
  auto& s = systemPorts();
  std::lock_guard g(s.lock);
  auto it = s.devices.find(index);
  if (it == s.devices.end()) return;
  PortExtension* ext = Ext(it->second);
  // Waits for a request that is using the options, so a change is seen whole or not at all.
  std::lock_guard e(ext->lock);
  ext->options = options;
}

SystemPortState SystemPortStateOf(ULONG index) {
  auto& s = systemPorts();
  std::lock_guard g(s.lock);
  auto it = s.devices.find(index);
  // An unknown index gives a default state rather than an error.
  if (it == s.devices.end()) return {};
  PortExtension* ext = Ext(it->second);
  std::lock_guard e(ext->lock);
  return ext->state;
}

}  // namespace tova::kernel
