// The status model's block: building it from the words and the job, and the model profile whose
// hooks fill parts of it.
#include <algorithm>

#include "engine_object.h"
#include "text.h"

namespace tova::engine {

namespace {

void StatusDefaults(Block& block) {
  block.defaults24 = 2;
  block.defaults28 = 1;
}

// Called from BuildBlock, where the paper source stored here is saved right after the call. The
// source and setup bytes are the ones PageFixupSource and PageFixupSetup write.
void PageInformation(Block& block, const PageFacts& page) {
  const auto& b = page.beginPage;
  block.paperSource = b[begin_page::kEngineSource];
  block.setupByte = b[begin_page::kEngineSetup];
  TimeEstimates t = EstimatePageTimes(LoadLe16(b.data() + begin_page::kPaperLength), b[begin_page::kResolution],
                                      b[begin_page::kEnginePaper]);
  block.estimate1 = t.first;
  block.estimate2 = t.second;
  block.estimate3 = t.third;
}

// Manual feed unless the page asked for the manual source (4): then 0; every other source is the drawer.
void PageFixupSource(std::uint8_t* beginPage, DWORD pageInfoSource) {
  // Source 4 becomes 0 and any other value becomes 1, the same pairing that EnumSources reports.
  beginPage[begin_page::kEngineSource] = pageInfoSource == 4 ? 0 : 1;
}

void PageFixupSetup(std::uint8_t* beginPage) { beginPage[begin_page::kEngineSetup] = 1; }

}  // namespace

// Two records of 32 bytes: source 0 as Windows bin 4 (manual), source 1 as bin 1 (upper).
void EnumSources(const Engine& e, std::span<std::uint8_t, 64> out) {
  // A record whose tray is skipped below keeps these zeros from offset 8 on, so a caller reads
  // paper code 0 and not stale bytes.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  // Each pair is the engine's source and its Windows bin. The second record starts at byte 32, so
  // its bin 1 lies at offset 36.
  const std::pair<std::uint8_t, DWORD> sources[2] = {{0, 4}, {1, 1}};
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* rec = out.data() + 32 * i;
    StoreLe32(rec, 32);
    StoreLe32(rec + 4, sources[i].second);
    const StatusModel& status = e.Status();
    // Size and bin are already stored, so both records name their bin even when the tray table is
    // unread or the status is fatal.
    if (!status.TraysRead() || (status.statusWord & PST_FATAL_MASK)) continue;
    const TrayTable& trays = status.Trays();
    auto row =
        std::find_if(trays.begin(), trays.end(), [&](const TrayEntry& t) { return t.sourceId == sources[i].first; });
    if (row == trays.end()) continue;
    StoreLe32(rec + 8, row->flags);
    StoreLe32(rec + 12, WindowsPaperCode(row->paperCode));
    StoreLe32(rec + 16, row->width);
    StoreLe32(rec + 20, row->height);
  }
}

namespace {

// The empty last entry ends the search in FindModelProfile through its null driverName; further
// profiles belong before it.
constexpr ModelProfile kProfiles[] = {
    {"MDL:VX-20;", "Zerak VX-20", nullptr, nullptr, StatusDefaults, PageInformation, PageFixupSource, PageFixupSetup,
     EnumSources},
    {},
};

// The pointer refers to the string's own buffer, so the string must outlive it and stay unchanged
// while it is in use.
const TChar* TextOrNull(const TString& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

// Either name of a profile matches, as a whole and without case: "ZERAK vx-20" finds "Zerak
// VX-20". The result points into the static table, or is null when no name fits.
const ModelProfile* FindModelProfile(TStringView driverName) {
  for (const ModelProfile* p = kProfiles; p->driverName != nullptr; ++p) {
    if (EqualNoCase(driverName, Widen(p->driverName))) return p;
    if (p->driverName2 && EqualNoCase(driverName, Widen(p->driverName2))) return p;
  }
  return nullptr;
}

// Parts whose change bit is clear keep their values from an earlier build. The block's texts point
// into strings of this object, so a later build can invalidate them.
void StatusModel::BuildBlock() {
  // The remote branches below use job_.owner without a further check and rely on this test.
  const bool remote = device_.Compliant() && (ownerFlags_ & REMOTE_SHOWN) && job_.owner;
  block_.size = sizeof(Block);
  block_.statusWord = statusWord;
  // JS_ACTIVE goes only into the block's copy; the model's own state is not altered for a remote
  // job.
  block_.engineState = engineState | (remote ? JS_ACTIVE : 0);
  block_.warningWord = warning_;
  block_.reserved16 = 0;
  if (engineState & JS_DEVICE_ID_CHANGED) {
    blockDeviceId_ = deviceId_;
    block_.deviceId = TextOrNull(blockDeviceId_);
  }
  device_.BlockProfile().statusDefaults(block_);
  if (engineState & JS_TRAYS_CHANGED) {
    for (std::size_t i = 0; i < tray::kEntries; ++i) {
      const TrayEntry& t = trays_[i];
      const bool paper = t.flags & tray::F_PAPER_PRESENT;
      // A tray without paper gets 0xFFFF here and a null name at the same index.
      paperCodes_[i] = paper ? WindowsPaperCode(t.paperCode) : 0xFFFF;
      // The text is stored before its pointer is taken, since the assignment may move the buffer.
      paperNameTexts_[i] = paper ? Widen(PaperName(t.paperCode)) : TString();
      paperNames_[i] = paper ? paperNameTexts_[i].c_str() : nullptr;
    }
    block_.trayCount = tray::kEntries;
    block_.paperCodes = paperCodes_.data();
    block_.paperNames = paperNames_.data();
  }
  if (remote) {
    block_.jobId = 0;
    block_.expectedPages = job_.owner->expectedPages;
    block_.pagesFed = 0;
    block_.pagesDelivered = job_.ownerDelivered;
    block_.pageState = 0;
  } else {
    block_.jobId = job_.jobId;
    block_.expectedPages = job_.expectedRunning;
    block_.pagesFed = job_.taken[1];
    block_.pagesDelivered = job_.taken[3];
    block_.pageState = job_.pageState;
  }
  if ((engineState & JS_PAGE_CHANGED) && job_.feedingPage) {
    const PageFacts& page = *job_.feedingPage;
    block_.paperFormat = page.paperFormat;
    std::u16string_view form(page.formName);
    // The name ends at the first NUL or at kFormNameChars, whichever comes first. Without a NUL,
    // find gives npos and the minimum picks the limit.
    blockFormName_ = FromUtf16(form.substr(0, std::min(form.find(u'\0'), jobstream::page_info::kFormNameChars)));
    block_.formName = TextOrNull(blockFormName_);
    device_.BlockProfile().pageInformation(block_, page);
    // Kept apart because a remote job shows 255 in the block; the local source can then return on
    // a later build.
    blockPaperSource_ = block_.paperSource;
  }
  block_.paperSource = remote ? 255 : blockPaperSource_;
  if (remote) {
    if (ownerFlags_ & REMOTE_STRINGS_CHANGED) {
      blockMachine_ = FromUtf16(job_.owner->machine);
      blockUser_ = FromUtf16(job_.owner->user);
      blockDocument_ = FromUtf16(job_.owner->document);
      // Cleared so that a local job's notify name does not stay beside the remote job's texts.
      blockNotifyName_.clear();
      ownerFlags_ &= ~REMOTE_STRINGS_CHANGED;
    }
  } else if (engineState & JS_JOB_CHANGED) {
    const JobInfoCopy empty;
    const JobInfoCopy& j = job_.jobInfo ? *job_.jobInfo : empty;
    blockMachine_ = j.machine;
    blockUser_ = j.user;
    blockDocument_ = j.document;
    blockNotifyName_ = j.notifyName;
  }
  block_.machine = TextOrNull(blockMachine_);
  block_.user = TextOrNull(blockUser_);
  block_.document = TextOrNull(blockDocument_);
  block_.notifyName = TextOrNull(blockNotifyName_);
  // Comes last, because the tests above read these bits. The block's copy was taken earlier and
  // still tells the receiver what changed.
  engineState &= ~JS_CHANGE_MASK;
}

}  // namespace tova::engine
