// Test support of the spooler-side half: a writer of intermediate streams frame by frame, a job-stream
// capture with injected failures, a direct renderer (TOVM2RDN bound by name, as the job block binds
// it) and a sample document whose printed pages are known from rendering its lists directly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/jobreader.h"
#include "emulator/page_image.h"
#include "jobstream_format.h"
#include "renderer/hre.h"
#include "renderer/rpl_builder.h"
#include "umpd/job_block.h"
#include "win/sync.h"

namespace tova::umpd::test {

using Bytes = std::vector<std::uint8_t>;

// A critical section for a test's job blocks, deleted with the test.
struct Section {
  CRITICAL_SECTION cs{};
  Section() { InitializeCriticalSection(&cs); }
  ~Section() { DeleteCriticalSection(&cs); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
};

// A sheet's geometry: stored printable width and length (each one less than the dots) and the rows
// per band. The default is a small page of 320 x 56 dots in bands of 16 rows.
struct Geometry {
  std::uint32_t storedWidth = 319;
  std::uint32_t storedLength = 55;
  std::uint32_t rowsPerBand = 16;
  std::uint32_t lineBytes() const { return jobstream::LineBytesFromStored(storedWidth); }
  std::uint32_t bandWidth() const { return storedWidth + 1; }
  std::uint32_t rows() const { return storedLength + 1; }
  std::uint32_t bands() const { return jobstream::BandCount(storedLength, rowsPerBand); }
  std::uint32_t bandRows(std::uint32_t band) const { return jobstream::BandRows(band, storedLength, rowsPerBand); }
  std::uint16_t firstRow(std::uint32_t band) const { return std::uint16_t(band * rowsPerBand); }
  std::uint16_t lastRow(std::uint32_t band) const { return std::uint16_t(firstRow(band) + bandRows(band) - 1); }
};

// The body of a data frame carrying `object` (its header's flag byte set to `flag`; a list gets the
// band geometry).
Bytes DataBody(const rpl::Object& object, std::uint8_t flag, std::uint32_t bandWidth = 0, std::uint32_t bandHeight = 0);

// Writes an intermediate stream frame by frame.
class QpWriter {
 public:
  Bytes bytes;
  std::vector<std::size_t> frameStarts;

  QpWriter& Frame(std::uint16_t type, std::uint16_t value, std::span<const std::uint8_t> body = {});
  QpWriter& Raw(std::span<const std::uint8_t> raw);
  QpWriter& Command(std::span<const std::uint8_t> packet);
  QpWriter& BeginJob();
  // KVD_PageInfo, KVD_BeginPage (for `g`), KVD_BeginData.
  QpWriter& StartSheet(const Geometry& g);
  QpWriter& EndSheet(std::uint8_t copies = 1);  // QPPageEnd, KVD_EndPage, KVD_JCEndPage
  QpWriter& EndJob();
  QpWriter& Info();  // QPINFO and its page start
  QpWriter& Object(const rpl::Object& object, std::uint8_t flag, const Geometry* g = nullptr);
  QpWriter& NullBand(std::uint16_t band, std::uint32_t storedWidth, std::uint32_t rows);
  QpWriter& NullBands(const Geometry& g, std::uint32_t from, std::uint32_t to);  // [from, to)
  QpWriter& Rendered(std::uint16_t band);
};

jobstream::BeginPage PageSetup(const Geometry& g);

// The job stream as the spooler received it, with injected failures.
class CaptureSink final : public JobStreamPort {
 public:
  Bytes bytes;
  std::vector<std::size_t> writes;   // size of each write
  std::size_t failAfter = SIZE_MAX;  // writes that succeed before the failures start
  bool shortWrite = false;           // a failure takes half the bytes and reports success
  bool Write(std::span<const std::uint8_t> data, DWORD* error) override;
};

// TOVM2RDN loaded by name, as the job block loads it.
class DirectRenderer {
 public:
  DirectRenderer();
  ~DirectRenderer();
  DirectRenderer(const DirectRenderer&) = delete;
  DirectRenderer& operator=(const DirectRenderer&) = delete;
  const RendererEntries& entries() const { return entries_; }
  bool loaded() const { return entries_.complete(); }

  // A handle per sheet; resources are written as the receiver hands them over (flag byte and band
  // number cleared), lists executed into a band bitmap of the geometry.
  void Open();
  void Close();
  void Resource(const rpl::Object& object);
  // Executes `lists` in order into one zeroed band bitmap and copies its rows into `page`.
  void Band(const Geometry& g, std::uint32_t band, const std::vector<rpl::Object>& lists, emulator::PageImage& page);

 private:
  HMODULE library_ = nullptr;
  RendererEntries entries_;
  HANDLE handle_ = nullptr;
  std::vector<rpl::Object> kept_;  // the renderer refers to their segments
};

emulator::PageImage BlankPage(const Geometry& g);

// Two sheets with every frame kind: resources used by a later band, a render-only band finished by
// a list with the redraw prelude, a render-only band sent as a rendered band, null bands.
struct SampleDoc {
  Geometry geometry;
  Bytes stream;
  std::vector<emulator::PageImage> expected;  // rendered directly from the same lists
};
SampleDoc MakeSampleDoc();

// Reads a job stream with the emulator; a failure message lists what it saw.
struct Printed {
  emulator::JobReport report;
  std::vector<emulator::PageImage> pages;
  std::string text;
};
Printed Print(std::span<const std::uint8_t> jobStream);

// Runs a stream through a job block in the given writes (sizes; the rest goes in one write at the
// end) and returns the job stream.
struct RunResult {
  Bytes jobStream;
  JobStatus status = JobStatus::Ok;
  std::string detail;
  std::size_t writes = 0;
};
RunResult RunStream(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& cuts,
                    const RendererEntries* renderer);

// Where pages differ, for messages: "page 1 row 3: ..." or "".
std::string PageDiff(const emulator::PageImage& got, const emulator::PageImage& want);

}  // namespace tova::umpd::test
