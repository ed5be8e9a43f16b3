// An in-memory JobHost: pages handed over are copied and kept in order, memory is ordinary heap
// memory with every reservation tracked (so a leaked or doubly freed page buffer shows), spool files
// are byte vectors, and failures can be planned.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_stream.h"
#include "win/base.h"

namespace tova::lm::test {

class MemoryFile final : public SpoolFile {
 public:
  MemoryFile(std::vector<std::string>* open, std::string name) : open_(open), name_(std::move(name)) {
    open_->push_back(name_);
  }
  ~MemoryFile() override { std::erase(*open_, name_); }
  bool Append(const std::uint8_t* data, std::size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  std::uint64_t Size() const override { return bytes.size(); }
  bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset + size > bytes.size()) return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::vector<std::string>* open_;
  std::string name_;
};

struct SetJobInfoCall {
  DWORD expected;
  bool withJob;
  bool withBeginJob;
};

class FakeHost final : public JobHost {
 public:
  ~FakeHost() override {
    for (auto& [p, r] : reserved) delete[] p;
  }
  void* Alloc(void* address, std::size_t size, DWORD type) override {
    if (failAllocAfter == 0) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    if (failAllocAfter > 0) --failAllocAfter;
    if (address == nullptr) {
      auto* p = new std::uint8_t[size];
      reserved[p] = size;
      return p;
    }
    // A commit must lie inside one reservation.
    auto* a = static_cast<std::uint8_t*>(address);
    for (auto& [p, n] : reserved)
      if (a >= p && a + size <= p + n) return address;
    badCommits++;
    (void)type;
    return tova::Fail(ERROR_INVALID_ADDRESS, nullptr);
  }
  void Free(void* address) override {
    auto it = reserved.find(static_cast<std::uint8_t*>(address));
    if (it == reserved.end()) {
      badFrees++;
      return;
    }
    delete[] it->first;
    reserved.erase(it);
  }
  bool WritePage(void* buffer, DWORD size) override {
    if (refusePages) return tova::Fail(0x20000004, false);
    auto it = reserved.find(static_cast<std::uint8_t*>(buffer));
    if (it == reserved.end() || size > it->second) {
      badFrees++;
      return false;
    }
    pages.emplace_back(it->first, it->first + size);
    delete[] it->first;  // the engine's now, and done with
    reserved.erase(it);
    return true;
  }
  bool SetJobInfo(DWORD expected, bool withJob, const std::uint8_t* beginJob) override {
    jobInfo.push_back({expected, withJob, beginJob != nullptr});
    return true;
  }
  std::optional<JobFacts> ReadJob() override { return job; }
  std::optional<bool> PrinterQueued() override { return queued; }
  std::unique_ptr<SpoolFile> CreateSpoolFile(const char16_t* prefix) override {
    std::string name(prefix, prefix + 3);
    auto f = std::make_unique<MemoryFile>(&openFiles, name);
    files[name] = f.get();
    return f;
  }
  void SetJobActive(bool a) override { active = a; }
  void ConvertFormName(std::uint8_t*) override { ++formNamesConverted; }

  // Settings.
  std::optional<JobFacts> job;
  std::optional<bool> queued;
  int failAllocAfter = -1;  // allocations that succeed before every later one fails (-1: never)
  bool refusePages = false;

  // What happened.
  std::map<std::uint8_t*, std::size_t> reserved;  // reservations not handed over or freed
  std::vector<std::vector<std::uint8_t>> pages;
  std::vector<SetJobInfoCall> jobInfo;
  std::vector<std::string> openFiles;
  std::map<std::string, MemoryFile*> files;
  bool active = false;
  int badCommits = 0, badFrees = 0, formNamesConverted = 0;
};

}  // namespace tova::lm::test
