// The page queue and the memory queue.
#include "page_queue.h"

#include <algorithm>

namespace tova::engine {

std::uint8_t QueuedPage::Source() const { return BeginPageBytes()[jobstream::begin_page::kEngineSource]; }

// The cursors need no change: one equal to the old page count now indexes the new page.
void PageQueue::Append(std::unique_ptr<QueuedPage> page) { pages_.push_back(std::move(page)); }

QueuedPage* PageQueue::Holding(DWORD number) {
  for (auto& p : pages_)
    if (number >= p->firstPage && number <= p->LastPage()) return p.get();
  return nullptr;
}

QueuedPage* PageQueue::Requested() {
  for (auto& p : pages_)
    if (p->transformState == TransformState::Requested) return p.get();
  return nullptr;
}

std::unique_ptr<QueuedPage> PageQueue::PopHead() {
  if (pages_.empty()) return nullptr;
  std::unique_ptr<QueuedPage> head = std::move(pages_.front());
  pages_.pop_front();
  // Cursors are indices, so each drops by one to stay on its page (1 and 2 become 0 and 1); one at
  // 0 stays and selects the new head.
  if (feeding_ > 0) --feeding_;
  if (next_ > 0) --next_;
  return head;
}

std::deque<std::unique_ptr<QueuedPage>> PageQueue::TakeAll() {
  std::deque<std::unique_ptr<QueuedPage>> all;
  all.swap(pages_);
  feeding_ = next_ = 0;
  return all;
}

MemoryQueue::Ticket MemoryQueue::Enter(std::uint32_t key) {
  Ticket t{key, nextId_++};
  // Stopping at the first strictly larger key keeps equal keys in arrival order: a new 3 among 3,
  // 5 goes between them.
  auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const Ticket& w) { return w.key > key; });
  waiting_.insert(at, t);
  return t;
}

void MemoryQueue::Leave(const Ticket& ticket) {
  // Matched by id because keys can repeat; a ticket can leave from behind the head too.
  std::erase_if(waiting_, [&](const Ticket& w) { return w.id == ticket.id; });
}

}  // namespace tova::engine
