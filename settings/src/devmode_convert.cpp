// Device-mode versions and the conversion between them. Every size read from a device mode is
// bounded by the length of the buffer it came with.
#include <algorithm>
#include <cstring>

#include "common_p.h"
#include "devmode.h"

using namespace tova::common;

// Converts device modes between layouts whose public and private parts differ in length.
// ConvertDevmode does the copying and takes the target layout from the header already in the
// output buffer, so that header must be in place before the call. ConvertDevmodeOut and
// ConvertTo351 stamp it themselves, while ConvertCurrent relies on the one its caller supplied.
// CommonDrvConvertDevmode picks a route by mode and reports sizes through its in-out `size`.
WORD CheckDevmodeVersion(const void* devmode, std::size_t bytes) {
  if (devmode == nullptr || bytes < kDevmodeHeaderBytes) return 0;
  const BYTE* p = static_cast<const BYTE*>(devmode);
  // A known structure size outranks the stored version field; the field counts only for other
  // sizes, so 0 can also come from there.
  switch (LoadLe16(p + kOffSize)) {
    case 188: return 0x320;
    case 212: return 0x400;
    case 220: return 0x401;
    default: return LoadLe16(p + kOffSpecVersion);
  }
}

namespace {

// Bytes of a part that a buffer really holds from `offset` on, at most `declared`.
std::size_t Available(std::size_t declared, std::size_t offset, std::size_t bufferBytes) {
  // The offset is tested first because the unsigned subtraction would wrap. With 100 bytes
  // declared at offset 188 of a 200-byte buffer, 12 are available.
  return offset < bufferBytes ? std::min(declared, bufferBytes - offset) : 0;
}

}  // namespace

// Returns the number of bytes copied, or -1 when either header has no usable version.
INT ConvertDevmode(const void* in, std::size_t inBytes, void* out, std::size_t outBytes) {
  const WORD inVersion = CheckDevmodeVersion(in, inBytes);
  const WORD outVersion = CheckDevmodeVersion(out, outBytes);
  if (inVersion == 0 || outVersion == 0) return -1;
  const BYTE* src = static_cast<const BYTE*>(in);
  BYTE* dst = static_cast<BYTE*>(out);

  // The output's layout is read now because the public copy below overwrites these fields.
  const WORD inSize = LoadLe16(src + kOffSize), inExtra = LoadLe16(src + kOffDriverExtra);
  const WORD outDriverVersion = LoadLe16(dst + kOffDriverVersion);
  const WORD outSize = LoadLe16(dst + kOffSize), outExtra = LoadLe16(dst + kOffDriverExtra);

  // A 220-byte input into a 188-byte output copies 188 bytes; the other way round, the output's
  // last 32 public bytes keep their old content.
  const std::size_t publicBytes = std::min({std::size_t(inSize), std::size_t(outSize), inBytes, outBytes});
  std::memmove(dst, src, publicBytes);
  // Puts the output's own layout back, so its header describes the block it sits in and not the
  // input.
  StoreLe16(dst + kOffDriverVersion, outDriverVersion);
  StoreLe16(dst + kOffSize, outSize);
  StoreLe16(dst + kOffDriverExtra, outExtra);
  StoreLe16(dst + kOffSpecVersion, outVersion);

  // Each private part starts at its own side's dmSize, so it needs a second copy: from a 188-byte
  // to a 220-byte public part, data moves from offset 188 to offset 220.
  const std::size_t privateBytes =
      std::min(Available(inExtra, inSize, inBytes), Available(outExtra, outSize, outBytes));
  if (privateBytes > 0) std::memmove(dst + outSize, src + inSize, privateBytes);
  return INT(publicBytes + privateBytes);
}

BOOL ConvertDevmodeOut(const DriverDevmode& driverDevmode, const void* callerInput, std::size_t callerInputBytes,
                       void* out, std::size_t outBytes) {
  if (out == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  const PublicDevmode& pub = driverDevmode.pub;
  if (callerInput == nullptr) {
    // The cap keeps the copy from reading past the end of the DriverDevmode.
    const std::size_t total = std::min<std::size_t>(std::size_t(pub.dmSize) + pub.dmDriverExtra, kDriverDevmodeSize);
    if (outBytes < total) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(out, &driverDevmode, total);
    return TRUE;
  }
  if (callerInputBytes < kDevmodeHeaderBytes) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  const BYTE* caller = static_cast<const BYTE*>(callerInput);
  WORD size = pub.dmSize, spec = pub.dmSpecVersion, extra = pub.dmDriverExtra, driver = pub.dmDriverVersion;
  // Size and spec version change together, as do the private length and driver version below, so
  // each version matches the part it describes.
  if (LoadLe16(caller + kOffSize) < size) {
    size = LoadLe16(caller + kOffSize);
    spec = LoadLe16(caller + kOffSpecVersion);
  }
  if (LoadLe16(caller + kOffDriverExtra) < extra) {
    extra = LoadLe16(caller + kOffDriverExtra);
    driver = LoadLe16(caller + kOffDriverVersion);
  }
  // Even for tiny declared sizes the output must hold the 72 header bytes, since they are stored
  // next and ConvertDevmode rejects less.
  if (outBytes < std::max<std::size_t>(kDevmodeHeaderBytes, std::size_t(size) + extra))
    return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  BYTE* dst = static_cast<BYTE*>(out);
  StoreLe16(dst + kOffSpecVersion, spec);
  StoreLe16(dst + kOffDriverVersion, driver);
  StoreLe16(dst + kOffSize, size);
  StoreLe16(dst + kOffDriverExtra, extra);
  return ConvertDevmode(&driverDevmode, sizeof(driverDevmode), out, outBytes) > 0 ? TRUE : FALSE;
}

namespace {

// On entry `size` is the capacity of `out`; on success it becomes the total that the header in
// `out` declares. A failure leaves it alone.
BOOL ConvertCurrent(const void* in, std::size_t inBytes, void* out, DWORD* size) {
  if (out != nullptr && *size >= kDevmodeHeaderBytes) {
    const BYTE* dst = static_cast<const BYTE*>(out);
    const DWORD total = DWORD(LoadLe16(dst + kOffSize)) + LoadLe16(dst + kOffDriverExtra);
    if (total <= *size && ConvertDevmode(in, inBytes, out, *size) > 0) {
      *size = total;
      return TRUE;
    }
  }
  return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
}

BOOL ConvertTo351(const void* in, std::size_t inBytes, void* out, DWORD* size, const DriverVersionInfo& versions) {
  // Reported through `size` when the block is absent or too small, so a caller can ask for the
  // length first.
  const DWORD needed = 188u + versions.dmDriverExtra351;
  if (out == nullptr || *size < needed) {
    *size = needed;
    return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  BYTE* dst = static_cast<BYTE*>(out);
  StoreLe16(dst + kOffSpecVersion, 0x320);
  StoreLe16(dst + kOffSize, 188);
  StoreLe16(dst + kOffDriverVersion, versions.dmDriverVersion351);
  StoreLe16(dst + kOffDriverExtra, versions.dmDriverExtra351);
  if (ConvertDevmode(in, inBytes, out, *size) <= 0) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  *size = needed;
  return TRUE;
}

// Stores the needed size whether or not there is room, and never writes to `out` itself.
BOOL RoomForDefault(const void* out, DWORD* size, const DriverVersionInfo& versions) {
  const DWORD needed = DWORD(kPublicDevmodeSize) + versions.dmDriverExtra;
  const bool room = out != nullptr && *size >= needed;
  *size = needed;
  return room ? kConvertWriteDefault : tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
}

}  // namespace

BOOL CommonDrvConvertDevmode(LPCWSTR /*printerName*/, const void* in, std::size_t inBytes, void* out, DWORD* size,
                             DWORD mode, const DriverVersionInfo& versions) {
  if (size == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  switch (mode) {
    case CDM_CONVERT: return ConvertCurrent(in, inBytes, out, size);
    case CDM_CONVERT351: return ConvertTo351(in, inBytes, out, size, versions);
    case CDM_DRIVER_DEFAULT: return RoomForDefault(out, size, versions);
    // Unknown modes get the same answer as a default request with enough room, but `size` stays
    // untouched.
    default: return kConvertWriteDefault;
  }
}
