#include "libnet/events.h"

#include <iterator>
#include <vector>

#include "libnet/error.h"
#include "libnet/manager.h"

namespace Net {

namespace {
int32_t now() { return ManagerImp::Global_time.load(std::memory_order_relaxed); }
}  // namespace

// Marks an entry while its callback runs, also when that throws.
class EventsImp::calling_scope {
 public:
  explicit calling_scope(bool& flag) : flag_(flag) { flag_ = true; }
  ~calling_scope() { flag_ = false; }
  calling_scope(const calling_scope&) = delete;
  calling_scope& operator=(const calling_scope&) = delete;

 private:
  bool& flag_;
};

// The outermost run erases; a nested one only marks, since a run around it
// may stand on the entry.
template <class List>
typename List::iterator EventsImp::drop(List& list, typename List::iterator it) {
  if (runs_ == 1) return list.erase(it);
  it->removed = true;
  marked_ = true;
  return std::next(it);
}

void EventsImp::insert_scheduled(event_type ev) {
  if (schedule_.empty() || schedule_.front().when >= ev.when) {
    schedule_.push_front(std::move(ev));
    return;
  }
  // Directly behind the last event due at or before the new one.
  auto pos = schedule_.end();
  for (auto it = schedule_.begin(); it != schedule_.end(); ++it)
    if (it->when <= ev.when) pos = std::next(it);
  schedule_.insert(pos, std::move(ev));
}

int EventsImp::AddEvent(std::shared_ptr<Callback> callback, int seconds, void* data) {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  const int32_t id = next_id_++;
  if (shutdown_) {
    trace("AddEvent after shutdown call");
    return -1;
  }
  event_type ev{id, now() + seconds, seconds, std::move(callback), data, false};
  trace("%s event_id=%d when=%d sec=%d", "AddEvent", id, ev.when, seconds);
  if (in_run()) pending_events_.push_back(std::move(ev));
  else insert_scheduled(std::move(ev));
  empty_.store(false, std::memory_order_release);
  return id;
}

int EventsImp::AddEvent(std::shared_ptr<Callback1> callback, void* data) {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  const int32_t id = next_id_++;
  event_type1 hook{id, std::move(callback), data, false};
  (in_run() ? pending_hooks_ : hooks_).push_back(std::move(hook));
  empty_.store(false, std::memory_order_release);
  return id;
}

void EventsImp::RemoveEvent(int id) {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  if (in_run()) {
    for (auto& e : schedule_)
      if (e.id == id) e.removed = marked_ = true;
    for (auto& h : hooks_)
      if (h.id == id) h.removed = marked_ = true;
  } else {
    schedule_.remove_if([id](const event_type& e) { return e.id == id; });
    hooks_.remove_if([id](const event_type1& h) { return h.id == id; });
  }
  pending_events_.remove_if([id](const event_type& e) { return e.id == id; });
  pending_hooks_.remove_if([id](const event_type1& h) { return h.id == id; });
}

int EventsImp::Timeout() {
  if (empty_.load(std::memory_order_acquire)) return -1;
  std::lock_guard<RecursiveMutex> lock(mutex_);
  // An event whose Fn is running is re-armed or dropped when it returns, and
  // a marked one goes: neither bounds the wait of a loop turned from inside
  // a run.  Until the schedule is sorted again every entry is looked at.
  const event_type* first = nullptr;
  for (const auto& e : schedule_) {
    if (e.removed || e.calling) continue;
    if (!first || e.when < first->when) first = &e;
    if (!unsorted_) break;
  }
  if (!first) return -1;
  const int32_t left = first->when - now();
  return left < 0 ? 0 : left;
}

void EventsImp::Shutdown() {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  shutdown_ = true;
}

void EventsImp::Fixup() {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  for (auto& e : schedule_) e.update(now());
  for (auto& e : pending_events_) e.update(now());
}

size_t EventsImp::ScheduledCount() {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  return schedule_.size() + pending_events_.size();
}

size_t EventsImp::HookCount() {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  return hooks_.size() + pending_hooks_.size();
}

void EventsImp::split_events() {
  // Each goes directly behind the last event due at or before it.
  while (!pending_events_.empty()) {
    auto pos = schedule_.begin();
    for (auto it = schedule_.begin(); it != schedule_.end(); ++it)
      if (it->when <= pending_events_.front().when) pos = std::next(it);
    schedule_.splice(pos, pending_events_, pending_events_.begin());
  }
  for (auto& h : pending_hooks_) h.removed = false;
  hooks_.splice(hooks_.end(), pending_hooks_);
}

// Every remaining event hears of the shutdown, due or not.  They leave the
// schedule before the first call, so that a throwing callback cannot leave
// it half-run; one whose Fn is in progress hears of it in a later run.
void EventsImp::shutdown_events() {
  std::vector<event_type> told;
  for (auto it = schedule_.begin(); it != schedule_.end();) {
    if (it->calling) {
      ++it;
      continue;
    }
    if (!it->removed) told.push_back(*it);
    it = drop(schedule_, it);
  }
  for (auto& e : told) e.callback->Shutdown(e.id, e.data);
}

void EventsImp::run_events() {
  if (schedule_.empty()) return;
  if (shutdown_) {
    shutdown_events();
    return;
  }
  // Sorted, the schedule has its first due event in front.
  if (!unsorted_ && !schedule_.front().due(now())) return;
  // A firing pass leaves the schedule to be sorted by the outermost run.
  unsorted_ = true;
  for (auto it = schedule_.begin(); it != schedule_.end();) {
    if (it->removed) {
      it = drop(schedule_, it);
      continue;
    }
    if (it->calling || !it->due(now())) {
      ++it;
      continue;
    }
    trace("%s event_id=%d when=%d GlobalTime=%d in", "process_event", it->id, it->when, now());
    bool again = false;
    try {
      calling_scope in_call(it->calling);
      again = it->callback->Fn(it->id, it->data);
    } catch (...) {
      // A throwing event is dropped; the rest of the schedule stays.
      drop(schedule_, it);
      throw;
    }
    if (again && !it->removed) {
      it->update(now());
      ++it;
    } else {
      it = drop(schedule_, it);
    }
  }
}

void EventsImp::Run(bool before) {
  // An empty table has nothing to call, sort or join: no lock.
  if (empty_.load(std::memory_order_acquire)) return;
  std::lock_guard<RecursiveMutex> lock(mutex_);
  // On every way out of the outermost run (a callback may throw) the marked
  // entries go, the schedule is sorted again, and additions made during the
  // run join the lists.
  struct RunScope {
    EventsImp& t;
    explicit RunScope(EventsImp& table) : t(table) { ++t.runs_; }
    ~RunScope() {
      if (--t.runs_ > 0) return;
      if (t.marked_) {
        t.schedule_.remove_if([](const event_type& e) { return e.removed; });
        t.hooks_.remove_if([](const event_type1& h) { return h.removed; });
        t.marked_ = false;
      }
      if (t.unsorted_) {
        t.schedule_.sort([](const event_type& a, const event_type& b) { return a.when < b.when; });
        t.unsorted_ = false;
      }
      t.split_events();
      if (t.schedule_.empty() && t.hooks_.empty()) t.empty_.store(true, std::memory_order_release);
    }
  } scope(*this);

  for (auto it = hooks_.begin(); it != hooks_.end();) {
    if (it->removed) {
      it = drop(hooks_, it);
      continue;
    }
    if (it->calling) {
      ++it;
      continue;
    }
    bool keep = false;
    {
      calling_scope in_call(it->calling);
      keep = before ? it->callback->BeforePoll(it->id, it->data) : it->callback->AfterPoll(it->id, it->data);
    }
    if (keep && !it->removed) ++it;
    else it = drop(hooks_, it);
  }
  run_events();
}

}  // namespace Net
