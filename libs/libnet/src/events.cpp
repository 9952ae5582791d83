#include "libnet/events.h"

#include "libnet/error.h"
#include "libnet/manager.h"

namespace Net {

namespace {
int32_t now() { return ManagerImp::Global_time; }
}  // namespace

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
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int32_t id = next_id_++;
  if (shutdown_) {
    trace("AddEvent after shutdown call");
    return -1;
  }
  event_type ev{id, now() + seconds, seconds, std::move(callback), data, false};
  trace("%s event_id=%d when=%d sec=%d", "AddEvent", id, ev.when, seconds);
  if (in_run_) pending_events_.push_back(std::move(ev));
  else insert_scheduled(std::move(ev));
  return id;
}

int EventsImp::AddEvent(std::shared_ptr<Callback1> callback, void* data) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int32_t id = next_id_++;
  event_type1 hook{id, std::move(callback), data, false};
  (in_run_ ? pending_hooks_ : hooks_).push_back(std::move(hook));
  return id;
}

void EventsImp::RemoveEvent(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (in_run_) {
    for (auto& e : schedule_)
      if (e.id == id) e.removed = true;
    for (auto& h : hooks_)
      if (h.id == id) h.removed = true;
  } else {
    schedule_.remove_if([id](const event_type& e) { return e.id == id; });
    hooks_.remove_if([id](const event_type1& h) { return h.id == id; });
  }
  pending_events_.remove_if([id](const event_type& e) { return e.id == id; });
  pending_hooks_.remove_if([id](const event_type1& h) { return h.id == id; });
}

int EventsImp::Timeout() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (schedule_.empty()) return -1;
  const int32_t left = schedule_.front().when - now();
  return left < 0 ? 0 : left;
}

void EventsImp::Shutdown() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  shutdown_ = true;
}

void EventsImp::Fixup() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& e : schedule_) e.update(now());
  for (auto& e : pending_events_) e.update(now());
}

size_t EventsImp::ScheduledCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return schedule_.size() + pending_events_.size();
}

size_t EventsImp::HookCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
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

void EventsImp::run_events() {
  if (schedule_.empty()) return;
  if (shutdown_) {
    // Every remaining event hears of the shutdown, due or not; the schedule
    // is emptied first so that a throwing callback cannot leave it half-run.
    std::list<event_type> rest;
    rest.swap(schedule_);
    for (auto& e : rest)
      if (!e.removed) e.callback->Shutdown(e.id, e.data);
    return;
  }
  if (!schedule_.front().due(now())) return;
  struct Sorter {
    std::list<event_type>& l;
    ~Sorter() {
      l.sort([](const event_type& a, const event_type& b) { return a.when < b.when; });
    }
  } sorter{schedule_};
  for (auto it = schedule_.begin(); it != schedule_.end();) {
    if (it->removed) {
      it = schedule_.erase(it);
      continue;
    }
    if (!it->due(now())) {
      ++it;
      continue;
    }
    trace("%s event_id=%d when=%d GlobalTime=%d in", "process_event", it->id, it->when, now());
    bool again = false;
    try {
      again = it->callback->Fn(it->id, it->data);
    } catch (...) {
      // A throwing event is dropped; the rest of the schedule stays.
      schedule_.erase(it);
      throw;
    }
    if (again && !it->removed) {
      it->update(now());
      ++it;
    } else {
      it = schedule_.erase(it);
    }
  }
}

void EventsImp::Run(bool before) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // On every way out (a callback may throw) the in-run state is cleared and
  // additions made during the run join the lists.
  struct RunScope {
    EventsImp& t;
    explicit RunScope(EventsImp& table) : t(table) { t.in_run_ = true; }
    ~RunScope() {
      t.in_run_ = false;
      t.split_events();
    }
  } scope(*this);

  for (auto it = hooks_.begin(); it != hooks_.end();) {
    if (it->removed) {
      it = hooks_.erase(it);
      continue;
    }
    const bool keep = before ? it->callback->BeforePoll(it->id, it->data) : it->callback->AfterPoll(it->id, it->data);
    if (keep && !it->removed) ++it;
    else it = hooks_.erase(it);
  }
  run_events();
}

}  // namespace Net
