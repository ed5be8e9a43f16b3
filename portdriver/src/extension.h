// TOVM2LP's device extension and the routines its parts share: dispatch and queue (dispatch.cpp),
// the IEEE 1284 link layer (link.cpp), the port control routines (controls.cpp) and the per-port
// settings (settings.cpp).
#pragma once

#include "win/kernel.h"
#include "win/parport.h"

namespace tova::portdriver {

// Normalised status lines: (status register XOR 0x87) AND 0xF8.
inline constexpr UCHAR kBusy = 0x80;
inline constexpr UCHAR kAck = 0x40;  // nAck
inline constexpr UCHAR kPError = 0x20;
inline constexpr UCHAR kSelect = 0x10;  // Select / Xflag
inline constexpr UCHAR kFault = 0x08;   // nFault

inline constexpr ULONG kDeviceIdMax = 255;  // 2 length bytes and up to 253 more
// The first data byte of a toggle burst until PORTCTL_SET_HEADER_LENGTH gives another.
inline constexpr UCHAR kDefaultToggleStart = 0x43;

struct DEVICE_EXTENSION {
  PDEVICE_OBJECT DeviceObject;
  WCHAR PortName[8];  // "LPT1:" for the first port: the settings key
  PUCHAR PortBase;
  PUCHAR EcrAddress;  // base + 0x402, or base + 0x0E for the bases 0x140, 0x540, 0xD40
  ULONG OpenCount;
  ULONG DocumentCount;    // nesting of port borrowings
  ULONG DocumentStarted;  // PORTCTL_START_DOC .. PORTCTL_END_DOC
  ULONG PortNumber;       // port index + 1
  UCHAR EcrAtOpen;        // saved registers: the ECR and the chip register found at open,
  UCHAR ChipAtOpen;       // the control register and the ECR kept while the port is lent back
  UCHAR SavedControl;
  UCHAR SavedEcr;
  UCHAR EcpChannelAddress;
  UCHAR StatusLines;  // the last status read, normalised
  UCHAR ChipFlag;     // an extra chip register at base + 9 holds 0x50 while the driver has the port
  ULONG Reserved[2];
  ULONG FastestWrite;  // ns per byte
  ULONG HeaderLength;
  UCHAR ToggleStart;
  ULONG LinkMode;    // 1, 2 or 3
  ULONG SpeedClass;  // 0, 1 or 2
  ULONG RepeatCount;
  ULONG ModeRequest;        // the extensibility byte of the link mode
  ULONG NegotiatedRequest;  // the one last negotiated
  ULONG Capabilities;
  ULONG LinkState;  // 0 compatibility, 1 forward idle, 2/3 reverse idle, 4/5 nibble
  ULONG ProtocolTimeout;
  ULONG DataTimeout;
  ULONG DmaTimeout;
  ULONG LoopCount;
  ULONG Phase;
  ULONG LastError;
  // The system parallel-port driver.
  PDEVICE_OBJECT PortDevice;
  PFILE_OBJECT PortFile;
  PPARALLEL_TRY_ALLOCATE_ROUTINE TryAllocatePort;
  PPARALLEL_FREE_ROUTINE FreePort;
  PVOID PortContext;
  ULONG PortBorrowed;
  ULONG PnpInfo[6];    // ECP controller (2 words), its span, port number, capabilities, 0
  ULONG PortInfoHeld;  // the port information was taken and is to be given back
  // Requests.
  LIST_ENTRY Queue;
  PKTHREAD WorkerThread;
  KSEMAPHORE QueueSemaphore;
  ULONG StopFlag;
  PIRP CurrentIrp;
  ULONG DeviceIdLength;
  UCHAR DeviceId[kDeviceIdMax];
  // Kept beside the fields above: the open and close sequence lock, the result of a queued create,
  // the requested Mode and Speed floor, and whether the link is open.
  FAST_MUTEX OpenLock;
  KEVENT CreateDone;
  NTSTATUS CreateStatus;
  ULONG RequestedMode;
  ULONG SpeedFloor;
  ULONG LinkOpen;
};
using PDEVICE_EXTENSION = DEVICE_EXTENSION*;

inline PDEVICE_EXTENSION Ext(PDEVICE_OBJECT device) { return static_cast<PDEVICE_EXTENSION>(device->DeviceExtension); }

// The port bases with the ECR at base + 0x0E (not + 0x402) and the extra chip register at base + 9.
inline bool IsChipBase(ULONG_PTR base) { return base == 0x140 || base == 0x540 || base == 0xD40; }

// --- Settings (settings.cpp) ---
// Reads Mode, Speed and the four settings of the port's key; a missing key or value, or one out of
// range, takes its default.
void ReadSettings(PDEVICE_EXTENSION ext);
// The checks both the registry and PORTCTL_SET_PORT_INFO apply.
bool TimeoutInRange(ULONG ms);
bool LoopCountInRange(ULONG count);
bool SpeedInRange(ULONG speed);

// --- Link layer (link.cpp) ---
NTSTATUS StartDocPort(PDEVICE_EXTENSION ext);  // borrow the port (documents nest)
NTSTATUS EndDocPort(PDEVICE_EXTENSION ext);    // give it back
NTSTATUS OpenPort(PDEVICE_EXTENSION ext);
void ClosePort(PDEVICE_EXTENSION ext);
void SelectMode(PDEVICE_EXTENSION ext, ULONG mode, ULONG speed);
void P1284Reset(PDEVICE_EXTENSION ext, bool pulse);
NTSTATUS P1284Open(PDEVICE_EXTENSION ext, ULONG request, bool record);
NTSTATUS P1284Close(PDEVICE_EXTENSION ext, bool record);
NTSTATUS ForceForwardIdle(PDEVICE_EXTENSION ext, bool record);
NTSTATUS ForceReverseIdle(PDEVICE_EXTENSION ext, bool record);
NTSTATUS GetDeviceId(PDEVICE_EXTENSION ext);
NTSTATUS ECPWrite1(PDEVICE_EXTENSION ext, UCHAR value, bool record);
NTSTATUS P1284WriteBurst(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length, bool record);
// Reads up to `length` bytes; `read` tells how many came before the device had no more.
NTSTATUS P1284Read(PDEVICE_EXTENSION ext, UCHAR* buffer, ULONG length, ULONG* read, bool record);

// --- Port controls (controls.cpp) ---
// STATUS_SUCCESS when the control's buffers are large enough, else the status to refuse it with.
NTSTATUS ValidateControl(ULONG code, ULONG inLength, ULONG outLength);
// Runs a validated control on the worker thread; `information` gets the bytes returned.
NTSTATUS RunControl(PDEVICE_EXTENSION ext, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                    ULONG_PTR* information);
NTSTATUS BRISK_WriteBurstPort(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length);

}  // namespace tova::portdriver
