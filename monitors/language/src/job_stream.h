// The language monitor's job-stream side, the same in every build: the packets of a document's
// job stream assembled from writes of any size, the job recognised and set up with the engine, and
// each page either built in engine memory and handed over at once (direct mode) or spooled into a
// data file and an index file and replayed at the job's end for collated copies, reverse order and
// two-sided printing (spool mode).
//
// The engine, the spooler and the files are reached through JobHost, so the whole of it runs
// against an in-memory host in tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "win/base.h"
#include "win/virtual_memory.h"

namespace tova::lm {

// The reserve of one page built in direct mode.
inline constexpr std::size_t kPageReserve = std::size_t{6} << 20;
// The packet buffer: any packet fits (lengths are 16-bit).
inline constexpr std::size_t kPacketBufferSize = 0x10000;

// Job flags of KVD_BeginJob the monitor reads.
inline constexpr std::uint32_t kJobNup = 0x10;
inline constexpr std::uint32_t kJobReverse = 0x20;

// One of the two temporary files of spool mode. Closing (destroying) it deletes it.
class SpoolFile {
 public:
  virtual ~SpoolFile() = default;
  virtual bool Append(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::uint64_t Size() const = 0;
  virtual bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;
};

// What the spooler says about the document's job (GetJob).
struct JobFacts {
  DWORD status = 0;
  DWORD totalPages = 0;
};

class JobHost {
 public:
  virtual ~JobHost() = default;
  // The engine's memory operations (null / false with the last error set).
  virtual void* Alloc(void* address, std::size_t size, DWORD type) = 0;
  virtual void Free(void* address) = 0;
  // Hands a page buffer over; on success it belongs to the engine.
  virtual bool WritePage(void* buffer, DWORD size) = 0;
  // EMON_SetJobInfo with the job last read by ReadJob when `withJob` (else no job record).
  virtual bool SetJobInfo(DWORD expectedPages, bool withJob, const std::uint8_t* beginJob) = 0;
  // The spooler's record of the document's job; nullopt when it cannot be read.
  virtual std::optional<JobFacts> ReadJob() = 0;
  // Whether the printer prints only whole spooled jobs (PRINTER_ATTRIBUTE_QUEUED); nullopt when it
  // cannot be read.
  virtual std::optional<bool> PrinterQueued() = 0;
  // A new temporary file with the 3-letter prefix, open for reading and writing; null on failure.
  virtual std::unique_ptr<SpoolFile> CreateSpoolFile(const char16_t* prefix) = 0;
  // The job is set up (true) and watched for deletion, or no longer (false).
  virtual void SetJobActive(bool active) = 0;
  // Converts the UTF-16 form name of a KVD_PageInfo (64 bytes at `name`) in place to the ANSI code
  // page; only the 8-bit build does.
  virtual void ConvertFormName(std::uint8_t* name) = 0;
};

// One document's job stream. Not thread-safe: the spooler writes one port from one thread at a time.
class JobStream {
 public:
  explicit JobStream(JobHost& host);
  ~JobStream();
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  // WritePort: FALSE with *written the bytes consumed up to and including a failing packet. A
  // foreign stream (first write under 8 bytes or not starting with a job-start head) is consumed
  // whole and dropped, every write of the document reporting FALSE with ERROR_INVALID_DATA.
  bool Write(const std::uint8_t* data, DWORD size, DWORD* written);
  // EndDocPort: gives back a page buffer still held, closes and deletes the spool files.
  void Close();

  bool foreign() const { return foreign_; }
  bool spoolMode() const { return spool_; }
  bool spoolFilesOpen() const { return data_ != nullptr; }
  bool pageHeld() const { return page_ != nullptr; }

 private:
  bool Packet(std::uint8_t* p, std::size_t n);
  bool OnPageInfo(std::uint8_t* p, std::size_t n);
  bool OnJCEndPage(std::uint8_t* p, std::size_t n);
  bool OnEndJob();
  bool AppendToPage(const std::uint8_t* p, std::size_t n);
  bool SetUpJob();
  bool ReplayJob();
  bool SendSpooledPage(std::size_t k);
  bool SendBuffer(const std::uint8_t* bytes, std::size_t size, SpoolFile* from, std::uint64_t offset);
  bool PrepareOrder(DWORD expected);
  void GiveBackPage();
  void DropSpoolFiles();

  JobHost& host_;
  std::vector<std::uint8_t> packet_;
  int state_ = 1;
  std::size_t cursor_ = 0;
  std::size_t length_ = 0;

  bool firstWrite_ = true;
  bool foreign_ = false;
  bool broken_ = false;  // a refused packet head: the rest of the document cannot be framed
  bool jobStarted_ = false;
  bool pageOpen_ = false;
  bool setUp_ = false;
  bool spool_ = false;

  std::uint32_t copies_ = 1, collate_ = 0, duplex_ = 0, jobFlags_ = 0;
  std::vector<std::uint8_t> beginJob_, pageInfo_, beginPage_;

  // Direct mode: the page being built (or one the engine refused) and its length.
  std::uint8_t* page_ = nullptr;
  std::size_t pageLength_ = 0;
  // Spool mode.
  std::unique_ptr<SpoolFile> data_, index_;
};

}  // namespace tova::lm
