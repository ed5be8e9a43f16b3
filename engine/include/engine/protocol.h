// The VX-20 command-and-reply protocol: every device command the engine sends, the DeviceReply the
// device answers with, and the layouts of the replies the engine reads. One home for the engine
// manager (host side) and the printer emulator (device side).
//
// Every command is a job-stream packet {u16 code, u16 length including the 4-byte head, body};
// every reply is {u16 code, u16 length of the whole reply, u8 status, u8 flags, payload}. All
// multi-byte values are little-endian and are read and written at the named offsets below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tova/bytes.h"

namespace tova::engine {

// ---- commands -------------------------------------------------------------------------------------

inline constexpr std::uint16_t KVD_ReadStatus = 0xA0A0;
inline constexpr std::uint16_t KVD_ReadTrayInfo = 0xA0A1;
inline constexpr std::uint16_t KVD_ReadDeviceId = 0xA1A0;
inline constexpr std::uint16_t KVD_ReadDeviceInfo = 0xA1A1;
inline constexpr std::uint16_t KVD_Reserve = 0xA2A0;
inline constexpr std::uint16_t KVD_ReadExtStatus = 0xA2A1;
inline constexpr std::uint16_t KVD_ReadErrorDetail = 0xA2A2;
inline constexpr std::uint16_t KVD_ReadJobOwner = 0xA3A0;
inline constexpr std::uint16_t KVD_QuickStatus = 0xE0A0;
inline constexpr std::uint16_t KVD_ClearError = 0xE0A2;
inline constexpr std::uint16_t KVD_PreStart = 0xE0A4;
inline constexpr std::uint16_t KVD_StartPrinting = 0xE0A5;
inline constexpr std::uint16_t KVD_Pause = 0xE0A6;
inline constexpr std::uint16_t KVD_LastPage = 0xE0A7;
inline constexpr std::uint16_t KVD_Release = 0xE0A9;
inline constexpr std::uint16_t KVD_CleaningPage = 0xE0AD;
inline constexpr std::uint16_t KVD_JobInfo = 0xE1A0;
inline constexpr std::uint16_t KVD_PageSetup = 0xE2A0;

inline constexpr std::size_t kCommandHeadSize = 4;

struct CommandSpec {
  std::uint16_t code;
  std::string_view name;
  std::uint16_t length;       // packet length; 0 for KVD_JobInfo (20 + names)
  std::uint16_t replyLength;  // the reply the engine reads (the most it reads for variable replies)
};

inline constexpr std::array<CommandSpec, 18> kCommands{{
    {KVD_ReadStatus, "KVD_ReadStatus", 4, 22},
    {KVD_ReadTrayInfo, "KVD_ReadTrayInfo", 4, 134},
    {KVD_ReadDeviceId, "KVD_ReadDeviceId", 4, 262},
    {KVD_ReadDeviceInfo, "KVD_ReadDeviceInfo", 4, 20},
    {KVD_Reserve, "KVD_Reserve", 4, 6},
    {KVD_ReadExtStatus, "KVD_ReadExtStatus", 4, 8},
    {KVD_ReadErrorDetail, "KVD_ReadErrorDetail", 4, 8},
    {KVD_ReadJobOwner, "KVD_ReadJobOwner", 4, 349},
    {KVD_QuickStatus, "KVD_QuickStatus", 4, 6},
    {KVD_ClearError, "KVD_ClearError", 4, 6},
    {KVD_PreStart, "KVD_PreStart", 4, 6},
    {KVD_StartPrinting, "KVD_StartPrinting", 12, 6},
    {KVD_Pause, "KVD_Pause", 4, 6},
    {KVD_LastPage, "KVD_LastPage", 4, 6},
    {KVD_Release, "KVD_Release", 4, 6},
    {KVD_CleaningPage, "KVD_CleaningPage", 12, 6},
    {KVD_JobInfo, "KVD_JobInfo", 0, 6},
    {KVD_PageSetup, "KVD_PageSetup", 8, 6},
}};

// The table row of a command code, or nullptr.
const CommandSpec* FindCommand(std::uint16_t code);

// The guard value that KVD_StartPrinting and KVD_CleaningPage carry; the device refuses both
// commands without it. The engine reads it from its settings with this as the default.
inline constexpr std::uint32_t kDefaultPrintGuard = 0x5AA5C33C;

// A command ready to write: at most 20 + 326 bytes (KVD_JobInfo with the longest names).
struct CommandPacket {
  std::array<std::uint8_t, 348> bytes{};
  std::uint16_t length = 0;
  std::span<const std::uint8_t> Span() const { return {bytes.data(), length}; }
  std::uint16_t Code() const { return LoadLe16(bytes.data()); }
};

// A command without body (length 4).
CommandPacket EncodeCommand(std::uint16_t code);
// KVD_StartPrinting: u32 guard, u16 page number, u16 0.
CommandPacket EncodeStartPrinting(std::uint32_t guard, std::uint16_t pageNumber);
// KVD_CleaningPage: u32 guard, four bytes 0.
CommandPacket EncodeCleaningPage(std::uint32_t guard);
// KVD_PageSetup: engine paper code, paper source, third setup byte, 0.
CommandPacket EncodePageSetup(std::uint8_t enginePaperCode, std::uint8_t paperSource, std::uint8_t setupByte);

namespace job_info {
inline constexpr std::size_t kExpectedPages = 8;   // u32 (bytes 4..7 are two u16 0)
inline constexpr std::size_t kMachineBytes = 12;   // u16
inline constexpr std::size_t kUserBytes = 14;      // u16
inline constexpr std::size_t kDocumentBytes = 16;  // u16 (18: u16 0)
inline constexpr std::size_t kStrings = 20;
inline constexpr std::size_t kMaxMachineBytes = 30;
inline constexpr std::size_t kMaxUserBytes = 40;
inline constexpr std::size_t kMaxDocumentBytes = 256;
}  // namespace job_info

// KVD_JobInfo: the machine name loses a leading "\\"; each name is cut to 15, 20 and 128 characters.
CommandPacket EncodeJobInfo(std::uint32_t expectedPages, std::u16string_view machine, std::u16string_view user,
                            std::u16string_view document);

// ---- replies --------------------------------------------------------------------------------------

namespace reply {
inline constexpr std::size_t kCode = 0;    // u16
inline constexpr std::size_t kLength = 2;  // u16, the whole reply
inline constexpr std::size_t kStatus = 4;  // u8
inline constexpr std::size_t kFlags = 5;   // u8
inline constexpr std::size_t kHeadSize = 6;
}  // namespace reply

// Status byte, bit 7 clear: the device's readiness.
inline constexpr std::uint8_t RS_NOT_READY_FOR_PAGE = 0x02;
inline constexpr std::uint8_t RS_HOLD_RECORDS = 0x04;
inline constexpr std::uint8_t RS_HOLD_BAND_DATA = 0x08;
inline constexpr std::uint8_t RS_NOT_READY = 0x10;
inline constexpr std::uint8_t RS_PRINTING_DISABLED = 0x20;
inline constexpr std::uint8_t RS_NO_OTHER_JOB = 0x40;
// Status byte, bit 7 set: the command failed and the byte is an error code.
inline constexpr std::uint8_t RS_ERROR = 0x80;
inline constexpr std::uint8_t RS_ERR_PRINTER = 0x83;
inline constexpr std::uint8_t RS_ERR_BUSY = 0x87;
inline constexpr std::uint8_t RS_ERR_RESERVATION_LOST = 0x88;
inline constexpr std::uint8_t RS_ERR_RETRY_FIRST = 0x89;
inline constexpr std::uint8_t RS_ERR_RETRY_LAST = 0x8B;
inline constexpr std::uint8_t RS_ERR_PORT = 0xC6;
inline constexpr std::uint8_t RS_ERR_RELEASED = 0xC8;
inline constexpr std::uint8_t RS_ERR_NETWORK_CLASS = 0x40;  // with bit 7: a network-class refusal

// KVD_QuickStatus flags: bit 0 set when the device has news since the last full status read.
inline constexpr std::uint8_t QS_CHANGED = 0x01;

// KVD_ReadStatus reply (22 bytes).
namespace status_reply {
inline constexpr std::size_t kActivity = 6;       // u8: bit 1 another job, bits 2 and 7 still busy
inline constexpr std::size_t kPageErrors = 7;     // u8: bits 0-3 page stopped, bit 4 printer error
inline constexpr std::size_t kPaperPresent = 8;   // u8: 0x80 >> source
inline constexpr std::size_t kConsumables = 9;    // u8: bit 0 warning A, 1 toner empty, 2 warning B, 3 waste full
inline constexpr std::size_t kDeviceStatus = 10;  // u16 device status bits
inline constexpr std::size_t kPagesStarted = 12;
inline constexpr std::size_t kPagesFed = 14;
inline constexpr std::size_t kPagesPrinting = 16;
inline constexpr std::size_t kPagesDelivered = 18;
inline constexpr std::size_t kEngineState = 20;  // u16: 1 other job, 2 other job (interruptible), 3 ready
inline constexpr std::size_t kSize = 22;

inline constexpr std::uint8_t ACT_OTHER_JOB = 0x02;
inline constexpr std::uint8_t ACT_BUSY = 0x04;
inline constexpr std::uint8_t ACT_BUSY_2 = 0x80;
inline constexpr std::uint8_t PE_PAGE_STOPPED = 0x0F;
inline constexpr std::uint8_t PE_PRINTER_ERROR = 0x10;
inline constexpr std::uint8_t PE_CLEAR_AT_END = 0x4F;
inline constexpr std::uint8_t CS_WARNING_A = 0x01;
inline constexpr std::uint8_t CS_TONER_EMPTY = 0x02;
inline constexpr std::uint8_t CS_WARNING_B = 0x04;
inline constexpr std::uint8_t CS_WASTE_FULL = 0x08;

inline constexpr std::uint16_t ENGINE_OTHER_JOB = 1;
inline constexpr std::uint16_t ENGINE_OTHER_JOB_INTERRUPTIBLE = 2;
inline constexpr std::uint16_t ENGINE_READY = 3;

constexpr std::uint8_t SourceBit(unsigned source) { return source < 8 ? std::uint8_t(0x80u >> source) : 0; }
}  // namespace status_reply

// Device status bits (the u16 at byte 10 of the status reply).
inline constexpr std::uint16_t DS_PRINTER_ERROR = 1u << 1;
inline constexpr std::uint16_t DS_CLEANING = 1u << 2;
inline constexpr std::uint16_t DS_TONER_MIXING = 1u << 4;
inline constexpr std::uint16_t DS_NO_CARTRIDGE = 1u << 5;
inline constexpr std::uint16_t DS_EXT_STATUS_A = 1u << 6;
inline constexpr std::uint16_t DS_EXT_STATUS_B = 1u << 7;
inline constexpr std::uint16_t DS_PAPER_JAM = 1u << 8;
inline constexpr std::uint16_t DS_OUT_OF_PAPER = 1u << 9;
inline constexpr std::uint16_t DS_PLEASE_WAIT = 1u << 12;
inline constexpr std::uint16_t DS_DEVICE_ERROR = 1u << 13;
inline constexpr std::uint16_t DS_COVER_OPEN = 1u << 14;
inline constexpr std::uint16_t DS_POWER_SAVE = 1u << 15;

// KVD_ReadExtStatus reply (8 bytes).
namespace ext_status {
inline constexpr std::size_t kByte6 = 6;
inline constexpr std::size_t kByte7 = 7;
inline constexpr std::size_t kSize = 8;
inline constexpr std::uint8_t B6_FORGET = 0x04;
inline constexpr std::uint8_t B7_BAD_PAPER_SIZE = 0x04;
inline constexpr std::uint8_t B7_JAM = 0x18;
}  // namespace ext_status

// KVD_ReadErrorDetail reply (8 bytes): u16 detail at 6; 0x400 is a fuser error.
namespace error_detail {
inline constexpr std::size_t kDetail = 6;
inline constexpr std::size_t kSize = 8;
inline constexpr std::uint16_t FUSER = 0x400;
}  // namespace error_detail

inline constexpr std::size_t kDeviceInfoSize = 20;

// KVD_ReadDeviceId reply: the device ID bytes after the head (up to 256).
inline constexpr std::size_t kDeviceIdReplyMax = 262;

// KVD_ReadTrayInfo reply (134 bytes): 6-byte head, eight TrayEntry rows of 16 bytes.
namespace tray {
inline constexpr std::size_t kFirstEntry = 6;
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::size_t kEntries = 8;
inline constexpr std::size_t kReplySize = 134;
inline constexpr std::size_t kFlags = 0;      // u8: 0x40 paper present
inline constexpr std::size_t kSourceId = 1;   // u8
inline constexpr std::size_t kPaperCode = 3;  // u8 engine paper code
inline constexpr std::size_t kWidth = 4;      // u16
inline constexpr std::size_t kHeight = 6;     // u16
inline constexpr std::uint8_t F_PAPER_PRESENT = 0x40;
}  // namespace tray

struct TrayEntry {
  std::uint8_t flags = 0;
  std::uint8_t sourceId = 0;
  std::uint8_t paperCode = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const TrayEntry&) const = default;
};
using TrayTable = std::array<TrayEntry, tray::kEntries>;

// Decodes the eight rows of a tray reply; bytes beyond the reply read as 0.
TrayTable DecodeTrayTable(std::span<const std::uint8_t> reply);
void EncodeTrayEntry(std::uint8_t* row, const TrayEntry& entry);

// KVD_ReadJobOwner reply (up to 349 bytes): the KVD_JobInfo layout, with the reply's status and
// flags in bytes 4 and 5.
namespace job_owner {
using namespace job_info;
inline constexpr std::size_t kMaxReply = 349;
inline constexpr std::size_t kMaxTotalBytes = kMaxMachineBytes + kMaxUserBytes + kMaxDocumentBytes;  // 326
}  // namespace job_owner

struct JobOwner {
  std::uint32_t expectedPages = 0;
  std::u16string machine, user, document;
  // The raw name bytes, compared to tell whether the owner's strings changed.
  std::basic_string<std::uint8_t> rawNames;
  bool operator==(const JobOwner&) const = default;
};

// nullopt when a length is over its limit, the sum is over 326, or the names reach past the reply.
// An odd byte length drops its last byte.
std::optional<JobOwner> DecodeJobOwner(std::span<const std::uint8_t> reply);

}  // namespace tova::engine
