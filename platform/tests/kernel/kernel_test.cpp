// The kernel area: a small driver with a queue and a worker thread reached from user mode, waits on
// the virtual clock, registry queries with defaults, and the system parallel-port driver's stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "tova/test/machine.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/kernel.h"
#include "win/parport.h"
#include "win/registry.h"
#include "win/simport.h"
#include "win/sync.h"

namespace {

// --- A test driver: "\Device\Echo0", linked as "\DosDevices\ECHO1". Controls: code 1 echoes the
// input reversed at once; code 2 is queued for the worker thread, which completes it when released.

constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kQueued = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct EchoExt {
  LIST_ENTRY queue;
  KSEMAPHORE work;
  KEVENT proceed;
  PKTHREAD thread;
  std::atomic<LONG> stop{0};  // set by the unload while the worker may be reading it
  LONG cleanups;
  LONG closes;
};

EchoExt* Ext(PDEVICE_OBJECT d) { return static_cast<EchoExt*>(d->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

void Worker(PVOID context) {
  auto* ext = static_cast<EchoExt*>(context);
  for (;;) {
    KeWaitForSingleObject(&ext->work, Executive, KernelMode, FALSE, nullptr);
    if (ext->stop.load()) PsTerminateSystemThread(STATUS_SUCCESS);
    KeWaitForSingleObject(&ext->proceed, Executive, KernelMode, FALSE, nullptr);
    if (ext->stop.load()) PsTerminateSystemThread(STATUS_SUCCESS);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (IsListEmpty(&ext->queue)) {
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ext->queue), IRP, Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    Complete(irp, STATUS_SUCCESS, 0);
  }
}

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }
NTSTATUS Close(PDEVICE_OBJECT d, PIRP irp) {
  ++Ext(d)->closes;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Cleanup(PDEVICE_OBJECT d, PIRP irp) {
  ++Ext(d)->cleanups;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  while (!IsListEmpty(&Ext(d)->queue)) {
    PIRP q = CONTAINING_RECORD(RemoveHeadList(&Ext(d)->queue), IRP, Tail.Overlay.ListEntry);
    IoSetCancelRoutine(q, nullptr);
    IoReleaseCancelSpinLock(irql);
    Complete(q, STATUS_CANCELLED, 0);
    IoAcquireCancelSpinLock(&irql);
  }
  IoReleaseCancelSpinLock(irql);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Control(PDEVICE_OBJECT d, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<BYTE*>(irp->AssociatedIrp.SystemBuffer);
  if (s->Parameters.DeviceIoControl.IoControlCode == kEcho) {
    ULONG n =
        std::min(s->Parameters.DeviceIoControl.InputBufferLength, s->Parameters.DeviceIoControl.OutputBufferLength);
    std::reverse(buffer, buffer + n);
    return Complete(irp, STATUS_SUCCESS, n);
  }
  if (s->Parameters.DeviceIoControl.IoControlCode == kQueued) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelQueued);
    InsertTailList(&Ext(d)->queue, &irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irql);
    KeReleaseSemaphore(&Ext(d)->work, 0, 1, FALSE);
    return STATUS_PENDING;
  }
  return Complete(irp, STATUS_INVALID_PARAMETER, 0);
}

UNICODE_STRING Name(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

void Unload(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT d = driver->DeviceObject;
  EchoExt* ext = Ext(d);
  ext->stop.store(1);
  // The worker may be waiting for work, or holding a request's work count and waiting to proceed.
  KeReleaseSemaphore(&ext->work, 0, 1, FALSE);
  KeSetEvent(&ext->proceed, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(ext->thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(ext->thread);
  UNICODE_STRING link = Name(u"\\DosDevices\\ECHO1");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(d);
}

NTSTATUS EchoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name = Name(u"\\Device\\Echo0");
  PDEVICE_OBJECT d = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(EchoExt), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
  if (!NT_SUCCESS(st)) return st;
  EchoExt* ext = new (d->DeviceExtension) EchoExt{};
  InitializeListHead(&ext->queue);
  KeInitializeSemaphore(&ext->work, 0, 0x7FFFFFFF);
  KeInitializeEvent(&ext->proceed, NotificationEvent, FALSE);
  HANDLE h;
  st = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, ext);
  if (!NT_SUCCESS(st)) return st;
  ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, reinterpret_cast<PVOID*>(&ext->thread), nullptr);
  ZwClose(h);
  UNICODE_STRING link = Name(u"\\DosDevices\\ECHO1");
  IoCreateSymbolicLink(&link, &name);
  driver->MajorFunction[IRP_MJ_CREATE] = Create;
  driver->MajorFunction[IRP_MJ_CLOSE] = Close;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

class Kernel : public tova::test::MachineRootTest {};

TEST_F(Kernel, DriverReachedFromUserModeAndUnloadLeavesNothing) {
  auto before = tova::kernel::Counts();
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(tova::kernel::StartDriver(EchoEntry, u"Echo", &driver), STATUS_SUCCESS);
  EchoExt* ext = Ext(driver->DeviceObject);

  HANDLE h = CreateFileW(u"\\\\.\\ECHO1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE in[4] = {1, 2, 3, 4};
  BYTE out[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 4, out, 8, &got, nullptr));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::vector<BYTE>(out, out + 4), (std::vector<BYTE>{4, 3, 2, 1}));
  EXPECT_FALSE(DeviceIoControl(h, 0x1234, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A queued request completes on the worker thread.
  std::thread caller([&] {
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, kQueued, nullptr, 0, nullptr, 0, &n, nullptr));
  });
  while (tova::kernel::PendingRequests(driver->DeviceObject) == 0) std::this_thread::yield();
  KeSetEvent(&ext->proceed, 0, FALSE);
  caller.join();

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ext->cleanups, 1);
  EXPECT_EQ(ext->closes, 1);
  EXPECT_EQ(CreateFileW(u"\\\\.\\ECHO2", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);

  tova::kernel::UnloadDriver(driver);
  auto after = tova::kernel::Counts();
  EXPECT_EQ(after.devices, before.devices);
  EXPECT_EQ(after.symbolicLinks, before.symbolicLinks);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.threadObjects, before.threadObjects);
  EXPECT_EQ(after.fileObjects, before.fileObjects);
  EXPECT_EQ(after.irps, before.irps);
  EXPECT_EQ(CreateFileW(u"\\\\.\\ECHO1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(Kernel, CancelAndCleanupCompleteQueuedRequestsAsCancelled) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(tova::kernel::StartDriver(EchoEntry, u"Echo", &driver), STATUS_SUCCESS);
  PDEVICE_OBJECT device = driver->DeviceObject;
  UNICODE_STRING name = Name(u"\\Device\\Echo0");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT found = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, device);

  KEVENT e1, e2;
  IO_STATUS_BLOCK s1{}, s2{};
  KeInitializeEvent(&e1, NotificationEvent, FALSE);
  KeInitializeEvent(&e2, NotificationEvent, FALSE);
  PIRP r1 = IoBuildDeviceIoControlRequest(kQueued, device, nullptr, 0, nullptr, 0, FALSE, &e1, &s1);
  PIRP r2 = IoBuildDeviceIoControlRequest(kQueued, device, nullptr, 0, nullptr, 0, FALSE, &e2, &s2);
  EXPECT_EQ(IoCallDriver(device, r1), STATUS_PENDING);
  EXPECT_EQ(IoCallDriver(device, r2), STATUS_PENDING);
  EXPECT_EQ(tova::kernel::PendingRequests(device), 2);
  EXPECT_TRUE(IoCancelIrp(r1));  // r1 is freed by its completion
  KeWaitForSingleObject(&e1, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(s1.Status, STATUS_CANCELLED);

  KEVENT ec;
  IO_STATUS_BLOCK sc{};
  KeInitializeEvent(&ec, NotificationEvent, FALSE);
  PIRP cleanup = IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, FALSE, &ec, &sc);
  IoGetNextIrpStackLocation(cleanup)->MajorFunction = IRP_MJ_CLEANUP;
  IoCallDriver(device, cleanup);
  KeWaitForSingleObject(&e2, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(s2.Status, STATUS_CANCELLED);
  EXPECT_EQ(tova::kernel::PendingRequests(device), 0);
  ObDereferenceObject(file);
  tova::kernel::UnloadDriver(driver);
}

TEST_F(Kernel, WaitsAndDelaysRunOnTheVirtualClock) {
  tova::clock::UseVirtualClock(1000);
  KEVENT never;
  KeInitializeEvent(&never, SynchronizationEvent, FALSE);
  LARGE_INTEGER t0, t1;
  KeQuerySystemTime(&t0);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -2500LL * 10000;  // 2.5 s relative
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  KeQuerySystemTime(&t1);
  EXPECT_GE(t1.QuadPart - t0.QuadPart, 2500LL * 10000);
  EXPECT_LT(t1.QuadPart - t0.QuadPart, 2501LL * 10000);

  // Sub-millisecond delays and port accesses pass as bus time.
  KeQuerySystemTime(&t0);
  LARGE_INTEGER small;
  small.QuadPart = -3000;  // 300 us
  KeDelayExecutionThread(KernelMode, FALSE, &small);
  for (int i = 0; i < 10; ++i) READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x9990));  // nobody decodes it
  KeQuerySystemTime(&t1);
  EXPECT_EQ(t1.QuadPart - t0.QuadPart, 3000 + 10 * 5);

  // A synchronization event satisfies one wait and resets; a semaphore refuses to pass its limit.
  KeSetEvent(&never, 0, FALSE);
  timeout.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 0, 2);
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 2, FALSE), 0);
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 2);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
  tova::clock::UseRealClock();
}

// A system thread whose routine throws ends as a failed thread: its object is signalled and the
// process goes on (a throw that left the thread would end the whole process).
void ThrowsBadAlloc(PVOID) { throw std::bad_alloc(); }
void ThrowsOther(PVOID) { throw 7; }

TEST_F(Kernel, ASystemThreadThatThrowsEndsWithoutEndingTheProcess) {
  const auto before = tova::kernel::Counts();
  for (PKSTART_ROUTINE routine : {ThrowsBadAlloc, ThrowsOther}) {
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, nullptr),
              STATUS_SUCCESS);
    PKTHREAD thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode,
                                        reinterpret_cast<PVOID*>(&thread), nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
  }
  const auto after = tova::kernel::Counts();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.threadObjects, before.threadObjects);
}

// Intervals whose milliseconds or nanoseconds do not fit in 32 bits: each takes its whole time.
TEST_F(Kernel, LongWaitsDelaysAndStallsDoNotWrapIn32Bits) {
  tova::clock::UseVirtualClock(0);
  constexpr LONGLONG kMs = 10000;                       // 100 ns units
  constexpr LONGLONG kFiftyDays = 50LL * 86400 * 1000;  // ms: past 2^32 - 1
  auto elapsed = [](auto op) {
    LARGE_INTEGER t0, t1;
    KeQuerySystemTime(&t0);
    op();
    KeQuerySystemTime(&t1);
    return t1.QuadPart - t0.QuadPart;
  };
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER interval;
  interval.QuadPart = -kFiftyDays * kMs;
  LONGLONG took = elapsed(
      [&] { EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &interval), STATUS_TIMEOUT); });
  EXPECT_GE(took, kFiftyDays * kMs);
  EXPECT_LT(took, (kFiftyDays + 1) * kMs);

  // An absolute time fifty days ahead.
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  interval.QuadPart = now.QuadPart + kFiftyDays * kMs;
  took = elapsed([&] { EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS); });
  EXPECT_GE(took, kFiftyDays * kMs);
  EXPECT_LT(took, (kFiftyDays + 1) * kMs);

  // The tick count follows: one tick per time increment.
  LARGE_INTEGER ticks0, ticks1;
  KeQueryTickCount(&ticks0);
  interval.QuadPart = -kFiftyDays * kMs;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KeQueryTickCount(&ticks1);
  EXPECT_EQ((ticks1.QuadPart - ticks0.QuadPart) * KeQueryTimeIncrement(), kFiftyDays * kMs);

  // A 5 s stall: 5 * 10^9 ns.
  took = elapsed([] { KeStallExecutionProcessor(5000000); });
  EXPECT_EQ(took, 5000 * kMs);
  tova::clock::UseRealClock();
}

TEST_F(Kernel, RegistryQueryTakesDefaultsAndChecksTypes) {
  HKEY key;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test\\K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  DWORD seven = 7;
  RegSetValueExW(key, u"Seven", 0, REG_DWORD, reinterpret_cast<BYTE*>(&seven), 4);
  RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 8);
  RegCloseKey(key);

  ULONG a = 0, b = 0, c = 0;
  ULONG defA = 1, defB = 2, defC = 3;
  UNICODE_STRING text{};
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Seven"), &a, REG_DWORD, &defA, 4},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Missing"), &b, REG_DWORD, &defB, 4},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Text"), &c, REG_DWORD, &defC, 4},  // wrong type
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Text"), &text, REG_NONE, nullptr, 0},
      {}};
  ASSERT_EQ(
      RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\Test\\K", table, nullptr, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  ASSERT_NE(text.Buffer, nullptr);
  EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"abc");
  ExFreePool(text.Buffer);
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\Test\\None", table, nullptr,
                                   nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);

  WCHAR data[] = u"\\DosDevices\\X1";
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"Test", u"\\Device\\X0", REG_SZ, data, sizeof(data)),
            STATUS_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\Test", 0, KEY_READ, &key), ERROR_SUCCESS);
  WCHAR read[32];
  DWORD size = sizeof(read);
  EXPECT_EQ(RegQueryValueExW(key, u"\\Device\\X0", nullptr, nullptr, reinterpret_cast<BYTE*>(read), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(std::u16string(read), u"\\DosDevices\\X1");
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"Test", u"\\Device\\X0"), STATUS_SUCCESS);
}

TEST_F(Kernel, SystemParallelPortLendsThePortAndCanRefuse) {
  auto port = std::make_shared<tova::sim::ParallelPort>(tova::sim::PortConfig{.base = 0x3BC});
  ASSERT_EQ(tova::kernel::AddSystemParallelPort(0, port), STATUS_SUCCESS);
  EXPECT_EQ(IoGetConfigurationInformation()->ParallelCount, 1u);
  UNICODE_STRING name = Name(u"\\Device\\ParallelPort0");
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);

  PARALLEL_PORT_INFORMATION info{};
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_GET_PARALLEL_PORT_INFO, device, nullptr, 0, &info,
                                           sizeof(info), TRUE, &done, &iosb);
  IoCallDriver(device, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(info.Controller), 0x3BCu);
  EXPECT_TRUE(info.TryAllocatePort(info.Context));
  EXPECT_FALSE(info.TryAllocatePort(info.Context));  // already lent
  info.FreePort(info.Context);
  tova::kernel::SetSystemPortOptions(0, {.refuseAllocation = true});
  EXPECT_FALSE(info.TryAllocatePort(info.Context));
  auto state = tova::kernel::SystemPortStateOf(0);
  EXPECT_EQ(state.allocations, 1u);
  EXPECT_EQ(state.infoReferences, 1);
  EXPECT_EQ(state.opens, 1);

  // The port's registers answer at its base; the ECR of 0x3BC is at 0x7BE.
  WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x3BC + 0x402), 0x34);
  EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x7BE)), 0x35);  // mode 001, FIFO empty
  ObDereferenceObject(file);
  EXPECT_EQ(tova::kernel::SystemPortStateOf(0).opens, 0);
  tova::kernel::RemoveSystemParallelPort(0);
  EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x7BE)), 0xFF);
}

}  // namespace
