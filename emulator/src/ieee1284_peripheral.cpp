// The VX-20's IEEE 1284 interface state machine. Event numbers in comments are those of IEEE 1284.
#include "emulator/ieee1284_peripheral.h"

#include <numeric>
#include <optional>

#include "tova/bytes.h"

namespace tova::emulator {
namespace {

using sim::kCtlAutoFeed;
using sim::kCtlInit;
using sim::kCtlSelectIn;
using sim::kCtlStrobe;

constexpr std::uint8_t kNibbleMode = 0x00;
constexpr std::uint8_t kNibbleDeviceId = 0x04;
constexpr std::uint8_t kEcpMode = 0x10;
constexpr std::uint8_t kEcpDeviceId = 0x14;
constexpr std::uint8_t kFastMode28 = 0x28;
constexpr std::uint8_t kFastMode2C = 0x2C;

bool Active(std::uint8_t c) { return (c & kCtlSelectIn) == 0; }
bool Strobe(std::uint8_t c) { return (c & kCtlStrobe) != 0; }
bool AutoFeed(std::uint8_t c) { return (c & kCtlAutoFeed) != 0; }
bool InitLow(std::uint8_t c) { return (c & kCtlInit) == 0; }
bool ResetLine(std::uint8_t c) { return InitLow(c) && !Active(c); }

// A run of bus cycles with unchanged data lines.
struct Run {
  std::uint8_t value;
  std::size_t length;
};

// The bytes of a toggle burst whose every byte was held `repeat` cycles: a run of k * repeat cycles
// is a byte followed by k - 1 bytes equal to the toggle start (which leave the lines unchanged).
// nullopt when a run is not a whole number of bytes.
std::optional<std::vector<std::uint8_t>> ReadToggles(const std::vector<Run>& runs, std::uint8_t seed,
                                                     std::size_t repeat) {
  std::vector<std::uint8_t> out;
  std::uint8_t lines = seed;
  for (const Run& r : runs) {
    if (r.length % repeat != 0) return std::nullopt;
    out.push_back(std::uint8_t(seed ^ lines ^ r.value));
    out.insert(out.end(), r.length / repeat - 1, seed);
    lines = r.value;
  }
  return out;
}

// Whether `bytes` are the last `skip` bytes of a packet whose head came before, then whole packets up
// to their end. Everything the host sends is packets: a head {u16 code, u16 length with the head},
// then the body.
bool EndsOnPackets(std::span<const std::uint8_t> bytes, std::size_t skip) {
  std::size_t at = skip;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const std::size_t length = LoadLe16(bytes.data() + at + 2);
    if (length < 4) return false;
    at += length;
  }
  return at == bytes.size();
}

}  // namespace

Ieee1284Peripheral::Ieee1284Peripheral() {
  SetDeviceId(kVx20DeviceId);
  CompatIdleLocked();
}

void Ieee1284Peripheral::SetSink(Sink sink) {
  std::lock_guard deliver(deliverLock_);
  std::lock_guard g(lock_);
  sink_ = std::move(sink);
}

void Ieee1284Peripheral::SetResetHandler(std::function<void()> handler) {
  std::lock_guard deliver(deliverLock_);
  std::lock_guard g(lock_);
  resetHandler_ = std::move(handler);
}

void Ieee1284Peripheral::SetDeviceId(std::string_view id) {
  std::vector<std::uint8_t> raw;
  PutBe16(raw, std::uint16_t(id.size() + 2));
  raw.insert(raw.end(), id.begin(), id.end());
  SetRawDeviceId(std::move(raw));
}

void Ieee1284Peripheral::SetRawDeviceId(std::vector<std::uint8_t> raw) {
  std::lock_guard g(lock_);
  deviceIdAnswer_ = std::move(raw);
}

void Ieee1284Peripheral::RejectRequest(std::uint8_t request) {
  std::lock_guard g(lock_);
  rejected_.insert(request);
}

void Ieee1284Peripheral::SetFault(PeripheralFault fault) {
  std::lock_guard g(lock_);
  fault_ = fault;
}

void Ieee1284Peripheral::QueueReverse(std::span<const std::uint8_t> bytes) {
  std::lock_guard g(lock_);
  reverse_.insert(reverse_.end(), bytes.begin(), bytes.end());
  if (reverseFromId_) return;
  // Event 18: the host waits in reverse idle; tell it data are there.
  if (mode_ == PeripheralMode::Nibble && step_ == Step::NibbleIdle) lines_.nFault = false;
  if (mode_ == PeripheralMode::Reverse && AutoFeed(control_) && (step_ == Step::Idle || step_ == Step::ReverseWaitHost))
    PresentReverseLocked();
}

std::size_t Ieee1284Peripheral::ReverseQueued() const {
  std::lock_guard g(lock_);
  return reverse_.size();
}

std::vector<std::uint8_t> Ieee1284Peripheral::Received() const {
  std::lock_guard g(lock_);
  return received_;
}

void Ieee1284Peripheral::ClearReceived() {
  std::lock_guard g(lock_);
  received_.clear();
}

PeripheralMode Ieee1284Peripheral::Mode() const {
  std::lock_guard g(lock_);
  return mode_;
}

std::uint8_t Ieee1284Peripheral::NegotiatedRequest() const {
  std::lock_guard g(lock_);
  return request_;
}

unsigned Ieee1284Peripheral::Resets() const {
  std::lock_guard g(lock_);
  return resets_;
}

unsigned Ieee1284Peripheral::Negotiations() const {
  std::lock_guard g(lock_);
  return negotiations_;
}

unsigned Ieee1284Peripheral::UnframedBursts() const {
  std::lock_guard g(lock_);
  return unframedBursts_;
}

sim::PeripheralLines Ieee1284Peripheral::Lines() const {
  std::lock_guard g(lock_);
  return lines_;
}

void Ieee1284Peripheral::Deliver() {
  std::lock_guard deliver(deliverLock_);
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> resets;
  Sink sink;
  std::function<void()> onReset;
  {
    std::lock_guard g(lock_);
    if (pending_.empty() && resetMarks_.empty()) return;
    bytes.swap(pending_);
    resets.swap(resetMarks_);
    sink = sink_;
    onReset = resetHandler_;
  }
  // The bytes in the order they came, each reset between the bytes it fell between.
  std::size_t from = 0;
  for (std::size_t mark : resets) {
    if (sink && mark > from) sink(std::span(bytes).subspan(from, mark - from));
    from = std::max(from, mark);
    if (sink && onReset) onReset();  // no sink: nothing is connected behind the interface
  }
  if (sink && bytes.size() > from) sink(std::span(bytes).subspan(from));
}

bool Ieee1284Peripheral::Supports(std::uint8_t request) const {
  switch (request) {
    case kNibbleMode:
    case kNibbleDeviceId:
    case kEcpMode:
    case kEcpDeviceId:
    case kFastMode28:
    case kFastMode2C: return rejected_.count(request) == 0;
    default: return false;
  }
}

void Ieee1284Peripheral::ReceiveLocked(std::uint8_t value) {
  pending_.push_back(value);
  received_.push_back(value);
}

void Ieee1284Peripheral::CompatIdleLocked() {
  mode_ = PeripheralMode::Compatibility;
  step_ = Step::Idle;
  lines_ = sim::PeripheralLines{.busy = false, .nAck = true, .pError = false, .select = true, .nFault = true};
  reverseFromId_ = false;
  idStream_.clear();
  singles_.clear();
  nibbleIndex_ = 0;
  cycleIndex_ = 0;
}

void Ieee1284Peripheral::ResetLocked() {
  CompatIdleLocked();
  reverse_.clear();
  request_ = 0;
}

void Ieee1284Peripheral::OnControl(std::uint8_t control, std::uint8_t dataLines) {
  std::lock_guard g(lock_);
  ControlLocked(control, dataLines);
}

void Ieee1284Peripheral::ControlLocked(std::uint8_t c, std::uint8_t data) {
  std::uint8_t prev = control_;
  control_ = c;
  if (ResetLine(c)) {
    if (!ResetLine(prev)) {
      ++resets_;
      resetMarks_.push_back(pending_.size());
    }
    ResetLocked();
    return;
  }
  switch (mode_) {
    case PeripheralMode::Compatibility:
      if (Active(c) && AutoFeed(c) && !Strobe(c)) {
        NegotiationLocked(c, data);
      } else if (!Active(c)) {
        // Compatibility handshake: the byte is latched at nStrobe low and taken at its release.
        if (step_ == Step::Idle && Strobe(c) && !Strobe(prev)) {
          strobeLines_ = data;
          lines_.busy = true;
          step_ = Step::CompatLatched;
        } else if (step_ == Step::CompatLatched && !Strobe(c)) {
          ReceiveLocked(strobeLines_);
          lines_.nAck = false;
          step_ = Step::CompatAck;
        }
      }
      return;
    case PeripheralMode::Negotiating: NegotiationLocked(c, data); return;
    case PeripheralMode::Rejected:
      if (!Active(c)) StartTerminationLocked();
      return;
    case PeripheralMode::Nibble:
      if (!Active(c)) {
        StartTerminationLocked();
      } else {
        NibbleLocked(c);
      }
      return;
    case PeripheralMode::Forward:
      if (!Active(c)) {
        StartTerminationLocked();
      } else {
        ForwardLocked(c, data);
      }
      return;
    case PeripheralMode::Reverse:
      if (!Active(c)) {
        StartTerminationLocked();
      } else {
        ReverseLocked(c);
      }
      return;
    case PeripheralMode::Terminating:
      if (Active(c)) {
        // The host gave up the termination and starts over.
        CompatIdleLocked();
        ControlLocked(c, data);
      } else if (step_ == Step::TermWaitHostAck && AutoFeed(c)) {
        lines_.nAck = true;  // events 26/27: compatibility status, nAck high
        step_ = Step::TermWaitEnd;
      } else if (step_ == Step::TermWaitEnd && !AutoFeed(c)) {
        CompatIdleLocked();  // event 28 seen
      }
      return;
  }
}

void Ieee1284Peripheral::NegotiationLocked(std::uint8_t c, std::uint8_t data) {
  if (mode_ == PeripheralMode::Compatibility) {
    // Event 1 seen: answer with event 2 (nAck low, PError, Select and nFault high).
    if (fault_ == PeripheralFault::NoNegotiation) return;
    ++negotiations_;
    request_ = data;
    mode_ = PeripheralMode::Negotiating;
    step_ = Step::WaitStrobe;
    lines_.nAck = false;
    lines_.pError = true;
    lines_.select = true;
    lines_.nFault = true;
    return;
  }
  if (!Active(c)) {
    CompatIdleLocked();
    return;
  }
  switch (step_) {
    case Step::WaitStrobe:
      if (Strobe(c)) {
        request_ = data;  // event 3: the extensibility byte is latched
        step_ = Step::WaitStrobeRelease;
      }
      return;
    case Step::WaitStrobeRelease:
      if (!Strobe(c) && !AutoFeed(c) && fault_ != PeripheralFault::NoNegotiationAck) DecideModeLocked();
      return;
    case Step::WaitHostAck:
      if (AutoFeed(c)) {
        // Events 30/31: the host acknowledged, forward idle.
        mode_ = PeripheralMode::Forward;
        ForwardReadyLocked();
      }
      return;
    default: return;
  }
}

void Ieee1284Peripheral::DecideModeLocked() {
  bool supported = Supports(request_);
  // Events 5/6: Xflag answers the request (low means yes for plain nibble mode, high for the others).
  lines_.select = request_ == kNibbleMode ? !supported : supported;
  lines_.nAck = true;
  if (!supported) {
    mode_ = PeripheralMode::Rejected;
    step_ = Step::Idle;
    return;
  }
  reverseFromId_ = request_ == kNibbleDeviceId || request_ == kEcpDeviceId;
  idStream_.clear();
  if (reverseFromId_) idStream_.assign(deviceIdAnswer_.begin(), deviceIdAnswer_.end());
  singles_.clear();
  if (request_ == kNibbleMode || request_ == kNibbleDeviceId) {
    mode_ = PeripheralMode::Nibble;
    nibbleIndex_ = 0;
    bool available = ReverseAvailableLocked();
    lines_.busy = false;
    lines_.nFault = !available;
    lines_.pError = !available;
    step_ = available ? Step::NibbleReady : Step::NibbleWaitIdle;
    return;
  }
  lines_.busy = false;
  lines_.pError = false;
  lines_.nFault = true;
  lines_.select = true;
  step_ = Step::WaitHostAck;
}

void Ieee1284Peripheral::StartTerminationLocked() {
  if (fault_ == PeripheralFault::NoTermination) return;
  // Events 23/24: BUSY and nFault high, Xflag toggled, nAck low.
  bool select = lines_.select;
  lines_.busy = true;
  lines_.nFault = true;
  lines_.select = !select;
  lines_.nAck = false;
  lines_.drivesData = false;
  mode_ = PeripheralMode::Terminating;
  step_ = Step::TermWaitHostAck;
  reverseFromId_ = false;
  idStream_.clear();
}

// --- forward ---

void Ieee1284Peripheral::ForwardReadyLocked() {
  lines_.busy = fault_ != PeripheralFault::NotReady;
  lines_.nAck = true;
  lines_.pError = true;
  lines_.select = true;
  lines_.nFault = true;
  lines_.drivesData = false;
  step_ = Step::Idle;
}

void Ieee1284Peripheral::ForwardLocked(std::uint8_t c, std::uint8_t data) {
  if (InitLow(c)) {
    // Events 39/40: reverse request, answered by PError low.
    if (fault_ == PeripheralFault::NoTurnToReverse) return;
    mode_ = PeripheralMode::Reverse;
    step_ = Step::Idle;
    cycleIndex_ = 0;
    ReverseIdleLinesLocked();
    if (AutoFeed(c)) PresentReverseLocked();
    return;
  }
  if ((step_ == Step::Idle || step_ == Step::AckHeld) && Strobe(c)) {
    strobeLines_ = data;
    burstCycles_.clear();
    lines_.busy = fault_ != PeripheralFault::NotReady;
    step_ = Step::StrobeLow;
  } else if (step_ == Step::StrobeLow && !Strobe(c)) {
    EndStrobeLocked();
  }
}

void Ieee1284Peripheral::OnData(std::uint8_t value) {
  std::lock_guard g(lock_);
  if (mode_ == PeripheralMode::Forward && step_ == Step::StrobeLow) burstCycles_.push_back(value);
}

void Ieee1284Peripheral::EndStrobeLocked() {
  if (fault_ == PeripheralFault::NoStrobeAck) {
    step_ = Step::Idle;
    return;
  }
  if (burstCycles_.empty()) {
    ReceiveLocked(strobeLines_);
    singles_.push_back(strobeLines_);
  } else {
    DecodeBurstLocked();
    singles_.clear();
  }
  lines_.busy = false;  // acknowledge: held until the host has seen it
  step_ = Step::AckHeld;
}

// A toggle burst is read from its framing: the host sends each packet's head singly (the header
// length) and bursts the rest, or bursts whole packets; so the burst ends on a packet end. The repeat
// count is the one under which the cycles read as such bytes: every run of unchanged lines a whole
// number of bytes and the packet lengths adding up to the burst's end, the largest such count first
// (a smaller one reads toggle-start bytes into every hold). The count found is the link's; a burst
// that frames no packets (test data) is read with it. Before any framed burst such a burst is read
// with the largest count that divides every run, and counted as unframed.
void Ieee1284Peripheral::DecodeBurstLocked() {
  std::vector<Run> runs;
  for (std::uint8_t v : burstCycles_) {
    if (!runs.empty() && runs.back().value == v) {
      ++runs.back().length;
    } else {
      runs.push_back({v, 1});
    }
  }
  std::size_t whole = 0;  // every repeat count that reads the runs as whole bytes divides this
  for (const Run& r : runs) whole = std::gcd(whole, r.length);
  const std::uint8_t seed = strobeLines_;

  std::optional<std::vector<std::uint8_t>> bytes;
  auto framed = [&](std::size_t skip) {
    for (std::size_t repeat = whole; repeat >= 1; --repeat) {
      if (whole % repeat != 0) continue;
      auto candidate = ReadToggles(runs, seed, repeat);
      if (candidate && EndsOnPackets(*candidate, skip)) {
        bytes = std::move(candidate);
        repeat_ = repeat;
        return true;
      }
    }
    return false;
  };
  // The head sent singly just before announces the bytes of its packet still to come.
  const std::size_t n = singles_.size();
  const std::size_t announced = n >= 4 ? LoadLe16(singles_.data() + n - 2) : 0;
  if (!(announced >= 4 && framed(announced - 4)) && !framed(0)) {
    ++unframedBursts_;
    bytes = ReadToggles(runs, seed, repeat_ != 0 && whole % repeat_ == 0 ? repeat_ : whole);
  }
  for (std::uint8_t b : *bytes) ReceiveLocked(b);
}

bool Ieee1284Peripheral::OnEcpForward(std::uint8_t value, bool command) {
  std::lock_guard g(lock_);
  if (mode_ != PeripheralMode::Forward || (step_ != Step::Idle && step_ != Step::AckHeld)) return false;
  if (fault_ == PeripheralFault::FifoStall || fault_ == PeripheralFault::NotReady) return false;
  if (!command) ReceiveLocked(value);
  lines_.busy = false;
  step_ = Step::AckHeld;
  return true;
}

void Ieee1284Peripheral::OnStatusSampled() {
  std::lock_guard g(lock_);
  if (mode_ == PeripheralMode::Forward && step_ == Step::AckHeld) {
    lines_.busy = fault_ != PeripheralFault::NotReady;
    step_ = Step::Idle;
  } else if (mode_ == PeripheralMode::Compatibility && step_ == Step::CompatAck) {
    lines_.nAck = true;
    lines_.busy = false;
    step_ = Step::Idle;
  }
}

// --- nibble mode ---

bool Ieee1284Peripheral::ReverseAvailableLocked() const {
  return reverseFromId_ ? !idStream_.empty() : !reverse_.empty();
}

std::uint8_t Ieee1284Peripheral::PopReverseLocked() {
  auto& source = reverseFromId_ ? idStream_ : reverse_;
  std::uint8_t value = source.front();
  source.pop_front();
  return value;
}

void Ieee1284Peripheral::NibbleLocked(std::uint8_t c) {
  switch (step_) {
    case Step::NibbleWaitIdle:
      if (AutoFeed(c)) {
        step_ = Step::NibbleIdle;
        if (ReverseAvailableLocked()) lines_.nFault = false;  // event 18
      }
      return;
    case Step::NibbleIdle:
      if (!AutoFeed(c) && !lines_.nFault) {
        lines_.pError = false;  // events 20/21
        step_ = Step::NibbleReady;
      }
      return;
    case Step::NibbleReady:
      if (AutoFeed(c) && fault_ != PeripheralFault::StallReverse && ReverseAvailableLocked()) PresentNibbleLocked();
      return;
    case Step::NibblePresented:
      if (!AutoFeed(c)) {
        lines_.nAck = true;  // event 11
        if (nibbleIndex_ == 0) {
          nibbleIndex_ = 1;
          step_ = Step::NibbleReady;
          return;
        }
        PopReverseLocked();
        nibbleIndex_ = 0;
        bool more = ReverseAvailableLocked();
        lines_.nFault = !more;
        lines_.pError = !more;
        lines_.busy = false;
        lines_.select = true;
        step_ = more ? Step::NibbleReady : Step::NibbleWaitIdle;
      }
      return;
    default: return;
  }
}

void Ieee1284Peripheral::PresentNibbleLocked() {
  // Event 9: the nibble on nFault, Select, PError and BUSY (bits 0 to 3), then nAck low.
  const auto& source = reverseFromId_ ? idStream_ : reverse_;
  std::uint8_t byte = source.front();
  std::uint8_t nibble = nibbleIndex_ == 0 ? (byte & 0x0F) : (byte >> 4);
  lines_.nFault = (nibble & 1) != 0;
  lines_.select = (nibble & 2) != 0;
  lines_.pError = (nibble & 4) != 0;
  lines_.busy = (nibble & 8) != 0;
  lines_.nAck = false;
  step_ = Step::NibblePresented;
}

// --- reverse (ECP and fast modes) ---

void Ieee1284Peripheral::ReverseIdleLinesLocked() {
  lines_.nAck = true;
  lines_.pError = false;
  lines_.select = true;
  lines_.busy = true;
  lines_.nFault = true;
  lines_.drivesData = false;
}

void Ieee1284Peripheral::ReverseLocked(std::uint8_t c) {
  if (!InitLow(c)) {
    // Events 47/49: the host ends the reverse request; back to forward idle.
    if (fault_ == PeripheralFault::NoTurnToForward) return;
    mode_ = PeripheralMode::Forward;
    ForwardReadyLocked();
    return;
  }
  if (AutoFeed(c) && (step_ == Step::Idle || step_ == Step::ReverseWaitHost)) {
    step_ = Step::Idle;
    PresentReverseLocked();
  } else if (!AutoFeed(c) && step_ == Step::ReversePresented) {
    // Events 44/45: the host took the byte (or the cycle).
    lines_.nAck = true;
    lines_.pError = false;
    if (request_ == kFastMode2C) {
      if (++cycleIndex_ == 3) {
        cycleIndex_ = 0;
        PopReverseLocked();
      }
    } else {
      lines_.drivesData = false;
      PopReverseLocked();
    }
    step_ = Step::ReverseWaitHost;
  }
}

void Ieee1284Peripheral::PresentReverseLocked() {
  if (fault_ == PeripheralFault::StallReverse || !ReverseAvailableLocked()) return;
  const auto& source = reverseFromId_ ? idStream_ : reverse_;
  std::uint8_t byte = source.front();
  if (request_ == kFastMode2C) {
    // One of three cycles: BUSY (a marker in the first), nFault and Select carry the bits.
    switch (cycleIndex_) {
      case 0:
        lines_.busy = true;
        lines_.nFault = (byte & 0x01) != 0;
        lines_.select = (byte & 0x02) != 0;
        break;
      case 1:
        lines_.busy = (byte & 0x04) != 0;
        lines_.nFault = (byte & 0x08) != 0;
        lines_.select = (byte & 0x10) != 0;
        break;
      default:
        lines_.busy = (byte & 0x20) != 0;
        lines_.nFault = (byte & 0x40) != 0;
        lines_.select = (byte & 0x80) != 0;
        break;
    }
  } else {
    // Event 43: data on the lines, BUSY high for data, nAck low.
    lines_.data = byte;
    lines_.drivesData = true;
    lines_.busy = true;
    lines_.select = true;
  }
  lines_.pError = false;
  lines_.nAck = false;
  step_ = Step::ReversePresented;
}

}  // namespace tova::emulator
