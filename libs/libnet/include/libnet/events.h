#pragma once
// Timed events in whole seconds of loop time, and poll hooks called before and
// after every wait of the loop.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "libnet/recursive_mutex.h"

namespace Net {

class Events {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual bool Fn(int id, void* data) = 0;  // true: fire again a period later
    virtual void Shutdown(int /*id*/, void* /*data*/) {}
  };
  class Callback1 {
   public:
    virtual ~Callback1() = default;
    virtual bool BeforePoll(int id, void* data) = 0;  // false: drop the hook
    virtual bool AfterPoll(int id, void* data) = 0;
  };

  virtual ~Events() = default;
  // A timed event `seconds` from now; -1 once the table has shut down.
  virtual int AddEvent(std::shared_ptr<Callback> callback, int seconds, void* data) = 0;
  virtual int AddEvent(std::shared_ptr<Callback1> callback, void* data) = 0;
  virtual void RemoveEvent(int id) = 0;
};

class EventsImp : public Events {
 public:
  struct event_type {
    int32_t id;
    int32_t when;
    int32_t period;
    std::shared_ptr<Callback> callback;
    void* data;
    bool removed;
    bool calling = false;  // a run is in its Fn
    bool due(int32_t now) const { return when <= now || now < when - period; }
    void update(int32_t now) { when = now + period; }
  };
  struct event_type1 {
    int32_t id;
    std::shared_ptr<Callback1> callback;
    void* data;
    bool removed;
    bool calling = false;  // a run is in its BeforePoll or AfterPoll
  };

  int AddEvent(std::shared_ptr<Callback> callback, int seconds, void* data) override;
  int AddEvent(std::shared_ptr<Callback1> callback, void* data) override;
  void RemoveEvent(int id) override;

  void Run(bool before);
  int Timeout();
  // No entry in any list: Run calls nothing and Timeout is -1 (see empty_).
  bool Empty() const { return empty_.load(std::memory_order_acquire); }
  void Shutdown();
  void Fixup();

  // Inspection, for the owner's diagnostics and tests.
  size_t ScheduledCount();
  size_t HookCount();

 private:
  class calling_scope;
  void insert_scheduled(event_type ev);
  void split_events();
  void run_events();
  void shutdown_events();
  template <class List>
  typename List::iterator drop(List& list, typename List::iterator it);
  bool in_run() const { return runs_ > 0; }

  std::list<event_type> schedule_;
  std::list<event_type> pending_events_;
  std::list<event_type1> hooks_;
  std::list<event_type1> pending_hooks_;
  int32_t next_id_ = 0;
  // Runs in progress.  A callback may turn the loop, which runs the table
  // again inside the run that called it (a nested run).  Only the outermost
  // run changes the lists: a nested one marks what it drops and leaves
  // additions pending, so the walk of every run around it stays valid, and
  // it skips the entries whose callbacks are in progress.
  int32_t runs_ = 0;
  bool marked_ = false;    // some entry carries a removed mark
  bool unsorted_ = false;  // a nested run re-armed events: the schedule awaits its sort
  RecursiveMutex mutex_;
  bool shutdown_ = false;
  // No entry in any list (set by the outermost run that leaves them so,
  // cleared by every addition, both under mutex_): a run and the time-out
  // need no lock then.  The loop's own additions are always seen; one from
  // another thread is seen by a later turn, as without the flag.
  std::atomic<bool> empty_{true};
};

}  // namespace Net
