// The job's page queue (at most three pages, oldest first, with the cursors of the page being fed and
// the next page to send), the memory queue of the engine's memory service, and the record of the
// last page sent. Parts of the engine object: reached only with the engine lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "jobstream_format.h"
#include "page_buffer.h"
#include "win/base.h"

namespace tova::engine {

// The most pages queued at once.
inline constexpr std::size_t kMaxQueuedPages = 3;

// One submitted page in the queue: the page-content fields of the page buffer and the queue's own.
// `copies` counts the copies the device has not delivered yet (the head's first page number moves
// on with each delivery).
struct QueuedPage : PageObject {
  std::uint32_t copiesToSend = 0;  // copies left to send in the current pass
  std::uint32_t copiesToFeed = 0;  // copies the device has not fed yet in the current pass
  DWORD paperFormat = 0;           // from its KVD_PageInfo, for the status block
  std::u16string formName;

  std::uint8_t Source() const;
  std::uint32_t LastPage() const { return firstPage + copies - 1; }
};

class PageQueue {
 public:
  PageQueue() = default;
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  std::size_t Count() const { return pages_.size(); }
  bool Full() const { return pages_.size() >= kMaxQueuedPages; }
  bool Empty() const { return pages_.empty(); }
  // Appends a page; the feeding and next-to-send cursors move to it when they stood at the end.
  void Append(std::unique_ptr<QueuedPage> page);
  QueuedPage* Head() { return pages_.empty() ? nullptr : pages_.front().get(); }
  QueuedPage* Feeding() { return feeding_ < pages_.size() ? pages_[feeding_].get() : nullptr; }
  QueuedPage* NextToSend() { return next_ < pages_.size() ? pages_[next_].get() : nullptr; }
  // The page before the next one to send (the last page sent in this pass), or null.
  QueuedPage* BeforeNext() { return next_ > 0 && next_ <= pages_.size() ? pages_[next_ - 1].get() : nullptr; }
  // The page that holds the page number `number`, or null.
  QueuedPage* Holding(DWORD number);
  // The first page whose transform request waits for the work thread, or null.
  QueuedPage* Requested();
  bool IsHead(const QueuedPage* page) const { return !pages_.empty() && pages_.front().get() == page; }

  // Both cursors back to the head (a new pass).
  void Rewind() { feeding_ = next_ = 0; }
  void AdvanceNext() { ++next_; }
  void AdvanceFeeding() { ++feeding_; }
  // Takes the head off the queue (all its copies delivered).
  std::unique_ptr<QueuedPage> PopHead();
  // Takes every page off the queue.
  std::deque<std::unique_ptr<QueuedPage>> TakeAll();

 private:
  std::deque<std::unique_ptr<QueuedPage>> pages_;
  std::size_t feeding_ = 0, next_ = 0;
};

// The memory queue: requests wait in key order (earlier pages first, EMON_Alloc last); only the head
// tries to allocate.
class MemoryQueue {
 public:
  struct Ticket {
    std::uint32_t key;
    std::uint64_t id;
  };
  Ticket Enter(std::uint32_t key);
  void Leave(const Ticket& ticket);
  bool AtHead(const Ticket& ticket) const { return !waiting_.empty() && waiting_.front().id == ticket.id; }
  std::size_t Waiting() const { return waiting_.size(); }

 private:
  std::deque<Ticket> waiting_;
  std::uint64_t nextId_ = 1;
};

// The last page sent: its KVD_BeginPage bytes and paper key, for the paper and readiness checks.
struct LastPage {
  bool valid = false;
  std::array<std::uint8_t, jobstream::begin_page::kSize> beginPage{};
  PaperKey paperKey;
};

}  // namespace tova::engine
