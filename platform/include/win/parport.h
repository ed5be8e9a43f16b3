// The operating system's parallel-port driver as a driver sees it: the internal device controls for
// port information, plug-and-play information and release, with the try-allocate and free routines
// that share a port between drivers. Its stand-in makes "\Device\ParallelPort<i>" for each simulated
// port a test (or the demo) installs, and can be told to refuse.
#pragma once

#include <memory>

#include "win/kernel.h"

inline constexpr ULONG IOCTL_INTERNAL_GET_PARALLEL_PORT_INFO =
    CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 12, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_INTERNAL_RELEASE_PARALLEL_PORT_INFO =
    CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 15, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_INTERNAL_GET_PARALLEL_PNP_INFO =
    CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 21, METHOD_BUFFERED, FILE_ANY_ACCESS);

using PPARALLEL_TRY_ALLOCATE_ROUTINE = BOOLEAN (*)(PVOID context);
using PPARALLEL_FREE_ROUTINE = void (*)(PVOID context);
using PPARALLEL_QUERY_WAITERS_ROUTINE = ULONG (*)(PVOID context);

struct PARALLEL_PORT_INFORMATION {
  PHYSICAL_ADDRESS OriginalController;
  PUCHAR Controller;  // the I/O base
  ULONG SpanOfController;
  PPARALLEL_TRY_ALLOCATE_ROUTINE TryAllocatePort;
  PPARALLEL_FREE_ROUTINE FreePort;
  PPARALLEL_QUERY_WAITERS_ROUTINE QueryNumWaiters;
  PVOID Context;
};
using PPARALLEL_PORT_INFORMATION = PARALLEL_PORT_INFORMATION*;

// Hardware capability bits.
inline constexpr ULONG PPT_NO_HARDWARE_PRESENT = 0x00000000;
inline constexpr ULONG PPT_ECP_PRESENT = 0x00000001;
inline constexpr ULONG PPT_EPP_PRESENT = 0x00000002;
inline constexpr ULONG PPT_BYTE_PRESENT = 0x00000008;

struct PARALLEL_PNP_INFORMATION {
  PHYSICAL_ADDRESS OriginalEcpController;
  PUCHAR EcpController;
  ULONG SpanOfEcpController;
  ULONG PortNumber;
  ULONG HardwareCapabilities;
};
using PPARALLEL_PNP_INFORMATION = PARALLEL_PNP_INFORMATION*;

namespace tova::kernel {

struct SystemPortOptions {
  bool refuseAllocation = false;             // the try-allocate routine answers FALSE
  NTSTATUS portInfoStatus = STATUS_SUCCESS;  // the port-information control fails with this
};

// What the system driver has seen of one port.
struct SystemPortState {
  bool allocated = false;
  ULONG allocations = 0;
  ULONG frees = 0;
  long infoReferences = 0;  // port-information controls not yet released
  long opens = 0;           // open file objects on the port's device
};

// Makes "\Device\ParallelPort<index>" for the port, places its registers in the I/O space and
// counts it in the configuration's ParallelCount (the highest index + 1).
NTSTATUS AddSystemParallelPort(ULONG index, std::shared_ptr<sim::ParallelPort> port);
// Removes the device and unmaps the registers.
void RemoveSystemParallelPort(ULONG index);
void SetSystemPortOptions(ULONG index, const SystemPortOptions& options);
SystemPortState SystemPortStateOf(ULONG index);

}  // namespace tova::kernel
