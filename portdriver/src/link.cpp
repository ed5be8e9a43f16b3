// The IEEE 1284 link layer: port borrowing, probe, speed measurement and mode selection,
// negotiation and termination, turns between forward and reverse, the device ID, single bytes,
// ECP FIFO and toggle bursts, and nibble, ECP and fast-mode reads. Runs only on the device's worker
// thread. Phase numbers in brackets are the handshake phases of the last-error word.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "extension.h"
#include "portdriver/portctl.h"
#include "tova/bytes.h"

namespace tova::portdriver {
namespace {

using namespace tova::portctl;

// Control register values (as written).
constexpr UCHAR kCtlIdle = 0x0C;
// Bit 2 is clear here, which pulls nInit low and resets the device; the other bits match kCtlIdle.
constexpr UCHAR kCtlReset = 0x08;
// Adds bit 1 to kCtlIdle, so nAutoFd goes low while nSelectIn stays low in the last steps of
// termination.
constexpr UCHAR kCtlTerminate = 0x0E;
// ECR values.
constexpr UCHAR kEcrPs2 = 0x34;  // bidirectional mode, interrupts off
// The mode sits in the top three bits of the ECR: 0x14 selects mode 000, 0x34 mode 001 and 0x74
// mode 011, the ECP FIFO mode.
constexpr UCHAR kEcrSpp = 0x14;
constexpr UCHAR kEcrEcp = 0x74;

constexpr UCHAR kChipValue = 0x50;
constexpr ULONG kChipRegister = 9;

// Extensibility bytes.
constexpr ULONG kReqNibble = 0x00;
constexpr ULONG kReqNibbleId = 0x04;
constexpr ULONG kReqEcp = 0x10;
constexpr ULONG kReqEcpId = 0x14;
// Both fast requests send forward as toggle bursts and differ in reverse: after 0x28 bytes come
// back on the data lines (ECPRead1), after 0x2C as groups of bits on the status lines
// (BriskRead1).
constexpr ULONG kReqFast28 = 0x28;
constexpr ULONG kReqFast2C = 0x2C;

// ECPWriteBurstPoll writes up to this many bytes after one check for empty, so the FIFO must hold
// at least 16.
constexpr ULONG kFifoBlock = 16;

// An internal outcome of the byte readers: the device had nothing more to send.
constexpr NTSTATUS kNoMoreData = STATUS_NO_MORE_ENTRIES;

PUCHAR Reg(PDEVICE_EXTENSION ext, ULONG offset) { return ext->PortBase + offset; }
void WriteData(PDEVICE_EXTENSION ext, UCHAR v) { WRITE_PORT_UCHAR(Reg(ext, 0), v); }
UCHAR ReadData(PDEVICE_EXTENSION ext) { return READ_PORT_UCHAR(Reg(ext, 0)); }
void WriteControl(PDEVICE_EXTENSION ext, UCHAR v) { WRITE_PORT_UCHAR(Reg(ext, 2), v); }
UCHAR ReadControl(PDEVICE_EXTENSION ext) { return READ_PORT_UCHAR(Reg(ext, 2)); }
void WriteEcr(PDEVICE_EXTENSION ext, UCHAR v) { WRITE_PORT_UCHAR(ext->EcrAddress, v); }
UCHAR ReadEcr(PDEVICE_EXTENSION ext) { return READ_PORT_UCHAR(ext->EcrAddress); }
// The FIFO lies two ports below the ECR: an ECR at 0x7BE gives 0x7BC, which is 0x400 above the
// base 0x3BC.
PUCHAR Fifo(PDEVICE_EXTENSION ext) { return ext->EcrAddress - 2; }

// Turns the raw register into line levels. The port inverts Busy in bit 7, so the XOR flips it
// back, and the mask drops the low three bits: raw 0xDF becomes 0x58. The result stays in
// StatusLines, which the handshake code and RecordFailure use without reading the port again.
UCHAR ReadStatus(PDEVICE_EXTENSION ext) {
  ext->StatusLines = UCHAR((READ_PORT_UCHAR(Reg(ext, 1)) ^ 0x87) & 0xF8);
  return ext->StatusLines;
}

// The one place a failure enters the last-error word: class, phase and the status lines.
NTSTATUS RecordFailure(PDEVICE_EXTENSION ext, bool record, ULONG errorClass, NTSTATUS status = STATUS_IO_DEVICE_ERROR) {
  if (record) ext->LastError = (errorClass << 16) | ((ext->Phase & 0xFF) << 8) | ext->StatusLines;
  return status;
}

// System time counts in units of 100 ns, so 10000 units are 1 ms in the sums below.
LONGLONG Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

// Waits for (status AND mask) == value: up to 100 reads in the first round and one per later round;
// yields while less than 1 ms has passed, then sleeps 1 ms per round; fails when more than the
// time-out plus one clock tick has passed (64-bit time throughout).
NTSTATUS CheckStatus(PDEVICE_EXTENSION ext, UCHAR mask, UCHAR value, ULONG timeoutMs, ULONG phase) {
  ext->Phase = phase;
  const LONGLONG start = Now();
  // The clock moves in ticks, so a wait that starts just before one measures up to a tick too
  // long. The added increment keeps the time-out from ending early.
  const LONGLONG limit = LONGLONG(timeoutMs) * 10000 + LONGLONG(KeQueryTimeIncrement());
  for (int round = 0;; ++round) {
    int reads = round == 0 ? 100 : 1;
    for (int i = 0; i < reads; ++i) {
      if ((ReadStatus(ext) & mask) == value) {
        // The callers' follow-up tests look at this second sample and not at the one that matched,
        // so lines that change together get a moment to settle.
        ReadStatus(ext);  // once more for the record
        return STATUS_SUCCESS;
      }
    }
    LONGLONG elapsed = Now() - start;
    // The lines have been read since the last sleep, so a thread held off beyond the limit still
    // notices an answer that came in the meantime.
    if (elapsed > limit) return STATUS_IO_DEVICE_ERROR;
    LARGE_INTEGER delay;
    delay.QuadPart = elapsed < 10000 ? 0 : -10000;  // yield, then 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
}

// The ECR passes through mode 001 because ECP ports change between the higher modes by way of 000
// or 001. The control lines are set there, before the saved mode returns. An earlier SavePort must
// have filled both saved values.
void RestorePort(PDEVICE_EXTENSION ext) {
  if (ext->ChipFlag) WRITE_PORT_UCHAR(Reg(ext, kChipRegister), kChipValue);
  WriteEcr(ext, kEcrPs2);
  WriteControl(ext, ext->SavedControl);
  WriteEcr(ext, ext->SavedEcr);
}

void SavePort(PDEVICE_EXTENSION ext) {
  ext->SavedControl = UCHAR((ReadControl(ext) & 0x2F) ^ 0x0B);
  ext->SavedEcr = ReadEcr(ext);
}

// --- Probe and speed ---

void ProbePort(PDEVICE_EXTENSION ext) {
  ULONG caps = 0;
  // Must be read before the first write to the ECR, because ClosePort puts this value back.
  ext->EcrAtOpen = ReadEcr(ext);
  WriteEcr(ext, kEcrPs2);
  WriteControl(ext, kCtlIdle);
  // A register that keeps mode 001 (0x34 >> 5 is 1) counts as an ECR. An address where nothing
  // answers typically reads 0xFF, which gives 7.
  if ((ReadEcr(ext) >> 5) == 1) {
    caps |= PORTCAP_ECR;
    WriteEcr(ext, kEcrSpp);
    // Below 0x20 means the mode bits read back as 000; above 0x5F in the ECP test means 011 or
    // higher. A capability is granted when the mode just written can be read back.
    if (ReadEcr(ext) < 0x20) caps |= PORTCAP_BIDIRECTIONAL;
    WriteEcr(ext, kEcrEcp);
    if (ReadEcr(ext) > 0x5F) caps |= PORTCAP_ECP;
    WriteEcr(ext, kEcrPs2);
  }
  if (!(caps & PORTCAP_BIDIRECTIONAL)) {
    // Without an ECR that says so: try to turn the data lines around.
    WriteControl(ext, kCtlIdle);
    // The direction bit has to read 0 after the idle value and 1 after 0x25. A port that ignores
    // the bit fails one of the two tests and gains no capability.
    if ((ReadControl(ext) & 0x20) == 0) {
      WriteControl(ext, 0x25);
      if (ReadControl(ext) & 0x20) {
        WriteData(ext, 0x55);
        // With the lines turned inward the port no longer reads back its own latch. Two
        // complementary patterns are tried because a device might happen to hold 0x55 itself, but
        // not 0xAA as well.
        bool echoes = ReadData(ext) == 0x55;
        if (echoes) {
          WriteData(ext, 0xAA);
          echoes = ReadData(ext) == 0xAA;
        }
        if (!echoes) caps |= PORTCAP_BIDIRECTIONAL;
      }
    }
    WriteControl(ext, kCtlIdle);
  }
  ext->Capabilities = caps;
}

// Writes each byte as toggled data lines: v = start ^ v ^ d, held `repeat` write cycles (at least one).
void BriskWrite(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length, UCHAR start, ULONG repeat) {
  PUCHAR port = Reg(ext, 0);
  ULONG cycles = std::max<ULONG>(repeat, 1);
  UCHAR v = start;
  for (ULONG i = 0; i < length; ++i) {
    // With start 0x43 the data 0x10, 0x20, 0x30 goes out as 0x10, 0x73, 0x00. The receiver gets a
    // byte back by XORing start, the previous lines and the present ones. A data byte equal to
    // start leaves the lines as they were.
    v = UCHAR(start ^ v ^ data[i]);
    for (ULONG r = 0; r < cycles; ++r) WRITE_PORT_UCHAR(port, v);
  }
}

// ProbePort has left the control lines idle with the strobe inactive, so these bursts are not
// strobed into the device. The shortest of ten runs counts, because disturbances can only lengthen
// a run.
void AdjustSpeed(PDEVICE_EXTENSION ext) {
  static const UCHAR kZeros[100] = {};
  LARGE_INTEGER frequency;
  LONGLONG shortest = -1;
  for (int run = 0; run < 10; ++run) {
    KIRQL old;
    // At HIGH_LEVEL no ordinary interrupt falls between the two counter reads. The level drops
    // again after each 100-byte run, so interrupts are held back for one burst at a time.
    KeRaiseIrql(HIGH_LEVEL, &old);
    LARGE_INTEGER t0 = KeQueryPerformanceCounter(&frequency);
    BriskWrite(ext, kZeros, sizeof(kZeros), 0x43, 1);
    LARGE_INTEGER t1 = KeQueryPerformanceCounter(nullptr);
    KeLowerIrql(old);
    LONGLONG t = t1.QuadPart - t0.QuadPart;
    if (shortest < 0 || t < shortest) shortest = t;
    KeStallExecutionProcessor(10);
  }
  // shortest x 10^7 / frequency: ns per byte of a 100-byte burst.
  LONGLONG perKHz = frequency.QuadPart / 1000;
  // At a 10 MHz counter, 500 ticks for the 100 bytes give 500 * 1000 / 100 * 1000 / 10000 = 500 ns
  // per byte. A counter slower than 1 kHz would make the divisor zero and yields 0 instead.
  LONGLONG ns = perKHz > 0 ? shortest * 1000 / 100 * 1000 / perKHz : 0;
  ext->FastestWrite = ULONG(std::clamp<LONGLONG>(ns, 0, 0xFFFFFFFF));
  // The class becomes the lowest repeat count of toggle bursts in SelectMode: a port under 800 ns
  // per write holds each byte for two writes, a slower one for a single write.
  ext->SpeedClass = ext->FastestWrite == 0 ? 0 : ext->FastestWrite < 800 ? 2 : 1;
}

// --- Readers of one byte ---

UCHAR NibbleOf(UCHAR lines) {
  // The four lines carry bits 0 to 3 in the order Fault, Select, PError, Busy: Busy, Select and
  // Fault high with PError low give 0x0B.
  return UCHAR(((lines & kFault) ? 1 : 0) | ((lines & kSelect) ? 2 : 0) | ((lines & kPError) ? 4 : 0) |
               ((lines & kBusy) ? 8 : 0));
}

// State 4 means the link is idle in reverse, state 5 that a byte is waiting. From state 4 the
// device must first announce data by pulling nFault low; silence there ends the read without an
// error. The byte then comes as two nibbles, low one first.
NTSTATUS NibbleRead1(PDEVICE_EXTENSION ext, UCHAR* byte, bool record) {
  if (ext->LinkState == 4) {
    if (!NT_SUCCESS(CheckStatus(ext, kFault, 0, ext->DataTimeout, 18))) return kNoMoreData;
    if ((ext->StatusLines & (kAck | kPError)) != (kAck | kPError))
      return RecordFailure(ext, record, ERRCLASS_NIBBLE_READ);
    WriteControl(ext, 0x04);
    if (!NT_SUCCESS(CheckStatus(ext, kPError, 0, ext->ProtocolTimeout, 21)))
      return RecordFailure(ext, record, ERRCLASS_NIBBLE_READ);
    ext->LinkState = 5;
  }
  // No new read happens here. The lines come from the last CheckStatus: the one above, the end of
  // the previous byte, or the negotiation that entered state 5.
  if ((ext->StatusLines & (kAck | kPError | kFault)) != kAck) return RecordFailure(ext, record, ERRCLASS_NIBBLE_READ);
  UCHAR nibbles[2];
  for (UCHAR& nibble : nibbles) {
    WriteControl(ext, 0x06);
    if (!NT_SUCCESS(CheckStatus(ext, kAck, 0, ext->ProtocolTimeout, 9)))
      return RecordFailure(ext, record, ERRCLASS_NIBBLE_READ);
    nibble = NibbleOf(ext->StatusLines);
    WriteControl(ext, 0x04);
    if (!NT_SUCCESS(CheckStatus(ext, kAck, kAck, ext->ProtocolTimeout, 11)))
      return RecordFailure(ext, record, ERRCLASS_NIBBLE_READ);
  }
  *byte = UCHAR(nibbles[0] | (nibbles[1] << 4));
  // After the second nibble nFault tells whether more follows. High means the device has run dry,
  // so nAutoFd goes low and the link returns to state 4; low keeps state 5 for the next call.
  if (ext->StatusLines & kFault) {
    WriteControl(ext, 0x06);
    ext->LinkState = 4;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ECPRead1(PDEVICE_EXTENSION ext, UCHAR* byte, bool record) {
  // A silent device counts as the end of the data and not as a failure, so P1284Read can return a
  // short count.
  if (!NT_SUCCESS(CheckStatus(ext, kAck, 0, ext->ProtocolTimeout, 43))) return kNoMoreData;
  if ((ext->StatusLines & (kBusy | kSelect | kPError)) != (kBusy | kSelect))
    return RecordFailure(ext, record, ERRCLASS_FAST_READ);
  *byte = ReadData(ext);
  // Raising nAutoFd acknowledges the byte and frees the device to change the data lines, so the
  // byte has to be read before this write. Bit 5 stays set to keep the lines inward.
  WriteControl(ext, 0x20);
  if (!NT_SUCCESS(CheckStatus(ext, kAck, kAck, ext->ProtocolTimeout, 45)))
    return RecordFailure(ext, record, ERRCLASS_FAST_READ);
  if ((ext->StatusLines & (kBusy | kAck | kSelect | kPError)) != (kBusy | kAck | kSelect))
    return RecordFailure(ext, record, ERRCLASS_FAST_READ);
  WriteControl(ext, 0x22);
  return STATUS_SUCCESS;
}

// Collects one byte from the status lines in three acknowledged cycles of 2, 3 and 3 bits. 0xB5
// arrives as Fault 1, Select 0, then Busy 1, Fault 0, Select 1, then the same three levels again.
NTSTATUS BriskRead1(PDEVICE_EXTENSION ext, UCHAR* byte, bool record) {
  UCHAR value = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    ULONG timeout = cycle == 0 ? ext->DataTimeout : ext->ProtocolTimeout;
    if (!NT_SUCCESS(CheckStatus(ext, kAck, 0, timeout, 43))) {
      // Silence before the first cycle means there is no further byte; silence inside a byte would
      // leave it incomplete and is a failure.
      return cycle == 0 ? kNoMoreData : RecordFailure(ext, record, ERRCLASS_FAST_READ);
    }
    UCHAR s = ext->StatusLines;
    if ((s & (kAck | kPError)) != 0 || (cycle == 0 && !(s & kBusy)))
      return RecordFailure(ext, record, ERRCLASS_FAST_READ);
    UCHAR b = (s & kBusy) ? 1 : 0;
    UCHAR f = (s & kFault) ? 1 : 0;
    UCHAR sel = (s & kSelect) ? 1 : 0;
    if (cycle == 0) value |= UCHAR(f | (sel << 1));
    if (cycle == 1) value |= UCHAR((b << 2) | (f << 3) | (sel << 4));
    if (cycle == 2) value |= UCHAR((b << 5) | (f << 6) | (sel << 7));
    WriteControl(ext, 0x00);
    if (!NT_SUCCESS(CheckStatus(ext, kAck | kPError, kAck, ext->ProtocolTimeout, 45)))
      return RecordFailure(ext, record, ERRCLASS_FAST_READ);
    WriteControl(ext, 0x02);
  }
  *byte = value;
  return STATUS_SUCCESS;
}

// The termination handshake itself (events 22 to 28), from any negotiated or rejected state.
NTSTATUS Terminate(PDEVICE_EXTENSION ext, bool record) {
  // Taken before the handshake starts, because the device confirms termination by inverting Select
  // against the level it held until now.
  UCHAR before = ext->StatusLines;
  WriteEcr(ext, kEcrPs2);
  WriteControl(ext, kCtlIdle);
  if (NT_SUCCESS(CheckStatus(ext, kAck, 0, ext->ProtocolTimeout, 24))) {
    UCHAR s = ext->StatusLines;
    if ((s & kBusy) && !(s & kAck) && ((s ^ before) & kSelect)) {
      WriteControl(ext, kCtlTerminate);
      if (NT_SUCCESS(CheckStatus(ext, kAck, kAck, ext->ProtocolTimeout, 27)) &&
          (ext->StatusLines & (kBusy | kAck)) == (kBusy | kAck)) {
        WriteControl(ext, kCtlIdle);
        ext->LinkState = 0;
        return STATUS_SUCCESS;
      }
    }
  }
  // Both outcomes leave LinkState at 0, but the reset also clears DeviceIdLength, while a
  // successful handshake keeps the ID that was read.
  NTSTATUS status = RecordFailure(ext, record, ERRCLASS_TERMINATE);
  P1284Reset(ext, true);
  return status;
}

NTSTATUS P1284For2Rev(PDEVICE_EXTENSION ext, bool record) {
  bool fast = ext->NegotiatedRequest == kReqFast2C;
  WriteEcr(ext, kEcrPs2);
  // The data lines turn inward (bit 5) before nInit drops and invites the device to drive them, so
  // the two sides don't drive against each other. Request 0x2C leaves the direction alone because
  // its reverse data uses the status lines.
  WriteControl(ext, fast ? 0x06 : 0x26);
  WriteControl(ext, fast ? 0x02 : 0x22);
  if (!NT_SUCCESS(CheckStatus(ext, kPError, 0, ext->ProtocolTimeout, 40)))
    return RecordFailure(ext, record, ERRCLASS_FORWARD_TO_REVERSE);
  if (fast) {
    ext->LinkState = 3;
    return STATUS_SUCCESS;
  }
  if ((ext->StatusLines & (kSelect | kPError)) != kSelect)
    return RecordFailure(ext, record, ERRCLASS_FORWARD_TO_REVERSE);
  ext->LinkState = 2;
  return STATUS_SUCCESS;
}

NTSTATUS P1284Rev2For(PDEVICE_EXTENSION ext, bool record) {
  bool fast = ext->NegotiatedRequest == kReqFast2C;
  WriteEcr(ext, kEcrPs2);
  WriteControl(ext, fast ? 0x06 : 0x26);
  // The host's data lines stay inward until the device has raised PError to confirm that it let
  // go; the write of 0x06 below then turns them outward. On failure LinkState keeps its reverse
  // value, and the caller decides about a reset.
  if (!NT_SUCCESS(CheckStatus(ext, kPError, kPError, ext->ProtocolTimeout, 49)) || ext->StatusLines <= 0x6F)
    return RecordFailure(ext, record, ERRCLASS_REVERSE_TO_FORWARD);
  WriteControl(ext, 0x06);
  ext->LinkState = 1;
  return STATUS_SUCCESS;
}

bool ReverseIdleLinesRight(PDEVICE_EXTENSION ext) {
  UCHAR s = ReadStatus(ext);
  // State 2 can test Select as well. In state 3 Select carries data bits, so PError low is the
  // whole test.
  if (ext->LinkState == 2) return (s & (kSelect | kPError)) == kSelect;
  return (s & kPError) == 0;
}

bool ContainsCommandSet(const UCHAR* id, ULONG length) {
  // The ID carries a length and no terminating zero, hence the view bounded by length.
  std::string_view text(reinterpret_cast<const char*>(id), length);
  return text.find("CMD:TOVA") != std::string_view::npos;
}

// Polls the FIFO-empty bit (ECR bit 0) at most LoopCount + 1 times.
bool FifoEmpties(PDEVICE_EXTENSION ext) {
  // The 64-bit counter keeps the loop finite even for the largest 32-bit LoopCount, and a
  // LoopCount of 0 still polls once.
  for (ULONGLONG poll = 0; poll <= ULONGLONG(ext->LoopCount); ++poll)
    if (ReadEcr(ext) & 0x01) return true;
  return false;
}

NTSTATUS ECPWriteBurstPoll(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length, bool record) {
  WriteControl(ext, 0x04);
  WriteEcr(ext, kEcrEcp);
  for (ULONG done = 0; done < length;) {
    // A FIFO that does not empty in time is a time-out: writing on would overrun it.
    if (!FifoEmpties(ext)) {
      WriteEcr(ext, kEcrPs2);
      return RecordFailure(ext, record, ERRCLASS_FIFO_BURST);
    }
    // The FIFO was just seen empty, so a block fits without a check per byte: 40 bytes go out as
    // 16, 16 and 8.
    ULONG block = std::min(kFifoBlock, length - done);
    for (ULONG i = 0; i < block; ++i) WRITE_PORT_UCHAR(Fifo(ext), data[done + i]);
    done += block;
  }
  // Bytes still in the FIFO would be lost when the ECR leaves ECP mode, so the last block must
  // drain first.
  bool empty = FifoEmpties(ext);
  WriteEcr(ext, kEcrPs2);
  if (!empty) return RecordFailure(ext, record, ERRCLASS_FIFO_BURST);
  return STATUS_SUCCESS;
}

// The start value has to be on the data lines before the strobe falls. Once the device answers
// with Busy, the bytes follow without a handshake for each one; RepeatCount sets their pace.
// Raising the strobe ends the burst, and P1284WriteBurst then waits for Busy to fall.
NTSTATUS ToggleBurst(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length, bool record) {
  WriteData(ext, ext->ToggleStart);
  WriteControl(ext, 0x05);
  if (!NT_SUCCESS(CheckStatus(ext, kBusy, kBusy, ext->DataTimeout, 36)) || ext->StatusLines < 0xF0)
    return RecordFailure(ext, record, ERRCLASS_FAST_BURST);
  BriskWrite(ext, data, length, ext->ToggleStart, ext->RepeatCount);
  WriteControl(ext, 0x04);
  return STATUS_SUCCESS;
}

}  // namespace

// --- Borrowing the port ---

NTSTATUS StartDocPort(PDEVICE_EXTENSION ext) {
  // Calls nest through DocumentCount: the first borrows the port and later ones just count. A
  // refused borrow leaves the count unchanged, so it must not be paired with EndDocPort.
  if (ext->DocumentCount == 0) {
    if (!ext->TryAllocatePort || !ext->TryAllocatePort(ext->PortContext)) return STATUS_DEVICE_BUSY;
    ext->PortBorrowed = 1;
    // Another driver may have changed the registers since the port was given back. During OpenPort
    // nothing has been saved yet, and LinkOpen is still 0.
    if (ext->LinkOpen) RestorePort(ext);
  }
  ++ext->DocumentCount;
  return STATUS_SUCCESS;
}

NTSTATUS EndDocPort(PDEVICE_EXTENSION ext) {
  if (ext->DocumentCount == 0) return STATUS_INVALID_DEVICE_REQUEST;
  if (--ext->DocumentCount == 0 && ext->PortBorrowed) {
    // A link left in reverse is turned forward before the port goes to others. The result is
    // ignored, since the port has to be freed in either case.
    if (ext->LinkState == 2 || ext->LinkState == 3) P1284Rev2For(ext, false);
    // The registers must be saved while the port is still borrowed; StartDocPort writes them back
    // on the next borrow.
    if (ext->LinkOpen) SavePort(ext);
    ext->FreePort(ext->PortContext);
    ext->PortBorrowed = 0;
  }
  return STATUS_SUCCESS;
}

// --- Link open and close ---

NTSTATUS OpenPort(PDEVICE_EXTENSION ext) {
  NTSTATUS status = StartDocPort(ext);
  if (!NT_SUCCESS(status)) return status;
  try {
    ReadSettings(ext);
  } catch (...) {
    EndDocPort(ext);  // the port goes back before the failure reaches the request
    throw;
  }
  ext->ChipFlag = IsChipBase(reinterpret_cast<ULONG_PTR>(ext->PortBase)) ? 1 : 0;
  if (ext->ChipFlag) {
    ext->ChipAtOpen = READ_PORT_UCHAR(Reg(ext, kChipRegister));
    WRITE_PORT_UCHAR(Reg(ext, kChipRegister), kChipValue);
  }
  // SelectMode needs the capabilities found here and the speed class from AdjustSpeed, so both run
  // before it.
  ProbePort(ext);
  ext->Reserved[0] = ext->Reserved[1] = 0xFFFFFFFF;
  AdjustSpeed(ext);
  WriteData(ext, 0);
  SelectMode(ext, ext->RequestedMode, ext->SpeedFloor);
  ext->LinkState = 0;
  // Set before EndDocPort, so that this first return of the port already saves the registers which
  // the next StartDocPort restores.
  ext->LinkOpen = 1;
  EndDocPort(ext);
  return STATUS_SUCCESS;
}

void SelectMode(PDEVICE_EXTENSION ext, ULONG mode, ULONG speed) {
  // Mode 1 is taken as asked, and mode 2 passes over ECP even where the port has it. Other numbers
  // get the best the port offers: ECP, then bidirectional, then mode 1.
  if (mode == 1) {
    ext->LinkMode = 1;
  } else if (mode != 2 && (ext->Capabilities & PORTCAP_ECP)) {
    ext->LinkMode = 3;
  } else if (ext->Capabilities & PORTCAP_BIDIRECTIONAL) {
    ext->LinkMode = 2;
  } else {
    ext->LinkMode = 1;
  }
  static constexpr ULONG kRequestOfMode[4] = {0, kReqFast2C, kReqFast28, kReqEcp};
  ext->ModeRequest = kRequestOfMode[ext->LinkMode];
  // ECP leaves the pace to the FIFO hardware and needs no repeats. Otherwise the larger value
  // wins: floor 0 with class 2 gives 2, floor 5 with class 2 gives 5.
  ext->RepeatCount = ext->LinkMode == 3 ? 0 : std::max(speed, ext->SpeedClass);
}

void ClosePort(PDEVICE_EXTENSION ext) {
  if (ext->LinkOpen) {
    // Cleared first, so that StartDocPort does not restore the link's registers and EndDocPort
    // does not save them; the values found at open go back instead.
    ext->LinkOpen = 0;
    if (NT_SUCCESS(StartDocPort(ext))) {
      WriteEcr(ext, kEcrPs2);
      WriteControl(ext, kCtlIdle);
      WriteEcr(ext, ext->EcrAtOpen);
      if (ext->ChipFlag) WRITE_PORT_UCHAR(Reg(ext, kChipRegister), ext->ChipAtOpen);
      EndDocPort(ext);
    }
  }
  // A document still open keeps the count above zero, so the EndDocPort above does not free the
  // port and it is freed here.
  if (ext->PortBorrowed) {
    ext->FreePort(ext->PortContext);
    ext->PortBorrowed = 0;
  }
  ext->DocumentCount = 0;
  ext->DocumentStarted = 0;
  ext->LinkState = 0;
}

// --- Negotiation and termination ---

void P1284Reset(PDEVICE_EXTENSION ext, bool pulse) {
  // Four writes stretch the low pulse on nInit over four bus cycles. Without pulse the lines just
  // return to idle. Both ways drop the stored device ID by clearing its length.
  WriteEcr(ext, kEcrPs2);
  if (pulse)
    for (int i = 0; i < 4; ++i) WriteControl(ext, kCtlReset);
  WriteControl(ext, kCtlIdle);
  ext->LinkState = 0;
  ext->DeviceIdLength = 0;
}

NTSTATUS P1284Open(PDEVICE_EXTENSION ext, ULONG request, bool record) {
  ULONG errorClass;
  switch (request) {
    case kReqNibble:
    case kReqEcp:
    case kReqFast28:
    case kReqFast2C: errorClass = ERRCLASS_NEGOTIATE_DATA; break;
    case kReqNibbleId:
    case kReqEcpId: errorClass = ERRCLASS_NEGOTIATE_ID; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  // Step 1: the device idle (nAck high).
  NTSTATUS status = CheckStatus(ext, kAck, kAck, ext->DataTimeout, 1);
  // Nothing has been written yet, so a device that is not idle needs no reset, and the failure is
  // not recorded.
  if (!NT_SUCCESS(status)) return status;
  // Event 0 to 2: request byte, nSelectIn high and nAutoFd low; the device answers nAck low with
  // PError, Select and nFault high [2].
  WriteEcr(ext, kEcrPs2);
  WriteControl(ext, kCtlIdle);
  WriteData(ext, UCHAR(request));
  WriteControl(ext, 0x06);
  status = CheckStatus(ext, kAck | kPError | kSelect | kFault, kPError | kSelect | kFault, ext->ProtocolTimeout, 2);
  // No answer to the request suggests a device without IEEE 1284 support. The lines return to idle
  // without a reset pulse, and the last-error word stays as it was.
  if (!NT_SUCCESS(status)) {
    P1284Reset(ext, false);
    return status;
  }
  // Events 3 to 6: strobe the byte in; the device raises nAck with its answer on the lines [6].
  WriteControl(ext, 0x07);
  WriteControl(ext, 0x04);
  if (!NT_SUCCESS(CheckStatus(ext, kAck, kAck, ext->ProtocolTimeout, 6))) {
    status = RecordFailure(ext, record, errorClass);
    P1284Reset(ext, true);
    return status;
  }
  // Xflag: low accepts plain nibble mode, high accepts every other request.
  bool xflag = (ext->StatusLines & kSelect) != 0;
  // Rejection is the case where both sides are equal: kReqNibble with Select high, or another
  // request with Select low. The device did answer, so the link is terminated properly rather than
  // reset.
  if ((request == kReqNibble) == xflag) {
    Terminate(ext, false);
    return STATUS_NOT_SUPPORTED;
  }
  if (request != kReqNibble && request != kReqNibbleId) {
    // 0x58 is Ack, Select and Fault high with Busy and PError low. Lowering nAutoFd then asks for
    // the forward phase, and PError high confirms it; after that the link is in state 1.
    if (ext->StatusLines == 0x58) {
      WriteControl(ext, 0x06);
      if (NT_SUCCESS(CheckStatus(ext, kPError, kPError, ext->ProtocolTimeout, 31)) && ext->StatusLines > 0x6F) {
        ext->EcpChannelAddress = 0;
        ext->NegotiatedRequest = request;
        ext->LinkState = 1;
        return STATUS_SUCCESS;
      }
    }
  } else {
    UCHAR lines = ext->StatusLines & (kPError | kFault);
    // PError and Fault both low mean that data is waiting (state 5), both high that there is none
    // yet (state 4). A mix of the two falls through to the failure below.
    if (lines == 0 || lines == (kPError | kFault)) {
      if (lines != 0) WriteControl(ext, 0x06);
      ext->LinkState = lines == 0 ? 5 : 4;
      ext->NegotiatedRequest = request;
      return STATUS_SUCCESS;
    }
  }
  status = RecordFailure(ext, record, errorClass);
  P1284Reset(ext, true);
  return status;
}

NTSTATUS P1284Close(PDEVICE_EXTENSION ext, bool record) {
  if (ext->LinkState == 0) return STATUS_SUCCESS;
  // Termination starts from the forward direction, so a reverse link is turned first. If that
  // fails, the reset takes the place of the handshake and the link still ends in state 0.
  if (ext->LinkState == 2 || ext->LinkState == 3) {
    NTSTATUS status = P1284Rev2For(ext, record);
    if (!NT_SUCCESS(status)) {
      P1284Reset(ext, true);
      return status;
    }
  }
  return Terminate(ext, record);
}

// --- Idle checks ---

NTSTATUS ForceForwardIdle(PDEVICE_EXTENSION ext, bool record) {
  switch (ext->LinkState) {
    case 1:
      if (ReadStatus(ext) >= 0xF0) return STATUS_SUCCESS;
      return RecordFailure(ext, record, ERRCLASS_IDLE_FORWARD);
    case 2:
    case 3:
      if (ReverseIdleLinesRight(ext)) return P1284Rev2For(ext, record);
      return RecordFailure(ext, record, ERRCLASS_IDLE_REVERSE);
    // States 0, 4 and 5 have no forward direction to return to; they fail without touching the
    // port or the last-error word.
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

NTSTATUS ForceReverseIdle(PDEVICE_EXTENSION ext, bool record) {
  switch (ext->LinkState) {
    case 1:
      if (ReadStatus(ext) >= 0xF0) return P1284For2Rev(ext, record);
      return RecordFailure(ext, record, ERRCLASS_IDLE_FORWARD);
    case 2:
    case 3:
      if (ReverseIdleLinesRight(ext)) return STATUS_SUCCESS;
      return RecordFailure(ext, record, ERRCLASS_IDLE_REVERSE);
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

// --- Device ID ---

NTSTATUS GetDeviceId(PDEVICE_EXTENSION ext) {
  // A link that proves idle keeps the ID already stored, which avoids a reset and a new
  // negotiation.
  if (ext->LinkState >= 1 && ext->LinkState <= 3 && NT_SUCCESS(ForceForwardIdle(ext, false))) return STATUS_SUCCESS;
  P1284Reset(ext, true);
  NTSTATUS status = P1284Open(ext, kReqNibbleId, true);
  if (NT_SUCCESS(status)) {
    ULONG got = 0;
    status = P1284Read(ext, ext->DeviceId, 2, &got, true);
    ext->DeviceIdLength = 0;
    if (NT_SUCCESS(status) && got == 2) {
      // The first two bytes hold the total length, high byte first and including themselves: 0x00
      // 0x4A means 74, so 72 more are read. The clamp keeps the subtraction from wrapping and the
      // read inside DeviceId.
      ULONG length = std::clamp<ULONG>(tova::LoadBe16(ext->DeviceId), 2, kDeviceIdMax);
      ULONG rest = 0;
      status = P1284Read(ext, ext->DeviceId + 2, length - 2, &rest, true);
      ext->DeviceIdLength = rest + 2;
    }
    if (NT_SUCCESS(status)) status = P1284Close(ext, true);
  }
  if (!NT_SUCCESS(status)) {
    P1284Reset(ext, false);
    return status;
  }
  if (ext->DeviceIdLength > 2 && ContainsCommandSet(ext->DeviceId + 2, ext->DeviceIdLength - 2))
    P1284Open(ext, ext->ModeRequest, true);  // its result is not reported
  return STATUS_SUCCESS;
}

// --- Transfers ---

NTSTATUS ECPWrite1(PDEVICE_EXTENSION ext, UCHAR value, bool record) {
  WriteEcr(ext, kEcrPs2);
  WriteData(ext, value);
  WriteControl(ext, 0x04);
  WriteControl(ext, 0x05);
  if (!NT_SUCCESS(CheckStatus(ext, kBusy, kBusy, ext->DataTimeout, 36)) || ext->StatusLines < 0xF0)
    return RecordFailure(ext, record, ERRCLASS_SINGLE_WRITE);
  WriteControl(ext, 0x04);
  if (!NT_SUCCESS(CheckStatus(ext, kBusy, 0, ext->ProtocolTimeout, 32)) || ext->StatusLines <= 0x6F)
    return RecordFailure(ext, record, ERRCLASS_SINGLE_WRITE);
  return STATUS_SUCCESS;
}

NTSTATUS P1284WriteBurst(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length, bool record) {
  bool ecp = ext->LinkMode == 3;
  // The header bytes go singly (one more in ECP mode); the count is clamped to the data.
  ULONGLONG singles = std::min<ULONGLONG>(ULONGLONG(ext->HeaderLength) + (ecp ? 1 : 0), length);
  for (ULONG i = 0; i < singles; ++i) {
    NTSTATUS status = ECPWrite1(ext, data[i], record);
    if (!NT_SUCCESS(status)) return status;
  }
  ULONG rest = length - ULONG(singles);
  // Also covers an empty write, which succeeds without touching the port.
  if (rest == 0) return STATUS_SUCCESS;  // nothing left to burst
  NTSTATUS status =
      ecp ? ECPWriteBurstPoll(ext, data + singles, rest, record) : ToggleBurst(ext, data + singles, rest, record);
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(CheckStatus(ext, kBusy, 0, ext->ProtocolTimeout, 32)) || ext->StatusLines <= 0x6F)
    return RecordFailure(ext, record, ERRCLASS_FAST_BURST);
  return STATUS_SUCCESS;
}

NTSTATUS P1284Read(PDEVICE_EXTENSION ext, UCHAR* buffer, ULONG length, ULONG* read, bool record) {
  *read = 0;
  WriteEcr(ext, kEcrPs2);
  // The reader is chosen anew for each byte because NibbleRead1 moves between states 4 and 5. The
  // link must already be in reverse. A short count still returns success, and after a failure
  // *read tells how many bytes arrived.
  while (*read < length) {
    UCHAR byte = 0;
    NTSTATUS status;
    if (ext->LinkState == 4 || ext->LinkState == 5) {
      status = NibbleRead1(ext, &byte, record);
    } else if (ext->NegotiatedRequest == kReqFast2C) {
      status = BriskRead1(ext, &byte, record);
    } else {
      status = ECPRead1(ext, &byte, record);
    }
    if (status == kNoMoreData) break;
    if (!NT_SUCCESS(status)) return status;
    buffer[(*read)++] = byte;
  }
  return STATUS_SUCCESS;
}

}  // namespace tova::portdriver
