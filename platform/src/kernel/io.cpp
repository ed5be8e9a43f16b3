// The I/O manager: the object namespace (device names and symbolic links), driver and device objects,
// file objects, requests (allocation, dispatch, completion, cancel) and the user-mode face of a
// device reached through "\\.\NAME".
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kernel/kernel_p.h"
#include "win/file.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/text.h"

namespace tova::kernel {

// Runs a driver's requests inside an ordinary process. Drivers are started through their entry
// routine and create named devices, and symbolic links publish those names to user mode. An open
// resolves link and device, makes a file object and sends a create request; reads, writes and
// controls then each become an IRP that AllocateIrp builds, SendAndWait passes to IoCallDriver,
// and IoCompleteRequest finishes by filling the status block and setting the event. Names, object
// kinds, device references and pending counts share one manager lock, which is not recursive, so
// helpers that take it must be called without it. A deleted device lives on until its last
// reference goes.
void DereferenceThread(PKTHREAD thread);
void ReferenceThread(PKTHREAD thread);

namespace {

constexpr CSHORT kDeviceType = 3;
constexpr CSHORT kFileType = 5;
constexpr CSHORT kIrpType = 6;
constexpr ULONG kIrpBuilt = 0x40000000;     // made by IoBuildDeviceIoControlRequest: freed at completion
constexpr ULONG kIrpBuffered = 0x20000000;  // output is copied from the system buffer at completion
constexpr ULONG kIrpPending = 0x10000000;   // marked pending and not yet completed

// The public DEVICE_OBJECT sits inside this record, and RecOf gets from one to the other by
// address. The record goes when `deleted` is set and `references` is zero, whichever happens last.
struct DeviceRec {
  DEVICE_OBJECT object{};
  std::u16string name;
  // Held in max_align_t units so that a driver can lay any ordinary structure over its extension.
  // The vector must not be resized after creation, because DeviceExtension points into it.
  std::vector<std::max_align_t> extension;
  long references = 0;  // open file objects and pointers handed out
  bool deleted = false;
  long pending = 0;
};

struct DriverRec {
  DRIVER_OBJECT object{};
  std::u16string name;
  std::u16string registryPath;
  UNICODE_STRING registryString{};
  HMODULE module = nullptr;
};

struct FileRec {
  FILE_OBJECT object{};
  // Starts at 1 for whoever opened the file; the drop to zero in ObDereferenceObject sends the
  // close request.
  std::atomic<long> references{1};
};

// Both maps of names use NameKey keys, so lookups ignore case. A link's target is kept as it was
// given and is folded when it is looked up.
struct Manager {
  std::mutex lock;
  std::map<std::u16string, PDEVICE_OBJECT> devices;  // by name key
  std::map<std::u16string, std::u16string> links;    // link key -> target name
  std::unordered_map<PDRIVER_OBJECT, DriverRec*> drivers;
  std::unordered_map<PVOID, ObjectKind> objects;
  bool paged = false;
};
Manager& manager() {
  // Allocated once and not deleted, so code that still runs during static destruction finds it
  // intact.
  static auto* m = new Manager;
  return *m;
}

std::mutex& cancelLock() {
  static auto* m = new std::mutex;
  return *m;
}

// Valid just for objects embedded in these records, as IoCreateDevice and OpenFileObject make
// them; a DEVICE_OBJECT or FILE_OBJECT from elsewhere would give a wild pointer.
DeviceRec* RecOf(PDEVICE_OBJECT device) { return CONTAINING_RECORD(device, DeviceRec, object); }
FileRec* RecOf(PFILE_OBJECT file) { return CONTAINING_RECORD(file, FileRec, object); }

// Fills every dispatch slot of a new driver, so a request the driver has no routine for is still
// completed and its sender wakes up.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The name a "\DosDevices\NAME" or "\??\NAME" link publishes to user mode, or empty.
std::u16string DosName(std::u16string_view link) {
  for (std::u16string_view prefix : {std::u16string_view(u"\\DosDevices\\"), std::u16string_view(u"\\??\\")}) {
    if (link.size() > prefix.size() && EqualNoCase(link.substr(0, prefix.size()), prefix))
      return std::u16string(link.substr(prefix.size()));
  }
  return {};
}

// The kind of a registered object, none for an address the object manager does not know.
std::optional<ObjectKind> KindOf(PVOID object) {
  auto& m = manager();
  std::lock_guard g(m.lock);
  auto it = m.objects.find(object);
  if (it == m.objects.end()) return std::nullopt;
  return it->second;
}

// Must run without the manager lock, since UnregisterObject takes it, and only once the device is
// marked deleted with no references left.
void DestroyDevice(DeviceRec* rec) {
  --Live().devices;
  UnregisterObject(&rec->object);
  delete rec;
}

// The user-mode face of a device: each call is one request to the device's driver.
class KernelDeviceFile : public DeviceFile {
 public:
  // Takes over the reference OpenFileObject returned; the destructor gives it back.
  explicit KernelDeviceFile(PFILE_OBJECT file) : file_(file) {}
  ~KernelDeviceFile() override {
    // Cleanup goes out while the file object is still fully referenced. The dereference after it
    // sends the close request if no one else holds the file, so a driver sees cleanup before
    // close.
    SendBareRequest(file_, IRP_MJ_CLEANUP);
    ObDereferenceObject(file_);
  }

  DWORD Read(std::span<BYTE> buffer, DWORD& bytesRead) override {
    return Transfer(IRP_MJ_READ, buffer.data(), DWORD(buffer.size()), bytesRead);
  }
  DWORD Write(std::span<const BYTE> data, DWORD& bytesWritten) override {
    return Transfer(IRP_MJ_WRITE, const_cast<BYTE*>(data.data()), DWORD(data.size()), bytesWritten);
  }

  // Hands over the buffers as the low two bits of the control code ask. The MDL and system buffer
  // are locals, which works because SendAndWait does not return until the request is completed.
  DWORD IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD& bytesReturned) override {
    bytesReturned = 0;
    PIRP irp = AllocateIrp(file_->DeviceObject->StackSize);
    if (!irp) return ERROR_NOT_ENOUGH_MEMORY;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = ULONG(in.size());
    stack->Parameters.DeviceIoControl.OutputBufferLength = ULONG(out.size());
    std::vector<BYTE> system;
    MDL mdl{};
    ULONG method = code & 3;
    if (method == METHOD_NEITHER) {
      stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<BYTE*>(in.data());
      irp->UserBuffer = out.data();
    } else if (method == METHOD_BUFFERED) {
      // One buffer carries input and then output, so it has the larger size: 4 bytes in and 16 out
      // give 16 bytes, the first 4 holding the input and the rest zero.
      system.assign(std::max(in.size(), out.size()), 0);
      if (!in.empty()) std::memcpy(system.data(), in.data(), in.size());
      irp->AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
    } else {
      // For the direct methods the input is copied, but the output is described by an MDL over the
      // caller's own buffer, so nothing needs copying back afterwards.
      system.assign(in.begin(), in.end());
      irp->AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
      if (!out.empty()) {
        mdl.MappedSystemVa = mdl.StartVa = out.data();
        mdl.ByteCount = ULONG(out.size());
        irp->MdlAddress = &mdl;
      }
    }
    ULONG_PTR information = 0;
    NTSTATUS status = SendAndWait(file_, irp, &information);
    FreeIrp(irp);
    // The driver's count is cut to the caller's buffer: a reported 20 with room for 16 gives 16.
    // This bounds the copy below as well, as the system buffer is at least as large as the output.
    DWORD returned = DWORD(std::min<ULONG_PTR>(information, out.size()));
    if (method == METHOD_BUFFERED && NT_SUCCESS(status) && returned) std::memcpy(out.data(), system.data(), returned);
    bytesReturned = returned;
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
  }

 private:
  // Shared by Read and Write. The device's flags choose how the driver sees the data, with direct
  // I/O taking precedence if both flags are set, and the raw pointer is passed if neither is.
  DWORD Transfer(UCHAR major, BYTE* buffer, DWORD length, DWORD& done) {
    done = 0;
    PIRP irp = AllocateIrp(file_->DeviceObject->StackSize);
    if (!irp) return ERROR_NOT_ENOUGH_MEMORY;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->Parameters.Write.Length = length;  // Read and Write share the layout
    MDL mdl{};
    std::vector<BYTE> system;
    ULONG flags = file_->DeviceObject->Flags;
    if (flags & DO_DIRECT_IO) {
      mdl.MappedSystemVa = mdl.StartVa = buffer;
      mdl.ByteCount = length;
      irp->MdlAddress = length ? &mdl : nullptr;
    } else if (flags & DO_BUFFERED_IO) {
      system.assign(buffer, buffer + length);
      irp->AssociatedIrp.SystemBuffer = system.data();
    } else {
      irp->UserBuffer = buffer;
    }
    ULONG_PTR information = 0;
    NTSTATUS status = SendAndWait(file_, irp, &information);
    FreeIrp(irp);
    done = DWORD(std::min<ULONG_PTR>(information, length));
    // Only a buffered read has to be copied back; in the other modes the driver was given the
    // caller's memory itself.
    if (major == IRP_MJ_READ && (flags & DO_BUFFERED_IO) && NT_SUCCESS(status) && done)
      std::memcpy(buffer, system.data(), done);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
  }

  PFILE_OBJECT file_;
};

// The factory behind a user-mode name: opens the link's device at each CreateFileW.
std::unique_ptr<DeviceFile> OpenFromUserMode(const std::u16string& linkKey, const DeviceOpenRequest&, DWORD& error) {
  // The link is resolved afresh at each open, so it may outlive its device or be made before it;
  // in both cases the open fails with ERROR_FILE_NOT_FOUND. The lock is released before
  // OpenFileObject, which takes it again.
  PDEVICE_OBJECT device = nullptr;
  {
    auto& m = manager();
    std::lock_guard g(m.lock);
    auto link = m.links.find(linkKey);
    if (link != m.links.end()) {
      auto it = m.devices.find(NameKey(link->second));
      if (it != m.devices.end() && !RecOf(it->second)->deleted) device = it->second;
    }
  }
  if (!device) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = OpenFileObject(device, 0, &file);
  if (!NT_SUCCESS(status)) {
    error = RtlNtStatusToDosError(status);
    return nullptr;
  }
  return std::make_unique<KernelDeviceFile>(file);
}

}  // namespace

// Every key in the device and link maps must come through here, or names that differ only in case
// would miss each other.
std::u16string NameKey(std::u16string_view name) { return Upper(name); }

std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  // Length counts bytes and no terminator is needed: a Length of 8 gives 4 characters.
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

void RegisterObject(PVOID object, ObjectKind kind) {
  auto& m = manager();
  std::lock_guard g(m.lock);
  m.objects[object] = kind;
}

void UnregisterObject(PVOID object) {
  auto& m = manager();
  std::lock_guard g(m.lock);
  m.objects.erase(object);
}

void ReferenceDevice(PDEVICE_OBJECT device, int delta) {
  DeviceRec* rec = RecOf(device);
  bool destroy = false;
  {
    auto& m = manager();
    std::lock_guard g(m.lock);
    rec->references += delta;
    // The decision is made under the lock but carried out after it, because DestroyDevice locks
    // the manager again. A zero count alone destroys nothing: the device must also have been
    // deleted.
    destroy = rec->deleted && rec->references == 0;
  }
  if (destroy) DestroyDevice(rec);
}

// Makes one zeroed block: the IRP followed by its stack locations, which are used from the last to
// the first. The result is null when memory runs out, and must go back through FreeIrp, which
// keeps the live count right.
PIRP AllocateIrp(CCHAR stackSize) {
  if (stackSize < 1) stackSize = 1;
  std::size_t bytes = sizeof(IRP) + std::size_t(stackSize) * sizeof(IO_STACK_LOCATION);
  void* memory = ::operator new(bytes, std::nothrow);
  if (!memory) return nullptr;
  std::memset(memory, 0, bytes);
  auto* irp = static_cast<PIRP>(memory);
  irp->Type = kIrpType;
  irp->Size = USHORT(bytes);
  irp->StackCount = stackSize;
  // Starts one past the last location, since no driver owns the request yet. With a stack size of
  // 1 this is 2; IoCallDriver lowers it to 1, and a further call is refused.
  irp->CurrentLocation = CHAR(stackSize + 1);
  auto* stacks = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  irp->Tail.Overlay.CurrentStackLocation = stacks + stackSize;
  irp->RequestorMode = UserMode;
  ++Live().irps;
  return irp;
}

void FreeIrp(PIRP irp) {
  --Live().irps;
  ::operator delete(irp);
}

// Sends the request and blocks until it is completed, whether the driver finishes it at once or
// later. The event and status block live on this stack frame, so the wait must not be cut short.
// The IRP remains the caller's to free.
NTSTATUS SendAndWait(PFILE_OBJECT file, PIRP irp, ULONG_PTR* information) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  NTSTATUS status = IoCallDriver(file->DeviceObject, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // A driver may return a failure yet complete the request with success; the failure then wins, so
  // callers do not take it for success. Otherwise the completed status stands.
  if (status != STATUS_PENDING && !NT_SUCCESS(status) && NT_SUCCESS(iosb.Status)) iosb.Status = status;
  if (information) *information = iosb.Information;
  return iosb.Status;
}

// Sends a request without data, as used for create, cleanup and close, and owns its IRP from start
// to end.
NTSTATUS SendBareRequest(PFILE_OBJECT file, UCHAR major, ULONG createOptions) {
  PIRP irp = AllocateIrp(file->DeviceObject->StackSize);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->Parameters.Create.Options = createOptions;  // zero for every other request
  NTSTATUS status = SendAndWait(file, irp, nullptr);
  FreeIrp(irp);
  return status;
}

// On success the caller holds the one reference and releases it with ObDereferenceObject. The file
// object in turn holds a reference on the device, so a device deleted meanwhile stays in memory
// while the file is open.
NTSTATUS OpenFileObject(PDEVICE_OBJECT device, ULONG createOptions, PFILE_OBJECT* file) {
  *file = nullptr;
  auto* rec = new (std::nothrow) FileRec;
  if (!rec) return STATUS_INSUFFICIENT_RESOURCES;
  rec->object.Type = kFileType;
  rec->object.Size = sizeof(FILE_OBJECT);
  rec->object.DeviceObject = device;
  ReferenceDevice(device, 1);
  ++Live().fileObjects;
  RegisterObject(&rec->object, ObjectKind::File);
  NTSTATUS status = SendBareRequest(&rec->object, IRP_MJ_CREATE, createOptions);
  if (!NT_SUCCESS(status)) {
    // A file object whose create failed is dropped without a close request.
    UnregisterObject(&rec->object);
    --Live().fileObjects;
    delete rec;
    // Comes last because it may destroy the device, if the device was deleted while the create
    // request ran.
    ReferenceDevice(device, -1);
    return status;
  }
  *file = &rec->object;
  return STATUS_SUCCESS;
}

}  // namespace tova::kernel

using namespace tova::kernel;

// --- Objects ---

void ObReferenceObject(PVOID object) {
  // An address that was not registered is ignored, so the kind is looked up before the pointer is
  // cast to anything.
  std::optional<ObjectKind> kind = KindOf(object);
  if (!kind) return;
  switch (*kind) {
    case ObjectKind::Device: ReferenceDevice(static_cast<PDEVICE_OBJECT>(object), 1); break;
    case ObjectKind::File: ++RecOf(static_cast<PFILE_OBJECT>(object))->references; break;
    case ObjectKind::Thread: ReferenceThread(static_cast<PKTHREAD>(object)); break;
  }
}

void ObDereferenceObject(PVOID object) {
  std::optional<ObjectKind> kind = KindOf(object);
  if (!kind) return;
  switch (*kind) {
    case ObjectKind::Device: ReferenceDevice(static_cast<PDEVICE_OBJECT>(object), -1); break;
    case ObjectKind::Thread: DereferenceThread(static_cast<PKTHREAD>(object)); break;
    case ObjectKind::File: {
      auto* file = static_cast<PFILE_OBJECT>(object);
      FileRec* rec = RecOf(file);
      if (--rec->references != 0) break;
      // Read out before the record is deleted, because the device reference is dropped last. The
      // device must outlive the close request, which still runs in its driver.
      PDEVICE_OBJECT device = file->DeviceObject;
      SendBareRequest(file, IRP_MJ_CLOSE);
      UnregisterObject(file);
      --Live().fileObjects;
      delete rec;
      ReferenceDevice(device, -1);
      break;
    }
  }
}

// --- Devices and names ---

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  *device = nullptr;
  // Lets an allocation failure be forced, so that a driver's error path can be exercised.
  if (tova::fault::AllocationShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
  auto* rec = new (std::nothrow) DeviceRec;
  if (!rec) return STATUS_INSUFFICIENT_RESOURCES;
  // Rounds the size up to whole units: with 32-byte units, 40 bytes need (40 + 31) / 32 = 2 units.
  // A size of zero gives no units and a null DeviceExtension.
  rec->extension.assign((extensionSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), {});
  std::memset(rec->extension.data(), 0, rec->extension.size() * sizeof(std::max_align_t));
  DEVICE_OBJECT& d = rec->object;
  d.Type = kDeviceType;
  d.Size = USHORT(sizeof(DEVICE_OBJECT) + extensionSize);
  d.ReferenceCount = 0;
  d.DriverObject = driver;
  d.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d.Characteristics = characteristics;
  d.DeviceExtension = extensionSize ? rec->extension.data() : nullptr;
  d.DeviceType = type;
  // Requests for this device get as many stack locations as this says, which is enough for the one
  // driver that receives them.
  d.StackSize = 1;
  rec->name = FromUnicodeString(name);
  auto& m = manager();
  {
    std::lock_guard g(m.lock);
    if (!rec->name.empty()) {
      auto key = NameKey(rec->name);
      // Devices and links share one namespace, so a clash with either is refused. The record is
      // deleted directly, as it has not yet been counted, registered or linked to the driver. An
      // unnamed device skips the test and can be reached only by pointer.
      if (m.devices.count(key) || m.links.count(key)) {
        delete rec;
        return STATUS_OBJECT_NAME_COLLISION;
      }
      m.devices[key] = &rec->object;
    }
    m.objects[&rec->object] = ObjectKind::Device;
    // New devices go to the head of the driver's list, so walking it meets the newest first.
    d.NextDevice = driver->DeviceObject;
    driver->DeviceObject = &rec->object;
  }
  ++Live().devices;
  *device = &rec->object;
  return STATUS_SUCCESS;
}

// Frees the name and unlinks the device at once, even while files are open on it, so the name can
// be used again straight away. A driver can delete its devices by repeating this on its
// DeviceObject until that is null. The pointer must not be used afterwards.
void IoDeleteDevice(PDEVICE_OBJECT device) {
  DeviceRec* rec = RecOf(device);
  bool destroy;
  {
    auto& m = manager();
    std::lock_guard g(m.lock);
    if (!rec->name.empty()) m.devices.erase(NameKey(rec->name));
    PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
    while (*link && *link != device) link = &(*link)->NextDevice;
    if (*link) *link = device->NextDevice;
    rec->deleted = true;
    destroy = rec->references == 0;
  }
  if (destroy) DestroyDevice(rec);
}

// The target is stored only as a name and need not exist yet. A link under a DOS prefix is also
// registered for CreateFileW.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
  std::u16string link = FromUnicodeString(linkName);
  std::u16string target = FromUnicodeString(deviceName);
  if (link.empty() || target.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::u16string key = NameKey(link);
  auto& m = manager();
  {
    std::lock_guard g(m.lock);
    if (m.links.count(key) || m.devices.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    m.links[key] = target;
  }
  std::u16string dos = DosName(link);
  if (!dos.empty()) {
    // Called with the lock released. The callback captures the link's key rather than a device, so
    // each open sees what the link leads to at that time.
    bool ok = tova::RegisterDevice(dos, [key](const tova::DeviceOpenRequest& request, DWORD& error) {
      return OpenFromUserMode(key, request, error);
    });
    if (!ok) {
      std::lock_guard g(m.lock);
      // Takes the link back, so a refused registration leaves no name behind.
      m.links.erase(key);
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  ++Live().symbolicLinks;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
  std::u16string link = FromUnicodeString(linkName);
  auto& m = manager();
  {
    std::lock_guard g(m.lock);
    // Erasing comes first and doubles as the existence test. A user-mode open that arrives before
    // the name is unregistered finds no link and fails cleanly.
    if (!m.links.erase(NameKey(link))) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::u16string dos = DosName(link);
  if (!dos.empty()) tova::UnregisterDevice(dos);
  --Live().symbolicLinks;
  return STATUS_SUCCESS;
}

// Opens a file object, and so sends a create request. The device pointer carries no reference of
// its own: it stays valid through the file object, which the caller must dereference when
// finished.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK, PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
  *file = nullptr;
  *device = nullptr;
  PDEVICE_OBJECT target = FindDevice(FromUnicodeString(name));
  if (!target) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS status = OpenFileObject(target, 0, file);
  if (NT_SUCCESS(status)) *device = target;
  return status;
}

PCONFIGURATION_INFORMATION IoGetConfigurationInformation() {
  static CONFIGURATION_INFORMATION info{};
  return &info;
}

namespace tova::kernel {
// Writes into the single static structure that every caller of IoGetConfigurationInformation
// shares.
void SetParallelCount(ULONG count) { IoGetConfigurationInformation()->ParallelCount = count; }
}  // namespace tova::kernel

// --- Requests ---

void IoMarkIrpPending(PIRP irp) {
  irp->PendingReturned = TRUE;
  // Marking twice must count once, because completion takes off only one.
  if (irp->Flags & kIrpPending) return;
  irp->Flags |= kIrpPending;
  PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
  if (!device) return;
  auto& m = manager();
  std::lock_guard g(m.lock);
  ++RecOf(device)->pending;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  // The atomic exchange lets exactly one side claim a routine. A driver that swaps in null and
  // gets null back, after having set a routine, knows that cancellation has already taken it.
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(PKIRQL irql) {
  cancelLock().lock();
  KeRaiseIrql(DISPATCH_LEVEL, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
  // Undoes the acquire in reverse order, lowering the level while the lock is still held.
  KeLowerIrql(irql);
  cancelLock().unlock();
}

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is looked at and left set even when there is none, so a driver that
  // handles the request later can still see that it was cancelled.
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine is entered with the cancel lock held and must release it with this saved level. It
  // may also complete the request, so the IRP is not touched after the call.
  irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  return TRUE;
}

// Finishes a request in one of two ways. One from IoBuildDeviceIoControlRequest is copied out and
// freed here; any other only has its status reported, and its sender frees it.
void IoCompleteRequest(PIRP irp, CCHAR) {
  if (irp->Flags & kIrpPending) {
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    if (device) {
      auto& m = manager();
      std::lock_guard g(m.lock);
      --RecOf(device)->pending;
    }
    irp->Flags &= ~kIrpPending;
  }
  if (irp->Flags & kIrpBuilt) {
    // Output is copied only on success and at most up to the caller's length: Information of 100
    // with an output length of 64 copies 64 bytes.
    if ((irp->Flags & kIrpBuffered) && NT_SUCCESS(irp->IoStatus.Status) && irp->UserBuffer) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      ULONG_PTR n =
          std::min<ULONG_PTR>(irp->IoStatus.Information, stack->Parameters.DeviceIoControl.OutputBufferLength);
      if (n) std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // Saved because the IRP is freed before the event is set. Signalling last means a woken waiter
    // finds the output and status already in place.
    PKEVENT event = irp->UserEvent;
    if (irp->Flags & kIrpBuffered) ::operator delete(irp->AssociatedIrp.SystemBuffer);
    FreeIrp(irp);
    if (event) KeSetEvent(event, 0, FALSE);
    return;
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // Must be the last use of the IRP: the waiter in SendAndWait may wake at once, and its caller
  // then frees it.
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, 0, FALSE);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  if (irp->CurrentLocation <= 1) return STATUS_INVALID_PARAMETER;
  // The counter and the pointer step down together, making the location the sender filled in
  // through IoGetNextIrpStackLocation the current one for the driver.
  --irp->CurrentLocation;
  PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
  return dispatch(device, irp);
}

// The IRP belongs to the completion path once it is sent, so the caller must not free it then. The
// event, status block and buffers passed in must stay valid until completion.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
  PIRP irp = AllocateIrp(device->StackSize);
  if (!irp) return nullptr;
  irp->Flags |= kIrpBuilt;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
  if ((ioControlCode & 3) == METHOD_BUFFERED) {
    std::size_t size = std::max(inputBufferLength, outputBufferLength);
    if (size) {
      void* system = ::operator new(size, std::nothrow);
      if (!system) {
        FreeIrp(irp);
        return nullptr;
      }
      std::memset(system, 0, size);
      if (inputBufferLength && inputBuffer) std::memcpy(system, inputBuffer, inputBufferLength);
      irp->AssociatedIrp.SystemBuffer = system;
      // Set only when a system buffer really exists. With both lengths zero, completion therefore
      // neither copies nor deletes one.
      irp->Flags |= kIrpBuffered;
    }
    irp->UserBuffer = outputBuffer;
  } else {
    stack->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
  }
  irp->UserEvent = event;
  irp->UserIosb = ioStatus;
  return irp;
}

PVOID MmGetSystemAddressForMdl(PMDL mdl) { return mdl ? mdl->MappedSystemVa : nullptr; }
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) { return MmGetSystemAddressForMdl(mdl); }

PVOID MmPageEntireDriver(PVOID addressWithinSection) {
  auto& m = manager();
  std::lock_guard g(m.lock);
  // A single flag for the whole process, read back by DriverPaged; no memory is moved or locked.
  m.paged = true;
  return addressWithinSection;
}

void MmResetDriverPaging(PVOID) {
  auto& m = manager();
  std::lock_guard g(m.lock);
  m.paged = false;
}

// --- Status codes ---

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    case STATUS_DEVICE_BUSY: return ERROR_BUSY;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_NOT_A_DIRECTORY: return ERROR_DIRECTORY;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_IO_DEVICE_ERROR: return ERROR_IO_DEVICE;
    case STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
    default: return ERROR_GEN_FAILURE;
  }
}

// --- Drivers ---

namespace tova::kernel {

PDEVICE_OBJECT FindDevice(std::u16string_view name) {
  auto& m = manager();
  std::lock_guard g(m.lock);
  std::u16string key = NameKey(name);
  auto link = m.links.find(key);
  // Follows one link only: a link whose target is another link finds no device. The pointer
  // returned carries no reference.
  if (link != m.links.end()) key = NameKey(link->second);
  auto it = m.devices.find(key);
  return it == m.devices.end() ? nullptr : it->second;
}

long PendingRequests(PDEVICE_OBJECT device) {
  auto& m = manager();
  std::lock_guard g(m.lock);
  return RecOf(device)->pending;
}

bool DriverPaged() {
  auto& m = manager();
  std::lock_guard g(m.lock);
  return m.paged;
}

KernelCounts Counts() {
  auto& l = Live();
  // Values are passed by position, so this order must match that of KernelCounts.
  return KernelCounts{l.devices, l.symbolicLinks, l.threads, l.threadObjects, l.fileObjects, l.irps, l.poolBlocks};
}

namespace {

DriverRec* NewDriver(std::u16string_view service) {
  auto* rec = new DriverRec;
  rec->name = u"\\Driver\\" + std::u16string(service);
  rec->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(service);
  // The strings handed to the driver point into this record's own strings, which must therefore
  // not change while the driver is loaded.
  rec->registryString.Buffer = rec->registryPath.data();
  rec->registryString.Length = USHORT(rec->registryPath.size() * sizeof(WCHAR));
  rec->registryString.MaximumLength = rec->registryString.Length;
  rec->object.Type = 4;
  rec->object.Size = sizeof(DRIVER_OBJECT);
  rec->object.DriverName.Buffer = rec->name.data();
  rec->object.DriverName.Length = USHORT(rec->name.size() * sizeof(WCHAR));
  rec->object.DriverName.MaximumLength = rec->object.DriverName.Length;
  // Done before the entry routine runs, which then replaces the slots it supports.
  for (auto& f : rec->object.MajorFunction) f = InvalidDeviceRequest;
  auto& m = manager();
  std::lock_guard g(m.lock);
  m.drivers[&rec->object] = rec;
  return rec;
}

// Devices refer back to their driver object, so they must be gone before this runs.
void DeleteDriver(DriverRec* rec) {
  {
    auto& m = manager();
    std::lock_guard g(m.lock);
    m.drivers.erase(&rec->object);
  }
  delete rec;
}

NTSTATUS RunEntry(DriverRec* rec, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver) {
  rec->object.DriverInit = entry;
  NTSTATUS status = entry(&rec->object, &rec->registryString);
  if (!NT_SUCCESS(status)) {
    // Read before the record is deleted. The library is released last, and only if LoadDriver set
    // one; StartDriver leaves it null.
    HMODULE module = rec->module;
    DeleteDriver(rec);
    if (module) FreeLibrary(module);
    return status;
  }
  *driver = &rec->object;
  return status;
}

}  // namespace

NTSTATUS StartDriver(PDRIVER_INITIALIZE entry, std::u16string_view service, PDRIVER_OBJECT* driver) {
  *driver = nullptr;
  return RunEntry(NewDriver(service), entry, driver);
}

NTSTATUS LoadDriver(std::u16string_view module, std::u16string_view service, PDRIVER_OBJECT* driver) {
  *driver = nullptr;
  std::u16string name(module);
  HMODULE h = LoadLibraryW(name.c_str());
  if (!h) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(GetProcAddress(h, "DriverEntry"));
  if (!entry) {
    FreeLibrary(h);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  DriverRec* rec = NewDriver(service);
  // Set before the entry routine runs, so that a failing start releases the library too.
  rec->module = h;
  return RunEntry(rec, entry, driver);
}

void UnloadDriver(PDRIVER_OBJECT driver) {
  DriverRec* rec;
  {
    auto& m = manager();
    std::lock_guard g(m.lock);
    auto it = m.drivers.find(driver);
    if (it == m.drivers.end()) return;
    rec = it->second;
  }
  // Runs with the lock released, since an unload routine normally deletes links and devices, which
  // takes it. The module must still be loaded here, as the routine's code lives in it.
  if (driver->DriverUnload) driver->DriverUnload(driver);
  HMODULE module = rec->module;
  DeleteDriver(rec);
  if (module) FreeLibrary(module);
}

}  // namespace tova::kernel
