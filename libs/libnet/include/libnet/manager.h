#pragma once
// The poll() event loop.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "libnet/events.h"
#include "libnet/interfaces.h"
#include "libnet/recursive_mutex.h"

namespace Net {

class Interrupter;

class ManagerImp {
 public:
  // Loop time: whole seconds of system uptime, refreshed after every wait
  // and, before a wait, when a deadline or the timed events decide how long
  // it may last (a turn with neither reads the clock once).  Every loop of
  // the process refreshes it, each on its own thread, and any thread reads
  // it (a registration stamps its record): an atomic, whose loads and
  // stores cost what plain ones do.
  static std::atomic<int32_t> Global_time;
  static void UpdateTime();

  struct fd_type {
    std::shared_ptr<Fd> fd;
    IHandler* lifelong = nullptr;  // fd's lifelong_handler(), asked when fd was set
    long mask = 0;
    int32_t poll_index = -1;
    bool removed = false;
    bool listen = false;
    bool queued = false;  // waiting in to_remove_, or vacant
    // Erased but for its node and key: the descriptor is released, and the
    // record goes at the next erase unless a registration takes it back.
    bool vacant = false;
    const Fd* key = nullptr;  // the descriptor's key in fd_map_
    // Fill that placed the record at poll_index (0: not placed); a turn
    // reads readiness only for records of its own fill.
    uint64_t poll_fill = 0;
    int32_t walkers = 0;  // walks standing on the record: it stays linked
    int32_t read_timeout = -1;
    int32_t read_since = 0;
    int32_t write_timeout = -1;
    int32_t write_since = 0;
  };
  using fd_list = std::list<fd_type>;

  explicit ManagerImp(const std::vector<std::shared_ptr<ListenSocket>>& listens);
  ~ManagerImp();

  void SetPoll(std::weak_ptr<ListenSocket> socket);
  void SetPoll(std::weak_ptr<Fd> fd, long mask);
  // SetPoll of a descriptor object that the caller holds for the call.
  void SetPoll(const std::shared_ptr<Fd>& fd, long mask);
  // The same where the caller holds the object another way: `hold` makes
  // the loop's reference to it, only when a record takes the object.
  using HoldOf = std::shared_ptr<Fd> (*)(Fd&);
  void SetPoll(Fd& fd, long mask, HoldOf hold);
  void RemovePoll(std::weak_ptr<Fd> fd);
  void Start(bool once);
  // Turns the loop as `while (!done()) Start(true);` does, but a turn that
  // made posted calls, after which done() is still false, waits as any
  // other turn rather than looking at the descriptors without waiting and
  // returning: the turn that would come next is the same wait.  done() is
  // called with no lock held.
  void RunUntil(const std::function<bool()>& done);
  void Stop();
  void Shutdown();
  bool Busy();
  std::weak_ptr<Events> GetEvents() { return events_; }
  // Has the loop make the call at the start of its next turn, before it
  // waits, with no lock held; a call made from another thread ends a wait
  // in progress.  A turn makes the calls posted before it began: those
  // posted meanwhile wait for the next turn, and this turn looks at its
  // descriptors without waiting.  A turn of Start(true) that made calls
  // does not wait either, and returns after its dispatch.  Calls not made
  // when the loop is destroyed are dropped.  `hold` is kept until the call
  // has been made or dropped: what the call needs alive can come with it
  // without a capture that does not fit in the std::function.
  void Post(std::function<void()>&& call, std::shared_ptr<void>&& hold);
  // Post of a plain function called with `arg`: nothing to wrap or move
  // but the hold.
  void Post(void (*call)(void*), void* arg, std::shared_ptr<void>&& hold);

  // Inspection for tests and diagnostics.
  size_t RecordCount();
  long MaskOf(const Fd* fd);
  bool HasRecord(const Fd* fd);
  size_t PollArraySize();
  // Waits begun so far: poll() calls of the loop's turns (not the re-polls
  // of listening sockets between records).
  uint64_t WaitCount();

 private:
  using data_lock = RecursiveLock;
  // What one turn knows of its own wait.  It lives on the stack of its
  // Start, so that a turn run from inside a handler (a nested turn) has its
  // own and leaves the outer turn's alone.
  struct turn_type {
    uint64_t fill = 0;  // the fill whose array this turn dispatches
    int32_t poll_result = 0;
    bool handled = false;
    bool has_deadline = false;
  };
  class pin;
  // One or more turns: Start, with `until` (not null) for RunUntil.
  void run(bool once, const std::function<bool()>* until);
  static bool live(const fd_type& r) { return !r.removed && r.mask != 0 && r.fd && r.fd->get_fd() >= 0; }
  static fd_type new_record(std::shared_ptr<Fd> fd, long mask, bool listen);
  void set_timeouts(fd_type& r);
  uint64_t next_fill();
  // Places the live records of `records` in `array` from slot `count` on.
  // With `clock_read` (the records' own fill, not the listen records') it
  // also reckons their deadlines into `min_timeout`, reading the clock
  // before the first one unless `*clock_read` says this turn has read it.
  void fill_poll(fd_list& records, std::vector<pollfd>& array, uint64_t fill, int& count, int& min_timeout,
                 bool* clock_read);
  // An event: the handler's call, and its call for a lifelong handler.
  struct event_type {
    void (IHandler::*call)(std::weak_ptr<Fd>);
    void (IHandler::*held)(const std::shared_ptr<Fd>&);
  };
  static constexpr event_type kShutdown{&IHandler::shutdown, &IHandler::shutdown_held};
  static constexpr event_type kPollIn{&IHandler::poll_in, &IHandler::poll_in_held};
  static constexpr event_type kPollOut{&IHandler::poll_out, &IHandler::poll_out_held};
  static constexpr event_type kPollInTimeout{&IHandler::poll_in_timeout, &IHandler::poll_in_timeout_held};
  static constexpr event_type kPollOutTimeout{&IHandler::poll_out_timeout, &IHandler::poll_out_timeout_held};
  void call_handler(const fd_type& r, const event_type& event, data_lock& lk);
  void handle_timeout(fd_list::iterator r, turn_type& turn, short ready, data_lock& lk);
  bool handle_fd(fd_list::iterator r, turn_type* turn, const std::vector<pollfd>& array, uint64_t fill, int& count,
                 data_lock& lk);
  void handle_listens(data_lock& lk);
  void dispatch_listens(const std::vector<pollfd>& array, uint64_t fill, data_lock& lk);
  void remove_empty(fd_list::iterator r);
  void erase_queued();
  // erase_queued when there is anything to erase.
  void erase_any() {
    if (!vacant_.empty() || !to_remove_.empty()) erase_queued();
  }
  void erase_vacant();
  fd_list::iterator add_record(std::shared_ptr<Fd>&& fd, long mask);
  // `fd` is taken over by a vacant record, and left alone otherwise.
  void take_back(fd_list::iterator r, std::shared_ptr<Fd>&& fd, long mask);
  // SetPoll with `held` or, when that is null, `hold` for the reference.
  void set_poll(Fd& fd, long mask, const std::shared_ptr<Fd>* held, HoldOf hold);
  void dispatch_fds(turn_type& turn, data_lock& lk, bool repoll_listens);
  // Busy() for a caller that holds the lock through lk.
  bool busy(data_lock& lk);
  // Calls the events' hooks and due events with the lock released; before a
  // wait, also the time-out of the table's next event, and sets
  // `*clock_read` when it read the clock for it.
  int run_events(bool before, data_lock& lk, bool* clock_read = nullptr) {
    return events_->Empty() ? -1 : run_table(before, lk, clock_read);
  }
  int run_table(bool before, data_lock& lk, bool* clock_read);
  void wake_for_change();
  // Makes the calls posted so far; true when there were any.
  bool run_posted(data_lock& lk);

  // `function(arg)` when `function` is set, else `call()`.
  // Made in place in the queue: a plain call moves nothing but its hold.
  struct posted_call {
    posted_call(std::function<void()>&& c, std::shared_ptr<void>&& h) : call(std::move(c)), hold(std::move(h)) {}
    posted_call(void (*f)(void*), void* a, std::shared_ptr<void>&& h) : hold(std::move(h)), function(f), arg(a) {}
    std::function<void()> call;
    std::shared_ptr<void> hold;
    void (*function)(void*) = nullptr;
    void* arg = nullptr;
    void operator()() {
      if (function) function(arg);
      else call();
    }
  };
  std::vector<posted_call> posted_;
  std::vector<posted_call> spare_posted_;  // storage for the next batch
  fd_list listens_;
  fd_list fds_;
  std::vector<fd_list::iterator> to_remove_;
  std::map<const Fd*, fd_list::iterator> fd_map_;
  // Storage kept for reuse: the nodes of erased records and of their keys
  // (at most kSpareRecords of each), and erase_queued's work lists.
  static constexpr size_t kSpareRecords = 64;
  fd_list spare_records_;
  std::vector<std::map<const Fd*, fd_list::iterator>::node_type> spare_keys_;
  std::vector<fd_list::iterator> queued_scratch_;
  std::vector<fd_list::iterator> vacant_;  // left vacant by the last erase
  std::vector<std::shared_ptr<Fd>> released_scratch_;
  std::vector<pollfd> poll_fds_;
  std::vector<pollfd> listen_poll_fds_;
  std::atomic<bool> stopped_{false};
  bool shutting_down_ = false;
  std::shared_ptr<EventsImp> events_;
  uint64_t fills_ = 0;    // fills so far; numbers each fill of a poll array
  bool in_wait_ = false;  // the loop is in poll() with data_mutex released
  std::atomic<uint64_t> waits_{0};
  // Ends a wait for a registration change, a posted call, a Stop or a
  // Shutdown from another thread; what woke it is in the loop's own state.
  // Its read end is the first slot of every poll array, without a record.
  std::shared_ptr<Interrupter> wakeup_;
  RecursiveMutex run_mutex_;
  RecursiveMutex data_mutex_;
};

class Manager : public IPoller {
 public:
  Manager();
  explicit Manager(std::shared_ptr<ListenSocket> socket);
  explicit Manager(std::vector<std::shared_ptr<ListenSocket>>& sockets);
  ~Manager() override;

  void SetPoll(std::weak_ptr<ListenSocket> socket) override;
  // Final: SetPollHeld registers the same way.
  void SetPoll(std::weak_ptr<Fd> fd, long mask) final;
  // SetPoll of a descriptor object that the caller holds for the call,
  // without a weak reference made and locked again.
  void SetPollHeld(const std::shared_ptr<Fd>& fd, long mask);
  // SetPollHeld of a descriptor object that the caller keeps alive for the
  // call without a reference at hand: `hold` makes one, only when the loop
  // needs a reference of its own (it does not hold the object yet).
  void SetPollHeld(Fd& fd, long mask, ManagerImp::HoldOf hold);
  void RemovePoll(std::weak_ptr<Fd> fd) override;
  // Runs turns until stopped or shut down; with once, also returns after a
  // turn whose wait timed out or in which a descriptor handler was called.
  virtual void Start(bool once);
  // ManagerImp::RunUntil; the turns are this class's, whatever a derived
  // class makes of Start.
  void RunUntil(const std::function<bool()>& done);
  virtual void Stop();
  virtual void Shutdown();
  bool Busy() const;
  std::weak_ptr<Events> GetEvents();
  // ManagerImp::Post.
  void Post(std::function<void()> call, std::shared_ptr<void> hold = nullptr);
  void Post(void (*call)(void*), void* arg, std::shared_ptr<void> hold) { imp_->Post(call, arg, std::move(hold)); }

  ManagerImp& imp() const { return *imp_; }

 private:
  std::shared_ptr<ManagerImp> imp_;
};

}  // namespace Net
