// The engine's job record: the document and job as the spooler described them, the counters of the
// running job, the page being fed, another host's job, and the queue of the job's pages. Part of
// the engine object, reached with the engine lock held.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "build.h"
#include "engine/protocol.h"
#include "jobstream_format.h"
#include "page_queue.h"

namespace tova::engine {

namespace begin_page = jobstream::begin_page;

// What the status block shows of the page being fed: its KVD_PageInfo page format and form name,
// and its KVD_BeginPage record.
struct PageFacts {
  DWORD paperFormat = 0;
  std::u16string formName;  // at most 32 characters
  std::array<std::uint8_t, begin_page::kSize> beginPage{};
};

// A copy of the spooler's JOB_INFO_2: its five names and its thirteen numbers from Status on.
struct JobInfoCopy {
  TString printer, machine, user, document, notifyName;
  std::array<DWORD, 13> numbers{};
};

// A copy of the document's DOC_INFO.
struct DocInfoCopy {
  TString document, outputFile, datatype;
  DWORD mode = 0;
  DWORD jobId = 0;
};

struct JobRecord {
  DWORD jobId = 0;
  DWORD docLevel = 0;
  std::optional<DocInfoCopy> doc;
  std::optional<JobInfoCopy> jobInfo;
  DWORD expectedRunning = 0;     // expected pages of the running job
  std::array<DWORD, 4> taken{};  // device counters taken over: started, fed, printing, delivered
  DWORD pageState = 0;           // 0 none, 1 picked, 2 fed
  DWORD pagesSent = 0;
  std::vector<std::uint8_t> beginJob;  // the job's KVD_BeginJob (at least 24 bytes), empty when none
  DWORD expectedGiven = 0;             // from EMON_SetJobInfo
  DWORD pagesSubmitted = 0;
  std::optional<PageFacts> feedingPage;  // the page being fed
  std::optional<JobOwner> owner;         // another host's job
  std::uint16_t ownerDelivered = 0;
  DWORD pendingMemoryRequests = 0;
  bool notifyBusy = false;
  PageQueue pages;  // the pages of the job not yet delivered
};

}  // namespace tova::engine
