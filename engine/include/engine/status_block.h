// The printer status as the engine manager publishes it: StatusWord, EngineStateWord and
// WarningWord bits, the status block handed to the status callback, its flattened byte form (the
// form that leaves the process) in either text width, the paper-size table and the page time
// estimates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

// ---- StatusWord -----------------------------------------------------------------------------------

inline constexpr DWORD PST_PAUSED = 0x1;
inline constexpr DWORD PST_NO_CARTRIDGE = 0x2;
inline constexpr DWORD PST_ENGINE_INTERRUPTIBLE = 0x4;
inline constexpr DWORD PST_ENGINE_OTHER_JOB = 0x8;
inline constexpr DWORD PST_ERROR_FLAG = 0x10;
inline constexpr DWORD PST_TONER_EMPTY = 0x20;
inline constexpr DWORD PST_WASTE_TONER_FULL = 0x40;
inline constexpr DWORD PST_PLEASE_WAIT = 0x80;
inline constexpr DWORD PST_FUSER_ERROR = 0x400;
inline constexpr DWORD PST_POWER_SAVE = 0x1000;
inline constexpr DWORD PST_CLEANING = 0x2000;
inline constexpr DWORD PST_HOST_MEMORY_LOW = 0x4000;
inline constexpr DWORD PST_PAGE_STOPPED = 0x8000;
inline constexpr DWORD PST_SOURCE_EMPTY = 0x10000;
inline constexpr DWORD PST_OUT_OF_PAPER = 0x20000;
inline constexpr DWORD PST_PAPER_MISMATCH = 0x40000;
inline constexpr DWORD PST_BAD_PAPER_SIZE = 0x80000;
inline constexpr DWORD PST_TONER_MIXING = 0x100000;
inline constexpr DWORD PST_DEVICE_ERROR = 0x200000;
inline constexpr DWORD PST_COVER_OPEN = 0x400000;
inline constexpr DWORD PST_PAPER_JAM = 0x800000;
inline constexpr DWORD PST_PRINTER_ERROR = 0x1000000;
inline constexpr DWORD PST_DEVICE_BUSY = 0x2000000;
inline constexpr DWORD PST_INCOMPATIBLE = 0x4000000;
inline constexpr DWORD PST_COMM_ERROR = 0x8000000;
inline constexpr DWORD PST_NETWORK_ERROR = 0x10000000;
inline constexpr DWORD PST_PORT_BUSY = 0x20000000;
inline constexpr DWORD PST_UNSUPPORTED_PORT = 0x80000000;

inline constexpr DWORD PST_FATAL_MASK = 0xBC000000;
inline constexpr DWORD PST_STOP_MASK = 0xBE000000;
inline constexpr DWORD PST_BLOCK_MASK = 0xBFFDE06A;
inline constexpr DWORD PST_IDLE_ERROR_MASK = 0x3F72106E;

// ---- EngineStateWord ------------------------------------------------------------------------------

inline constexpr DWORD JS_ENDED = 0x1;
inline constexpr DWORD JS_COMPLETED = 0x2;
inline constexpr DWORD JS_CANCELLED = 0x4;
inline constexpr DWORD JS_ACTIVE = 0x8;
inline constexpr DWORD JS_CLEANING_REQUEST = 0x10;
inline constexpr DWORD JS_SEND_JOB_INFO = 0x20;
inline constexpr DWORD JS_ANY_PAPER = 0x40;
inline constexpr DWORD JS_STATUS_READ = 0x80;
inline constexpr DWORD JS_CANCELLING = 0x100;
inline constexpr DWORD JS_CONTINUE_REQUEST = 0x200;
inline constexpr DWORD JS_RESUME_REQUEST = 0x400;
inline constexpr DWORD JS_PAUSE_REQUEST = 0x800;
inline constexpr DWORD JS_JOB_PENDING = 0x1000;
inline constexpr DWORD JS_RESERVE_MADE = 0x2000;
inline constexpr DWORD JS_RUN_ENDED = 0x4000;
inline constexpr DWORD JS_DOC_STARTED = 0x10000;
inline constexpr DWORD JS_PORT_OPEN = 0x20000;
inline constexpr DWORD JS_PORT_REOPEN = 0x40000;
inline constexpr DWORD JS_RESERVED = 0x80000;
inline constexpr DWORD JS_IDENTIFIED = 0x100000;
inline constexpr DWORD JS_PAPER_WAIT = 0x200000;
inline constexpr DWORD JS_SOURCE_WAIT = 0x400000;
inline constexpr DWORD JS_PRINTING_ENABLED = 0x800000;
inline constexpr DWORD JS_CONSUMABLE_STOP = 0x1000000;
inline constexpr DWORD JS_HOLD = 0x2000000;
inline constexpr DWORD JS_PORT_ACQUIRED = 0x4000000;
inline constexpr DWORD JS_TRAYS_CHANGED = 0x8000000;
inline constexpr DWORD JS_PAGE_CHANGED = 0x10000000;
inline constexpr DWORD JS_JOB_CHANGED = 0x20000000;
inline constexpr DWORD JS_DEVICE_ID_CHANGED = 0x40000000;
inline constexpr DWORD JS_STATUS_CHANGED = 0x80000000;
// Any of these asks for a new status block.
inline constexpr DWORD JS_CHANGE_MASK = 0xF8000000;

// ---- WarningWord ----------------------------------------------------------------------------------

inline constexpr DWORD WW_WARNING_A = 0x1;
inline constexpr DWORD WW_WARNING_B = 0x2;

// ---- StatusBlock ----------------------------------------------------------------------------------

// The block handed to the status callback. In memory it keeps the fields in their order with native
// pointers (its size word holds our sizeof); its 124-byte form of 31 little-endian words is made by
// FlattenStatusBlock where it leaves the process. C is WCHAR on the NT family, char on 95/98/Me.
template <class C>
struct StatusBlockT {
  DWORD size;
  DWORD statusWord;
  DWORD engineState;
  DWORD warningWord;
  DWORD reserved16;
  const C* deviceId;           // NULL before an ID was read
  DWORD defaults24;            // 2
  DWORD defaults28;            // 1
  DWORD paperSource;           // 0 manual feed, 1 drawer, 255 another host's job
  DWORD setupByte;             // third page-setup byte of the current page
  DWORD trayCount;             // 8 once a tray table was read, else 0
  const DWORD* paperCodes;     // trayCount Windows paper codes (0xFFFF: no paper)
  const C* const* paperNames;  // trayCount names (NULL: no paper)
  DWORD jobId;
  DWORD expectedPages;
  DWORD pagesFed;
  DWORD pagesDelivered;
  DWORD pageState;  // 0 none, 1 picked, 2 fed
  LONG estimate1;
  LONG estimate2;
  LONG estimate3;
  DWORD paperFormat;
  const C* formName;
  const C* machine;
  const C* user;
  const C* document;
  const C* notifyName;
  DWORD reserved108[4];
};
using StatusBlock = StatusBlockT<WCHAR>;
using StatusBlockA = StatusBlockT<char>;
// 31 words in the 32-bit original; the fields stay in that order.
static_assert(sizeof(void*) != 4 || sizeof(StatusBlock) == 124);
static_assert(offsetof(StatusBlock, statusWord) == 4 && offsetof(StatusBlock, reserved16) == 16);
static_assert(offsetof(StatusBlock, deviceId) < offsetof(StatusBlock, defaults24));
static_assert(offsetof(StatusBlock, paperNames) < offsetof(StatusBlock, jobId));
static_assert(offsetof(StatusBlock, notifyName) < offsetof(StatusBlock, reserved108));

namespace tova::engine {

// Byte offsets of the 124-byte form.
namespace status_block {
inline constexpr std::size_t kSize = 0;
inline constexpr std::size_t kStatusWord = 4;
inline constexpr std::size_t kEngineState = 8;
inline constexpr std::size_t kWarningWord = 12;
inline constexpr std::size_t kDeviceId = 20;
inline constexpr std::size_t kDefaults24 = 24;
inline constexpr std::size_t kDefaults28 = 28;
inline constexpr std::size_t kPaperSource = 32;
inline constexpr std::size_t kSetupByte = 36;
inline constexpr std::size_t kTrayCount = 40;
inline constexpr std::size_t kPaperCodes = 44;
inline constexpr std::size_t kPaperNames = 48;
inline constexpr std::size_t kJobId = 52;
inline constexpr std::size_t kExpectedPages = 56;
inline constexpr std::size_t kPagesFed = 60;
inline constexpr std::size_t kPagesDelivered = 64;
inline constexpr std::size_t kPageState = 68;
inline constexpr std::size_t kEstimate1 = 72;
inline constexpr std::size_t kEstimate2 = 76;
inline constexpr std::size_t kEstimate3 = 80;
inline constexpr std::size_t kPaperFormat = 84;
inline constexpr std::size_t kFormName = 88;
inline constexpr std::size_t kMachine = 92;
inline constexpr std::size_t kUser = 96;
inline constexpr std::size_t kDocument = 100;
inline constexpr std::size_t kNotifyName = 104;
inline constexpr std::size_t kHeaderSize = 124;
inline constexpr std::size_t kMaxTrays = 8;
}  // namespace status_block

// The flattened block: the 31 words with every pointer word turned into a byte offset from the
// start of the block (0 for an absent text), followed by the data area: device ID, the paper-code
// array, the paper-name offset array, form name, machine, user, document and notification name,
// then the tray paper names, each text with its terminator. Texts are UTF-16 (NT) or 8-bit (95/98/Me).
// A tray count above 8 is flattened as 8.
std::vector<std::uint8_t> FlattenStatusBlock(const StatusBlock& block);
std::vector<std::uint8_t> FlattenStatusBlock(const StatusBlockA& block);

// A flattened block read back, every offset and text checked against the block's bytes.
template <class C>
struct FlatStatusBlockT {
  std::uint32_t words[31] = {};
  std::optional<std::basic_string<C>> deviceId, formName, machine, user, document, notifyName;
  std::vector<std::uint32_t> paperCodes;
  std::vector<std::optional<std::basic_string<C>>> paperNames;
};
using FlatStatusBlock = FlatStatusBlockT<char16_t>;
using FlatStatusBlockA = FlatStatusBlockT<char>;
// nullopt when the block is shorter than 124 bytes, word 0 is not 124, the tray count is over 8, or
// an offset or text lies outside the block.
std::optional<FlatStatusBlock> ReadFlatStatusBlock(std::span<const std::uint8_t> bytes);
std::optional<FlatStatusBlockA> ReadFlatStatusBlockA(std::span<const std::uint8_t> bytes);

// The two text widths of one block. The 95/98/Me build keeps its blocks with 8-bit texts in the
// ANSI code page; the network form and the NT family use UTF-16. A conversion keeps every plain
// word as read, converts each text and lays the data area out again (its offsets follow the new
// text lengths). The byte forms give an empty result when the bytes are not a well-formed block.
FlatStatusBlock WidenStatusTexts(const FlatStatusBlockA& block);
std::vector<std::uint8_t> StatusBlockToUtf16(std::span<const std::uint8_t> ansiBytes);
std::vector<std::uint8_t> StatusBlockToAnsi(std::span<const std::uint8_t> utf16Bytes);

// ---- paper sizes ----------------------------------------------------------------------------------

struct PaperSize {
  std::uint32_t windowsCode;
  std::uint8_t engineCode;
  std::string_view name;
};
// The table in search order; its last row ("User Defined", engine code 19) ends it.
std::span<const PaperSize> PaperSizeTable();
// Windows code -> engine code: the first row with that Windows code, else 19.
std::uint8_t EnginePaperCode(std::uint32_t windowsCode);
// Engine code -> Windows code: the first row with that engine code, else 0.
std::uint32_t WindowsPaperCode(std::uint8_t engineCode);
// Engine code -> name: the first row with that engine code, else "User Defined".
std::string_view PaperName(std::uint8_t engineCode);

// ---- time estimates -------------------------------------------------------------------------------

struct TimeEstimates {
  std::int32_t first = 0;
  std::int32_t second = 0;
  std::int32_t third = 0;
  bool operator==(const TimeEstimates&) const = default;
};
// From the page's KVD_BeginPage: the page height word, the resolution byte (bits 4-5: vertical
// shift to the lowest resolution) and the engine paper code.
TimeEstimates EstimatePageTimes(std::uint16_t pageHeightWord, std::uint8_t resolutionByte,
                                std::uint8_t enginePaperCode);

}  // namespace tova::engine
