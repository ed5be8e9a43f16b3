// TOVM2LP: driver entry, one device per system parallel port, the dispatch routines, the request
// queue with its worker thread, open and close, and unload.
#include <new>
#include <string>

#include "dispatch.h"
#include "extension.h"
#include "win/registry.h"

namespace tova::portdriver {
namespace {

constexpr ULONG kPoolTag = 0x206B6444;  // "Ddk "
constexpr KPRIORITY kWorkerPriority = 16;
constexpr WCHAR kDeviceMapKey[] = u"ROVE2Vuzi";

// Driver-wide: the fast mutex (in a non-paged block) and the count of open devices that decides
// whether the driver's code may be paged out.
struct DriverBlock {
  FAST_MUTEX mutex;
};
DriverBlock* g_block = nullptr;
ULONG g_openDevices = 0;

void CountOpenDevice(int delta) {
  ExAcquireFastMutex(&g_block->mutex);
  g_openDevices += delta;
  if (delta > 0 && g_openDevices == 1) MmResetDriverPaging(reinterpret_cast<PVOID>(&CountOpenDevice));
  if (delta < 0 && g_openDevices == 0) MmPageEntireDriver(reinterpret_cast<PVOID>(&CountOpenDevice));
  ExReleaseFastMutex(&g_block->mutex);
}

std::u16string Decimal(ULONG v) {
  std::u16string s;
  do {
    s.insert(s.begin(), char16_t(u'0' + v % 10));
    v /= 10;
  } while (v);
  return s;
}

struct Names {
  std::u16string port;    // \Device\ParallelPort<i>
  std::u16string device;  // \Device\BriskM2<i>
  std::u16string link;    // \DosDevices\TOVM2LP<i+1>
};

Names BpMakeNames(ULONG index) {
  return Names{u"\\Device\\ParallelPort" + Decimal(index), u"\\Device\\BriskM2" + Decimal(index),
               u"\\DosDevices\\TOVM2LP" + Decimal(index + 1)};
}

UNICODE_STRING Counted(std::u16string& s) {
  return UNICODE_STRING{USHORT(s.size() * sizeof(WCHAR)), USHORT(s.size() * sizeof(WCHAR)), s.data()};
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Sends an internal control to the system port device and waits for it.
NTSTATUS CallPortDriver(PDEVICE_EXTENSION ext, ULONG code, PVOID out, ULONG outLength) {
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(code, ext->PortDevice, nullptr, 0, out, outLength, TRUE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(ext->PortDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

bool SupportedBase(ULONG_PTR base) {
  return base == 0x278 || base == 0x378 || base == 0x3BC || base == 0x140 || base == 0x540 || base == 0xD40;
}

NTSTATUS BpGetPortInfoFromPortDevice(PDEVICE_EXTENSION ext) {
  PARALLEL_PORT_INFORMATION info{};
  NTSTATUS status = CallPortDriver(ext, IOCTL_INTERNAL_GET_PARALLEL_PORT_INFO, &info, sizeof(info));
  if (!NT_SUCCESS(status)) return status;
  ext->PortInfoHeld = 1;
  ext->PortBase = info.Controller;
  ext->TryAllocatePort = info.TryAllocatePort;
  ext->FreePort = info.FreePort;
  ext->PortContext = info.Context;
  PARALLEL_PNP_INFORMATION pnp{};
  if (NT_SUCCESS(CallPortDriver(ext, IOCTL_INTERNAL_GET_PARALLEL_PNP_INFO, &pnp, sizeof(pnp)))) {
    ext->PnpInfo[0] = pnp.OriginalEcpController.u.LowPart;
    ext->PnpInfo[1] = ULONG(pnp.OriginalEcpController.u.HighPart);
    ext->PnpInfo[2] = pnp.SpanOfEcpController;
    ext->PnpInfo[3] = pnp.PortNumber;
    ext->PnpInfo[4] = pnp.HardwareCapabilities;
    ext->PnpInfo[5] = 0;
  }
  auto base = reinterpret_cast<ULONG_PTR>(ext->PortBase);
  if (!SupportedBase(base)) return STATUS_NOT_SUPPORTED;
  ext->EcrAddress = ext->PortBase + (IsChipBase(base) ? 0x0E : 0x402);
  return STATUS_SUCCESS;
}

void BpReleasePortInfo(PDEVICE_EXTENSION ext) {
  if (!ext->PortInfoHeld) return;
  CallPortDriver(ext, IOCTL_INTERNAL_RELEASE_PARALLEL_PORT_INFO, nullptr, 0);
  ext->PortInfoHeld = 0;
  ext->TryAllocatePort = nullptr;
  ext->FreePort = nullptr;
  ext->PortContext = nullptr;
}

// --- Queue ---

void BpCancelRequest(PDEVICE_OBJECT, PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Appends a request for the worker thread. Create and close requests are waited for by their
// dispatch routine and get no cancel routine.
NTSTATUS BpQueueRequest(PDEVICE_EXTENSION ext, PIRP irp, bool cancellable) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (cancellable && irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  IoMarkIrpPending(irp);
  if (cancellable) IoSetCancelRoutine(irp, BpCancelRequest);
  InsertTailList(&ext->Queue, &irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irql);
  KeReleaseSemaphore(&ext->QueueSemaphore, 0, 1, FALSE);
  return STATUS_PENDING;
}

// The request in progress is no longer the worker's (cancel spin lock held for the change).
void ClearCurrentRequest(PDEVICE_EXTENSION ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ext->CurrentIrp = nullptr;
  IoReleaseCancelSpinLock(irql);
}

// Runs a request's handler on the worker thread; the request's status.
NTSTATUS RunRequest(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack, ULONG_PTR* information) {
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return OpenPort(ext);
    case IRP_MJ_CLOSE: ClosePort(ext); return STATUS_SUCCESS;
    case IRP_MJ_WRITE: {
      auto* data = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      ULONG length = stack->Parameters.Write.Length;
      NTSTATUS status = data ? BRISK_WriteBurstPort(ext, data, length) : STATUS_INSUFFICIENT_RESOURCES;
      *information = NT_SUCCESS(status) ? length : 0;
      return status;
    }
    default:
      return RunControl(ext, stack->Parameters.DeviceIoControl.IoControlCode, irp->AssociatedIrp.SystemBuffer,
                        stack->Parameters.DeviceIoControl.InputBufferLength,
                        stack->Parameters.DeviceIoControl.OutputBufferLength, information);
  }
}

void BpStartIo(PDEVICE_EXTENSION ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR information = 0;
  NTSTATUS status;
  // A handler that throws (an open reads the port's settings through strings) fails its own request
  // only: the request is completed and the worker goes on.
  try {
    status = RunRequest(ext, irp, stack, &information);
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    information = 0;
  } catch (...) {
    status = STATUS_UNSUCCESSFUL;
    information = 0;
  }
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      // Completed by the create dispatch routine as soon as it is signalled: the request must not
      // be the current one any more by then.
      ext->CreateStatus = status;
      ClearCurrentRequest(ext);
      KeSetEvent(&ext->CreateDone, 0, FALSE);
      return;
    case IRP_MJ_CLOSE:
      ClearCurrentRequest(ext);
      __atomic_store_n(&ext->StopFlag, 1, __ATOMIC_RELEASE);  // the close routine completes it
      return;
    default: ClearCurrentRequest(ext); Complete(irp, status, information);
  }
}

void BriskThread(PVOID context) {
  auto ext = static_cast<PDEVICE_EXTENSION>(context);
  KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
  for (;;) {
    KeWaitForSingleObject(&ext->QueueSemaphore, Executive, KernelMode, FALSE, nullptr);
    if (__atomic_load_n(&ext->StopFlag, __ATOMIC_ACQUIRE)) break;
    for (;;) {
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      if (IsListEmpty(&ext->Queue)) {
        IoReleaseCancelSpinLock(irql);
        break;
      }
      PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ext->Queue), IRP, Tail.Overlay.ListEntry);
      IoSetCancelRoutine(irp, nullptr);
      ext->CurrentIrp = irp;
      IoReleaseCancelSpinLock(irql);
      BpStartIo(ext, irp);
    }
    if (__atomic_load_n(&ext->StopFlag, __ATOMIC_ACQUIRE)) {
      while (ext->DocumentCount != 0) EndDocPort(ext);
      break;
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS BpCreateSystemThread(PDEVICE_EXTENSION ext) {
  HANDLE handle;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, BriskThread, ext);
  if (!NT_SUCCESS(status)) return status;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode,
                                     reinterpret_cast<PVOID*>(&ext->WorkerThread), nullptr);
  ZwClose(handle);
  return status;
}

// Waits for the worker to end and lets go of its thread object.
void BpJoinWorker(PDEVICE_EXTENSION ext) {
  KeWaitForSingleObject(ext->WorkerThread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(ext->WorkerThread);
  ext->WorkerThread = nullptr;
}

// Asks the worker to end and waits for it.
void BpStopWorker(PDEVICE_EXTENSION ext) {
  __atomic_store_n(&ext->StopFlag, 1, __ATOMIC_RELEASE);
  KeReleaseSemaphore(&ext->QueueSemaphore, 0, 1, FALSE);
  BpJoinWorker(ext);
}

// --- Dispatch routines ---

// Runs a step of a dispatch routine that may throw (the system's calls it makes allocate); a throw
// becomes the step's failure, so that the routine still undoes what it did and completes its request.
template <class F>
NTSTATUS Attempt(F&& step) noexcept {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  } catch (...) {
    return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS BpCreateOpen(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = Ext(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ExAcquireFastMutex(&ext->OpenLock);
  if (ext->OpenCount > 0) {
    ++ext->OpenCount;
    ExReleaseFastMutex(&ext->OpenLock);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  if (stack->Parameters.Create.Options & FILE_DIRECTORY_FILE) {
    ExReleaseFastMutex(&ext->OpenLock);
    return Complete(irp, STATUS_NOT_A_DIRECTORY, 0);
  }
  CountOpenDevice(+1);
  NTSTATUS status = Attempt([&] { return BpGetPortInfoFromPortDevice(ext); });
  if (NT_SUCCESS(status)) {
    ext->StopFlag = 0;
    status = Attempt([&] { return BpCreateSystemThread(ext); });
  }
  if (NT_SUCCESS(status)) {
    // The worker opens the link; a failed open leaves no thread, count or port information behind.
    KeClearEvent(&ext->CreateDone);
    BpQueueRequest(ext, irp, false);
    KeWaitForSingleObject(&ext->CreateDone, Executive, KernelMode, FALSE, nullptr);
    status = ext->CreateStatus;
    if (NT_SUCCESS(status))
      ext->OpenCount = 1;
    else
      BpStopWorker(ext);
  }
  if (!NT_SUCCESS(status)) {
    BpReleasePortInfo(ext);
    CountOpenDevice(-1);
  }
  ExReleaseFastMutex(&ext->OpenLock);
  return Complete(irp, status, 0);
}

NTSTATUS BpClose(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = Ext(device);
  ExAcquireFastMutex(&ext->OpenLock);
  if (ext->OpenCount != 1) {
    if (ext->OpenCount > 1) --ext->OpenCount;
    ExReleaseFastMutex(&ext->OpenLock);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  ext->OpenCount = 0;
  BpQueueRequest(ext, irp, false);  // the worker closes the link and sets the stop flag
  BpJoinWorker(ext);
  BpReleasePortInfo(ext);
  CountOpenDevice(-1);
  ExReleaseFastMutex(&ext->OpenLock);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS BpCleanup(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = Ext(device);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PLIST_ENTRY entry = ext->Queue.Flink;
  while (entry != &ext->Queue) {
    PIRP queued = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    UCHAR major = IoGetCurrentIrpStackLocation(queued)->MajorFunction;
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) continue;
    RemoveEntryList(&queued->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(queued, nullptr);
    IoReleaseCancelSpinLock(irql);
    Complete(queued, STATUS_CANCELLED, 0);
    IoAcquireCancelSpinLock(&irql);
    entry = ext->Queue.Flink;
  }
  if (ext->CurrentIrp) ext->CurrentIrp->Cancel = TRUE;
  IoReleaseCancelSpinLock(irql);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS BpWrite(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.Write.ByteOffset.QuadPart != 0) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (stack->Parameters.Write.Length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  return BpQueueRequest(Ext(device), irp, true);
}

NTSTATUS BpDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = ValidateControl(stack->Parameters.DeviceIoControl.IoControlCode,
                                    stack->Parameters.DeviceIoControl.InputBufferLength,
                                    stack->Parameters.DeviceIoControl.OutputBufferLength);
  if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
  return BpQueueRequest(Ext(device), irp, true);
}

NTSTATUS BpQueryInformationFile(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG need;
  switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation: need = 24; break;
    case FilePositionInformation: need = 8; break;
    default: return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (stack->Parameters.QueryFile.Length < need) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  for (ULONG i = 0; i < need; ++i) out[i] = 0;
  return Complete(irp, STATUS_SUCCESS, need);
}

NTSTATUS BpSetInformationFile(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation)
    return Complete(irp, STATUS_SUCCESS, 0);
  return Complete(irp, STATUS_INVALID_PARAMETER, 0);
}

// --- Devices ---

// Undoes what BpInitializeClassDevice made of a device.
void BpDeleteClassDevice(PDEVICE_OBJECT device, bool link) {
  PDEVICE_EXTENSION ext = Ext(device);
  Names names = BpMakeNames(ext->PortNumber - 1);
  if (link) {
    UNICODE_STRING linkName = Counted(names.link);
    IoDeleteSymbolicLink(&linkName);
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, kDeviceMapKey, names.device.c_str());
  }
  if (ext->PortFile) ObDereferenceObject(ext->PortFile);
  IoDeleteDevice(device);
}

// Makes the device of port `index`. Its names are made before the device, so that an allocation that
// fails afterwards can only be the layer's (BpDriverEntry undoes the devices then).
NTSTATUS BpInitializeClassDevice(PDRIVER_OBJECT driver, ULONG index) {
  Names names = BpMakeNames(index);
  std::u16string port = u"LPT" + Decimal(index + 1) + u":";
  UNICODE_STRING deviceName = Counted(names.device);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &deviceName, FILE_DEVICE_PARALLEL_PORT, 0, TRUE, &device);
  if (!NT_SUCCESS(status)) return status;
  device->Flags |= DO_DIRECT_IO;
  PDEVICE_EXTENSION ext = Ext(device);
  ext->DeviceObject = device;
  ext->PortNumber = index + 1;
  ext->ToggleStart = kDefaultToggleStart;
  for (std::size_t i = 0; i < port.size() && i + 1 < std::size(ext->PortName); ++i) ext->PortName[i] = port[i];
  UNICODE_STRING portName = Counted(names.port);
  status = IoGetDeviceObjectPointer(&portName, FILE_READ_ATTRIBUTES, &ext->PortFile, &ext->PortDevice);
  if (!NT_SUCCESS(status)) {
    BpDeleteClassDevice(device, false);
    return status;
  }
  device->StackSize = CCHAR(ext->PortDevice->StackSize + 1);
  InitializeListHead(&ext->Queue);
  KeInitializeSemaphore(&ext->QueueSemaphore, 0, 0x7FFFFFFF);
  ExInitializeFastMutex(&ext->OpenLock);
  KeInitializeEvent(&ext->CreateDone, NotificationEvent, FALSE);
  UNICODE_STRING linkName = Counted(names.link);
  status = IoCreateSymbolicLink(&linkName, &deviceName);
  if (!NT_SUCCESS(status)) {
    BpDeleteClassDevice(device, false);
    return status;
  }
  RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, kDeviceMapKey, names.device.c_str(), REG_SZ, names.link.data(),
                        ULONG((names.link.size() + 1) * sizeof(WCHAR)));
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void BpDeleteAllDevices(PDRIVER_OBJECT driver) {
  while (driver->DeviceObject) BpDeleteClassDevice(driver->DeviceObject, true);
  ExFreePool(g_block);
  g_block = nullptr;
}

void BpUnload(PDRIVER_OBJECT driver) { BpDeleteAllDevices(driver); }

}  // namespace

NTSTATUS BpDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g_block = static_cast<DriverBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverBlock), kPoolTag));
  if (!g_block) return STATUS_INSUFFICIENT_RESOURCES;
  ExInitializeFastMutex(&g_block->mutex);
  g_openDevices = 1;
  ULONG count = IoGetConfigurationInformation()->ParallelCount;
  ULONG made = 0;
  try {
    for (ULONG i = 0; i < count; ++i)
      if (NT_SUCCESS(BpInitializeClassDevice(driver, i))) ++made;
  } catch (...) {
    BpDeleteAllDevices(driver);  // the exported entry turns the exception into its failure
    throw;
  }
  if (made == 0) {
    BpDeleteAllDevices(driver);
    return STATUS_NO_SUCH_DEVICE;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = BpCreateOpen;
  driver->MajorFunction[IRP_MJ_CLOSE] = BpClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = BpCleanup;
  driver->MajorFunction[IRP_MJ_WRITE] = BpWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = BpDeviceControl;
  driver->MajorFunction[IRP_MJ_QUERY_INFORMATION] = BpQueryInformationFile;
  driver->MajorFunction[IRP_MJ_SET_INFORMATION] = BpSetInformationFile;
  driver->DriverUnload = BpUnload;
  CountOpenDevice(-1);  // the driver may be paged out until a device is opened
  return STATUS_SUCCESS;
}

}  // namespace tova::portdriver
