// Building the status block, and the model profile whose hooks fill parts of it.
#include <algorithm>

#include "engine_object.h"
#include "text.h"

namespace tova::engine {

namespace {

void StatusDefaults(Block& block) {
  block.defaults24 = 2;
  block.defaults28 = 1;
}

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
  beginPage[begin_page::kEngineSource] = pageInfoSource == 4 ? 0 : 1;
}

void PageFixupSetup(std::uint8_t* beginPage) { beginPage[begin_page::kEngineSetup] = 1; }

}  // namespace

// Two records of 32 bytes: source 0 as Windows bin 4 (manual), source 1 as bin 1 (upper).
void EnumSources(const Engine& e, std::span<std::uint8_t, 64> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const std::pair<std::uint8_t, DWORD> sources[2] = {{0, 4}, {1, 1}};
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* rec = out.data() + 32 * i;
    StoreLe32(rec, 32);
    StoreLe32(rec + 4, sources[i].second);
    if (!e.traysRead || (e.status & PST_FATAL_MASK)) continue;
    auto row = std::find_if(e.trays.begin(), e.trays.end(),
                            [&](const TrayEntry& t) { return t.sourceId == sources[i].first; });
    if (row == e.trays.end()) continue;
    StoreLe32(rec + 8, row->flags);
    StoreLe32(rec + 12, WindowsPaperCode(row->paperCode));
    StoreLe32(rec + 16, row->width);
    StoreLe32(rec + 20, row->height);
  }
}

namespace {

constexpr ModelProfile kProfiles[] = {
    {"MDL:VX-20;", "Zerak VX-20", nullptr, nullptr, StatusDefaults, PageInformation, PageFixupSource, PageFixupSetup,
     EnumSources},
    {},
};

const TChar* TextOrNull(const TString& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

const ModelProfile* FindModelProfile(TStringView driverName) {
  for (const ModelProfile* p = kProfiles; p->driverName != nullptr; ++p) {
    if (EqualNoCase(driverName, Widen(p->driverName))) return p;
    if (p->driverName2 && EqualNoCase(driverName, Widen(p->driverName2))) return p;
  }
  return nullptr;
}

void Engine::BuildBlock() {
  const bool remote = Compliant() && (ownerFlags & REMOTE_SHOWN) && job.owner;
  block.size = sizeof(Block);
  block.statusWord = status;
  block.engineState = state | (remote ? JS_ACTIVE : 0);
  block.warningWord = warning;
  block.reserved16 = 0;
  if (state & JS_DEVICE_ID_CHANGED) {
    blockDeviceId = deviceId;
    block.deviceId = TextOrNull(blockDeviceId);
  }
  profile->statusDefaults(block);
  if (state & JS_TRAYS_CHANGED) {
    for (std::size_t i = 0; i < tray::kEntries; ++i) {
      const TrayEntry& t = trays[i];
      const bool paper = t.flags & tray::F_PAPER_PRESENT;
      paperCodes[i] = paper ? WindowsPaperCode(t.paperCode) : 0xFFFF;
      paperNameTexts[i] = paper ? Widen(PaperName(t.paperCode)) : TString();
      paperNames[i] = paper ? paperNameTexts[i].c_str() : nullptr;
    }
    block.trayCount = tray::kEntries;
    block.paperCodes = paperCodes.data();
    block.paperNames = paperNames.data();
  }
  if (remote) {
    block.jobId = 0;
    block.expectedPages = job.owner->expectedPages;
    block.pagesFed = 0;
    block.pagesDelivered = job.ownerDelivered;
    block.pageState = 0;
  } else {
    block.jobId = job.jobId;
    block.expectedPages = job.expectedRunning;
    block.pagesFed = job.taken[1];
    block.pagesDelivered = job.taken[3];
    block.pageState = job.pageState;
  }
  if ((state & JS_PAGE_CHANGED) && job.feedingPage) {
    const PageFacts& page = *job.feedingPage;
    block.paperFormat = page.paperFormat;
    std::u16string_view form(page.formName);
    blockFormName = FromUtf16(form.substr(0, std::min(form.find(u'\0'), jobstream::page_info::kFormNameChars)));
    block.formName = TextOrNull(blockFormName);
    profile->pageInformation(block, page);
    blockPaperSource = block.paperSource;
  }
  block.paperSource = remote ? 255 : blockPaperSource;
  if (remote) {
    if (ownerFlags & REMOTE_STRINGS_CHANGED) {
      blockMachine = FromUtf16(job.owner->machine);
      blockUser = FromUtf16(job.owner->user);
      blockDocument = FromUtf16(job.owner->document);
      blockNotifyName.clear();
      ownerFlags &= ~REMOTE_STRINGS_CHANGED;
    }
  } else if (state & JS_JOB_CHANGED) {
    const JobInfoCopy empty;
    const JobInfoCopy& j = job.jobInfo ? *job.jobInfo : empty;
    blockMachine = j.machine;
    blockUser = j.user;
    blockDocument = j.document;
    blockNotifyName = j.notifyName;
  }
  block.machine = TextOrNull(blockMachine);
  block.user = TextOrNull(blockUser);
  block.document = TextOrNull(blockDocument);
  block.notifyName = TextOrNull(blockNotifyName);
  state &= ~JS_CHANGE_MASK;
}

}  // namespace tova::engine
