#include "libnet/manager.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "libnet/error.h"
#include "libnet/interrupter.h"
#include "common_files/util/uptime.h"

namespace Net {

namespace {
constexpr short kReadable = POLLIN | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM;
constexpr short kWritable = POLLOUT | POLLERR | POLLHUP | POLLNVAL | POLLWRNORM;
constexpr long kWriteBits = POLL_WRITE | POLL_CONNECT;

// Clears the write interest: a connect-wait mask (8) becomes 0, any other
// mask loses bit 4 (and 8).
void clear_write(long& mask) { mask &= ~kWriteBits; }
}  // namespace

namespace {
// Seconds of uptime, read from the boot-time clock the way the kernel's
// uptime figure is made (a started second counts), without the cost of a
// full system-information call twice per turn.
int32_t uptime_now() {
  timespec ts;  // filled whenever the clock succeeds
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return static_cast<int32_t>(CommonFiles::Util::GetUpTime());
  return static_cast<int32_t>(ts.tv_sec + (ts.tv_nsec ? 1 : 0));
}
}  // namespace

std::atomic<int32_t> ManagerImp::Global_time{uptime_now()};

void ManagerImp::UpdateTime() { Global_time.store(uptime_now(), std::memory_order_relaxed); }

// A registration change only needs to end a wait that is in progress: a loop
// that is not waiting fills its poll array from the lists before it waits.
// in_wait_ is set and cleared under data_mutex, which the caller holds.
void ManagerImp::wake_for_change() {
  if (in_wait_) wakeup_->break_();
}

ManagerImp::ManagerImp(const std::vector<std::shared_ptr<ListenSocket>>& listens)
    : events_(std::make_shared<EventsImp>()) {
  wakeup_ = std::make_shared<Interrupter>(this);
  poll_fds_.assign(1, pollfd{});
  for (const auto& s : listens) listens_.push_back(new_record(s, POLL_READ, true));
}

ManagerImp::~ManagerImp() {
  // Records go first: their descriptors may hold handlers that hold the
  // wake-ups, which must not outlive this object's pointer.
  std::vector<posted_call> calls;
  calls.swap(posted_);
  std::list<fd_type> a, b;
  a.swap(fds_);
  b.swap(listens_);
  fd_map_.clear();
  to_remove_.clear();
  for (auto& r : a)
    if (r.fd) r.fd->held_by_loop(false);
}

void ManagerImp::Post(std::function<void()>&& call, std::shared_ptr<void>&& hold) {
  data_lock lk(data_mutex_);
  posted_.emplace_back(std::move(call), std::move(hold));
  wake_for_change();
}

void ManagerImp::Post(void (*call)(void*), void* arg, std::shared_ptr<void>&& hold) {
  data_lock lk(data_mutex_);
  posted_.emplace_back(call, arg, std::move(hold));
  wake_for_change();
}

// The batch is taken off the queue first, so that a call that posts again
// cannot keep this turn from waiting.  A call that throws leaves the rest of
// its batch at the front of the queue, in order, for the next turn.  The
// queue and the batch trade storage, so a loop that posts a call or two per
// turn allocates nothing for them once warm; a nested turn finds the spare
// taken and starts a batch of its own.  The calls are made where they lie in
// the batch; their holds go together once the batch is done.
bool ManagerImp::run_posted(data_lock& lk) {
  if (posted_.empty()) return false;
  std::vector<posted_call> batch;
  batch.swap(posted_);
  posted_.swap(spare_posted_);
  lk.unlock();
  for (size_t i = 0; i < batch.size(); ++i) {
    try {
      batch[i]();
    } catch (...) {
      lk.lock();
      posted_.insert(posted_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                     std::make_move_iterator(batch.end()));
      throw;
    }
  }
  batch.clear();
  lk.lock();
  if (batch.capacity() > spare_posted_.capacity()) spare_posted_.swap(batch);
  return true;
}

// Keeps a record linked while a walk stands on it.  A handler that the walk
// calls may run the loop again (a nested turn), and that turn erases the
// records it drops; a record under a walk stays queued until an erase after
// the walk has moved on, so the walk's position never dangles.  The count is
// kept under data_mutex: leaving a throwing handler, the lock is taken back
// first (the caller's lock object releases it again).
class ManagerImp::pin {
 public:
  pin(fd_type& r, data_lock& lk) : r_(r), lk_(lk) { ++r_.walkers; }
  ~pin() {
    if (!lk_.owns_lock()) lk_.lock();
    --r_.walkers;
  }
  pin(const pin&) = delete;
  pin& operator=(const pin&) = delete;

 private:
  fd_type& r_;
  data_lock& lk_;
};

ManagerImp::fd_type ManagerImp::new_record(std::shared_ptr<Fd> fd, long mask, bool listen) {
  fd_type r;
  r.key = fd.get();
  r.lifelong = fd ? fd->lifelong_handler() : nullptr;
  r.fd = std::move(fd);
  r.mask = mask;
  r.listen = listen;
  r.read_since = r.write_since = Global_time;
  return r;
}

// Fills are numbered from 1; 0 marks a record that no fill placed.
uint64_t ManagerImp::next_fill() { return ++fills_; }

void ManagerImp::set_timeouts(fd_type& r) {
  if (r.mask & POLL_READ) {
    r.read_timeout = r.fd->get_read_timeout();
    r.read_since = Global_time;
  }
  if (r.mask & kWriteBits) {
    r.write_timeout = r.fd->get_write_timeout();
    r.write_since = Global_time;
  }
}

void ManagerImp::SetPoll(std::weak_ptr<Fd> fd, long mask) {
  data_lock lk(data_mutex_);
  std::shared_ptr<Fd> p = fd.lock();
  if (p) SetPoll(p, mask);
}

void ManagerImp::SetPoll(const std::shared_ptr<Fd>& p, long mask) { set_poll(*p, mask, &p, nullptr); }

void ManagerImp::SetPoll(Fd& fd, long mask, HoldOf hold) { set_poll(fd, mask, nullptr, hold); }

void ManagerImp::set_poll(Fd& fd, long mask, const std::shared_ptr<Fd>* held, HoldOf hold) {
  data_lock lk(data_mutex_);
  if (mask == 0) throw Error("Invalid poll type mask", 0);
  if (fd.get_fd() < 0) throw Error("Invalid fd number", 0);
  auto found = fd_map_.find(&fd);
  fd_list::iterator r;
  // The loop's reference, made only for a record that does not hold the
  // object yet, and moved into it.
  auto reference = [&]() -> std::shared_ptr<Fd> {
    return held ? *held : hold(fd);
  };
  if (found != fd_map_.end() && found->second->queued) {
    r = found->second;
    take_back(r, r->vacant ? reference() : nullptr, mask);
  } else if (found != fd_map_.end()) {
    r = found->second;
    r->mask |= mask;
    r->removed = false;
  } else {
    r = add_record(reference(), mask);
  }
  set_timeouts(*r);
  wake_for_change();
}

void ManagerImp::SetPoll(std::weak_ptr<ListenSocket> socket) {
  data_lock lk(data_mutex_);
  std::shared_ptr<ListenSocket> p = socket.lock();
  if (!p) return;
  for (auto& r : listens_) {
    if (r.fd.get() == p.get()) {
      // A listening socket withdrawn in this turn is taken back.
      r.removed = false;
      r.mask = POLL_READ;
      wake_for_change();
      return;
    }
  }
  listens_.push_back(new_record(p, POLL_READ, true));
  wake_for_change();
}

void ManagerImp::RemovePoll(std::weak_ptr<Fd> fd) {
  std::shared_ptr<Fd> p = fd.lock();
  if (!p) return;
  data_lock lk(data_mutex_);
  if (p->get_fd() < 0) return;
  if (dynamic_cast<ListenSocket*>(p.get())) {
    for (auto& r : listens_) {
      if (r.fd.get() == p.get()) {
        r.removed = true;
        r.mask = 0;
        wake_for_change();
      }
    }
    return;
  }
  auto found = fd_map_.find(p.get());
  if (found == fd_map_.end()) return;
  found->second->removed = true;
  found->second->mask = 0;
  wake_for_change();
}

void ManagerImp::fill_poll(fd_list& records, std::vector<pollfd>& array, uint64_t fill, int& count, int& min_timeout,
                           bool* clock_read) {
  for (auto& r : records) {
    // Every record starts the turn unplaced, so a stale slot number can
    // never hand it another descriptor's readiness.
    r.poll_index = -1;
    r.poll_fill = 0;
    // live(r), asking the descriptor for its number once.
    if (r.removed || r.mask == 0 || !r.fd) continue;
    const int32_t number = r.fd->get_fd();
    if (number < 0) continue;
    if (static_cast<size_t>(count) == array.size()) array.resize(array.size() + 100, pollfd{});
    pollfd& slot = array[static_cast<size_t>(count)];
    slot.fd = number;
    slot.events = 0;
    slot.revents = 0;
    r.poll_index = count++;
    r.poll_fill = fill;
    const bool rd = r.mask & POLL_READ;
    const bool wr = r.mask & kWriteBits;
    if (rd) slot.events |= POLLRDNORM;
    if (wr) slot.events |= POLLWRNORM;
    if (!clock_read) continue;
    auto consider = [&](int32_t timeout, int32_t since) {
      if (timeout <= 0) return;
      if (!*clock_read) {
        UpdateTime();
        *clock_read = true;
      }
      int32_t remaining = timeout - (Global_time - since);
      if (remaining < 0) remaining = 0;
      if (min_timeout == -1 || remaining < min_timeout) min_timeout = remaining;
    };
    if (rd) consider(r.read_timeout, r.read_since);
    if (wr) consider(r.write_timeout, r.write_since);
  }
}

// The record keeps its key until it is erased: a registration of the same
// descriptor before then takes it back (take_back).
inline void ManagerImp::remove_empty(fd_list::iterator r) {
  if (live(*r) || r->queued) return;
  r->queued = true;
  to_remove_.push_back(r);
}

// An erase releases the descriptors of the queued records and leaves the
// records vacant, in the list and in the map; the next erase takes out those
// that no registration took back meanwhile.  A descriptor dropped after its
// read and registered again before the next wait (a caller that asks for the
// next answer at once) finds its record where it was left, without a node
// or a key to make.  What the loop holds of a descriptor goes when it did.
void ManagerImp::erase_queued() {
  if (!vacant_.empty()) erase_vacant();
  if (to_remove_.empty()) return;
  if (to_remove_.size() == 1) {
    // One record, as a turn that served one descriptor leaves it: no work
    // list to take.  Its descriptor dies after the lists are consistent.
    const fd_list::iterator it = to_remove_.back();
    if (!it->queued || it->vacant) {
      to_remove_.clear();
      return;
    }
    if (it->walkers > 0) return;  // stays queued for a later erase
    vacant_.push_back(it);
    to_remove_.clear();
    it->vacant = true;
    it->fd->held_by_loop(false);
    std::shared_ptr<Fd> released = std::move(it->fd);
    return;
  }
  // The work lists take the storage kept from the last erase; an erase run
  // from a descriptor's destructor finds it taken and makes its own.
  std::vector<fd_list::iterator> queued;
  queued.swap(queued_scratch_);
  queued.swap(to_remove_);
  std::vector<std::shared_ptr<Fd>> released;
  released.swap(released_scratch_);
  for (auto it : queued) {
    // Taken back since it was queued, or queued twice and vacant already.
    if (!it->queued || it->vacant) continue;
    // A walk of an outer turn stands on it: it goes at a later erase.
    if (it->walkers > 0) {
      to_remove_.push_back(it);
      continue;
    }
    it->fd->held_by_loop(false);
    released.push_back(std::move(it->fd));
    it->vacant = true;
    vacant_.push_back(it);
  }
  // Descriptor objects die here, after the lists are consistent again: their
  // destructors may register or remove other descriptors.
  released.clear();
  queued.clear();
  if (queued.capacity() > queued_scratch_.capacity()) queued_scratch_.swap(queued);
  if (released.capacity() > released_scratch_.capacity()) released_scratch_.swap(released);
}

// Erases nothing but nodes and keys: no descriptor dies here.
void ManagerImp::erase_vacant() {
  if (vacant_.size() == 1 && !vacant_.back()->vacant) {
    vacant_.clear();  // taken back
    return;
  }
  size_t kept = 0;
  for (auto it : vacant_) {
    if (!it->vacant) continue;  // taken back
    if (it->walkers > 0) {
      vacant_[kept++] = it;
      continue;
    }
    auto found = fd_map_.find(it->key);
    if (found != fd_map_.end() && found->second == it) {
      if (spare_keys_.size() < kSpareRecords) spare_keys_.push_back(fd_map_.extract(found));
      else fd_map_.erase(found);
    }
    if (spare_records_.size() < kSpareRecords) spare_records_.splice(spare_records_.end(), fds_, it);
    else fds_.erase(it);
  }
  vacant_.resize(kept);
}

// A queued or vacant record comes back as a new record for the descriptor
// would be made, at the end of the list, unless a walk stands on it (the
// walk goes on from it).  A queued record still holds the descriptor.
void ManagerImp::take_back(fd_list::iterator r, std::shared_ptr<Fd>&& fd, long mask) {
  // The erase skips a record taken back; one it would find last in its
  // list leaves it now, and the next erase has nothing to look at.
  if (r->vacant) {
    if (!vacant_.empty() && vacant_.back() == r) vacant_.pop_back();
    r->fd = std::move(fd);
    r->lifelong = r->fd->lifelong_handler();
    r->fd->held_by_loop(true);
  } else if (!to_remove_.empty() && to_remove_.back() == r) {
    to_remove_.pop_back();
  }
  r->mask = mask;
  r->poll_index = -1;
  r->poll_fill = 0;
  r->removed = r->queued = r->vacant = false;
  r->read_timeout = r->write_timeout = -1;
  r->read_since = r->write_since = Global_time;
  if (r->walkers == 0 && std::next(r) != fds_.end()) fds_.splice(fds_.end(), fds_, r);
}

// A new record at the end of the list, in the node of a record erased
// earlier when there is one: a descriptor that comes and goes every turn
// costs the loop no allocation.
ManagerImp::fd_list::iterator ManagerImp::add_record(std::shared_ptr<Fd>&& fd, long mask) {
  Fd* const object = fd.get();
  fd_list::iterator r;
  if (spare_records_.empty()) {
    r = fds_.insert(fds_.end(), new_record(std::move(fd), mask, false));
  } else {
    fds_.splice(fds_.end(), spare_records_, spare_records_.begin());
    r = std::prev(fds_.end());
    *r = new_record(std::move(fd), mask, false);
  }
  // Told as soon as the record is in the list: whatever follows, the record
  // goes through erase_queued or the destructor, which tell the drop.
  object->held_by_loop(true);
  if (spare_keys_.empty()) {
    fd_map_.emplace(object, r);
  } else {
    auto key = std::move(spare_keys_.back());
    spare_keys_.pop_back();
    key.key() = object;
    key.mapped() = r;
    fd_map_.insert(std::move(key));
  }
  return r;
}

// The handler is called with the lock released.  The record is pinned: it
// stays linked and holds its descriptor for the call (an erase leaves a
// pinned record as it is, and only a vacant record takes a new descriptor).
// A handler that throws leaves the lock released (the pin on the record
// takes it back).  A handler that lives as long as its descriptor object
// lives through the call by the record's hold, and is handed that hold
// itself: the record's reference does not change while it is pinned.
void ManagerImp::call_handler(const fd_type& r, const event_type& event, data_lock& lk) {
  if (IHandler* const lifelong = r.lifelong) {
    lk.unlock();
    (lifelong->*event.held)(r.fd);
    lk.lock();
    return;
  }
  std::weak_ptr<Fd> fd = r.fd;
  std::shared_ptr<IHandler> h = r.fd->get_handler();
  lk.unlock();
  if (h) ((*h).*event.call)(std::move(fd));
  lk.lock();
}

// A direction that this turn's wait found ready is served, not timed out:
// bytes that arrived in time are never lost to a clock that counts whole
// seconds.
void ManagerImp::handle_timeout(fd_list::iterator r, turn_type& turn, short ready, data_lock& lk) {
  if (!live(*r)) return;
  if ((r->mask & kWriteBits) && !(ready & kWritable) && r->write_timeout > 0 && Global_time - r->write_since >= r->write_timeout) {
    clear_write(r->mask);
    turn.handled = true;  // a time-out call is a handler call: Start(true) returns after it
    call_handler(*r, kPollOutTimeout, lk);
  }
  if (!live(*r)) return;
  if ((r->mask & POLL_READ) && !(ready & kReadable) && r->read_timeout > 0 && Global_time - r->read_since >= r->read_timeout) {
    r->mask &= ~POLL_READ;
    turn.handled = true;
    call_handler(*r, kPollInTimeout, lk);
  }
}

// Without a turn (listen records) there is no bookkeeping: no deadlines, no
// dropping, no count.  Inline in its two walks, as remove_empty here: the
// walk of a woken turn calls no function of the loop's own before the
// handler.
inline bool ManagerImp::handle_fd(fd_list::iterator r, turn_type* turn, const std::vector<pollfd>& array, uint64_t fill,
                                  int& count, data_lock& lk) {
  // Readiness is read only from the array of the fill that placed the
  // record.  A nested turn run by a handler refills the array: every record
  // then carries that fill, and the nested turn has served what its own
  // wait found, so this turn has nothing older to hand out.
  auto placed = [&] {
    return r->poll_fill == fill && r->poll_index >= 0 && static_cast<size_t>(r->poll_index) < array.size();
  };
  if (turn && turn->has_deadline)
    handle_timeout(r, *turn, placed() ? array[static_cast<size_t>(r->poll_index)].revents : short{0}, lk);
  if (!placed() || !live(*r)) {
    if (turn) remove_empty(r);
    return false;
  }
  const short rev = array[static_cast<size_t>(r->poll_index)].revents;
  bool called = false;
  if ((rev & kWritable) && (r->mask & kWriteBits)) {
    if (r->write_timeout != -1) r->write_since = Global_time;
    clear_write(r->mask);
    call_handler(*r, kPollOut, lk);
    called = true;
  }
  // `rev` is this turn's: after a nested turn in poll_out it is stale.  With
  // no poll_out called the record is as it was found above.
  if ((!called || (live(*r) && r->poll_fill == fill)) && (rev & kReadable) && (r->mask & POLL_READ)) {
    if (r->read_timeout != -1) r->read_since = Global_time;
    if (!r->listen) r->mask &= ~POLL_READ;
    // A lifelong handler is called for its read directly, as call_handler
    // would call it, without the member pointer.
    if (IHandler* const lifelong = r->lifelong) {
      lk.unlock();
      lifelong->poll_in_held(r->fd);
      lk.lock();
    } else {
      call_handler(*r, kPollIn, lk);
    }
    called = true;
  }
  // Nothing called: the lock was held since the record was found live, so
  // it still is and stays.
  if (!turn || !called) return false;
  remove_empty(r);
  turn->handled = true;
  return !turn->has_deadline && ++count >= turn->poll_result;
}

void ManagerImp::dispatch_listens(const std::vector<pollfd>& array, uint64_t fill, data_lock& lk) {
  int unused = 0;
  for (auto it = listens_.begin(); it != listens_.end(); ++it) {
    pin standing(*it, lk);
    handle_fd(it, nullptr, array, fill, unused, lk);
  }
}

void ManagerImp::handle_listens(data_lock& lk) {
  int n = 0, unused = -1;
  const uint64_t fill = next_fill();
  fill_poll(listens_, listen_poll_fds_, fill, n, unused, nullptr);
  if (n == 0) return;
  if (::poll(listen_poll_fds_.data(), static_cast<nfds_t>(n), 0) <= 0) return;
  dispatch_listens(listen_poll_fds_, fill, lk);
}

void ManagerImp::dispatch_fds(turn_type& turn, data_lock& lk, bool repoll_listens) {
  int count = 0;
  int until_repoll = 100;  // records to visit before the next re-poll
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    // Pinned before anything can call a handler, the re-poll included.
    pin standing(*it, lk);
    if (repoll_listens && --until_repoll == 0) {
      until_repoll = 100;
      if (!shutting_down_) handle_listens(lk);
    }
    if (handle_fd(it, &turn, poll_fds_, turn.fill, count, lk)) break;
  }
}

// The timed events and hooks are called without the loop's lock, as the
// handlers are: one that takes a transport's lock, which a thread holding it
// takes the loop's after, cannot make the two wait for each other, and a turn
// that one runs (nested) waits with the lock free for other threads.  The
// events' own lock is never taken under the loop's: before a wait the clock
// is read and the time-out of the next due event reckoned here too (-1: none;
// after a wait, always -1).  A call that throws leaves the lock released.
// An empty table calls nothing and reads no clock (run_events, inline): the
// lock is kept, and the fill reads the clock if a deadline needs it
// (`clock_read` tells).
int ManagerImp::run_table(bool before, data_lock& lk, bool* clock_read) {
  lk.unlock();
  events_->Run(before);
  int timeout = -1;
  if (before) {
    UpdateTime();
    if (clock_read) *clock_read = true;
    timeout = events_->Timeout();
  }
  lk.lock();
  return timeout;
}

void ManagerImp::Start(bool once) { run(once, nullptr); }

void ManagerImp::RunUntil(const std::function<bool()>& done) {
  while (!done()) run(true, &done);
}

void ManagerImp::run(bool once, const std::function<bool()>* until) {
  std::lock_guard<RecursiveMutex> running(run_mutex_);
  // Held from one turn to the next: other threads take it while a turn
  // waits or calls out.
  data_lock lk(data_mutex_);
  // Only this thread drains the wake-up, which costs nothing with none
  // pending.  A Stop sets its flag before it wakes, so the flag is seen
  // below.
  wakeup_->clear_pending();
  for (;;) {
    if (stopped_) return;
    // Posted calls first: they are what this turn owes from the last one.
    const bool ran = run_posted(lk);
    if (ran && stopped_) return;
    // A turn of RunUntil whose calls did not bring what its caller waits for
    // waits as usual: the caller would turn the loop again at once, and that
    // turn's wait would be the next look at the descriptors.  Asked before
    // the poll array is filled, so that what the predicate changes is in it.
    bool look_only = ran && once;
    if (look_only && until) {
      lk.unlock();
      look_only = (*until)();
      lk.lock();
    }
    turn_type turn;
    if (shutting_down_ && !busy(lk)) {
      stopped_ = true;
      return;
    }
    bool clock_read = false;
    const int table = run_events(true, lk, &clock_read);
    // The wake-up's read end is the first slot of every fill; it has no
    // record to walk.
    poll_fds_[0] = pollfd{wakeup_->ReadEnd(), POLLRDNORM, 0};
    int n = 1, min_timeout = -1;
    turn.fill = next_fill();
    for (auto& r : listens_) {
      r.poll_index = -1;
      r.poll_fill = 0;
    }
    if (!shutting_down_ && !listens_.empty()) fill_poll(listens_, poll_fds_, turn.fill, n, min_timeout, nullptr);
    fill_poll(fds_, poll_fds_, turn.fill, n, min_timeout, &clock_read);
    int wait;
    if (min_timeout == -1) {
      wait = table;
      turn.has_deadline = false;
    } else {
      wait = table == -1 ? min_timeout : std::min(min_timeout, table);
      turn.has_deadline = true;
    }
    // Calls posted meanwhile are due now, and a single turn that made calls
    // has handled something: look at the descriptors without waiting.
    if (!posted_.empty() || look_only) wait = 0;
    // Drain what is pending: every change so far is in the array.  A Stop
    // that came before the drain set its flag first and is seen here; one
    // that comes later wakes the wait.  Once shut down (here or from a
    // handler or hook of this turn), the byte stays for the wait to find,
    // and the turn ends as a woken one.
    if (!shutting_down_) wakeup_->clear_pending();
    if (stopped_) return;
    in_wait_ = true;
    ++waits_;
    lk.unlock();
    const int r = ::poll(poll_fds_.data(), static_cast<nfds_t>(n), wait < 0 ? -1 : wait * 1000);
    const int err = r < 0 ? errno : 0;  // read before anything else can set it
    lk.lock();
    in_wait_ = false;
    // Read now: a nested turn run by a handler refills the array.
    const bool woken = r > 0 && (poll_fds_[0].revents & kReadable);
    turn.poll_result = woken ? r - 1 : r;  // what the records' walk may find
    // A listen record that a walk of an outer turn stands on stays linked
    // until that walk has moved on.
    if (!listens_.empty()) listens_.remove_if([](const fd_type& rec) { return !live(rec) && rec.walkers == 0; });
    UpdateTime();
    if (r == 0) {
      if (turn.has_deadline) {
        dispatch_fds(turn, lk, false);
        erase_any();
      }
      run_events(false, lk);
      if (once) return;
      continue;
    }
    if (stopped_) return;
    if (r < 0) {
      if (err != EINTR) throw Error(errno_str(err), err);
      run_events(false, lk);
      if (shutting_down_ && !busy(lk)) {
        stopped_ = true;
        return;
      }
      continue;
    }
    turn.handled = ran;
    if (!shutting_down_ && !listens_.empty()) dispatch_listens(poll_fds_, turn.fill, lk);
    dispatch_fds(turn, lk, true);
    // Drained after the handlers: what woke the wait (a change, a posted
    // call, a Stop) is in the loop's own state, which the next turn reads.
    // A wake-up counts as a handled event, as the handler of a descriptor.
    if (woken) {
      wakeup_->clear();
      turn.handled = true;
    }
    run_events(false, lk);
    erase_any();
    if (turn.handled && once) return;
  }
}

void ManagerImp::Stop() {
  stopped_ = true;
  wakeup_->break_();
}

void ManagerImp::Shutdown() {
  {
    data_lock lk(data_mutex_);
    // Each handler is called as for an event, with the lock released: a
    // handler may take its transport's lock, under which a thread arming a
    // read takes the loop's.
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
      if (!live(*it)) continue;
      pin standing(*it, lk);
      call_handler(*it, kShutdown, lk);
    }
  }
  // Never under the loop's lock (see run_events).
  events_->Shutdown();
  {
    data_lock lk(data_mutex_);
    shutting_down_ = true;
  }
  wakeup_->break_();
}

bool ManagerImp::Busy() {
  data_lock lk(data_mutex_);
  return busy(lk);
}

// The handlers are asked with the lock released, as in Shutdown.
bool ManagerImp::busy(data_lock& lk) {
  if (!posted_.empty()) return true;
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    if (!live(*it)) continue;
    pin standing(*it, lk);
    std::shared_ptr<IHandler> h = it->fd->get_handler();
    if (!h) continue;
    std::weak_ptr<Fd> fd = it->fd;
    lk.unlock();
    const bool working = h->busy(std::move(fd));
    lk.lock();
    if (working) return true;
  }
  return false;
}

size_t ManagerImp::RecordCount() {
  data_lock lk(data_mutex_);
  return static_cast<size_t>(
      std::count_if(fd_map_.begin(), fd_map_.end(), [](const auto& key) { return !key.second->queued; }));
}

long ManagerImp::MaskOf(const Fd* fd) {
  data_lock lk(data_mutex_);
  auto found = fd_map_.find(fd);
  return found == fd_map_.end() || found->second->queued ? 0 : found->second->mask;
}

bool ManagerImp::HasRecord(const Fd* fd) {
  data_lock lk(data_mutex_);
  auto found = fd_map_.find(fd);
  return found != fd_map_.end() && !found->second->queued;
}

uint64_t ManagerImp::WaitCount() { return waits_; }

size_t ManagerImp::PollArraySize() {
  data_lock lk(data_mutex_);
  return poll_fds_.size();
}

// ---- Manager --------------------------------------------------------------

Manager::Manager() : imp_(std::make_shared<ManagerImp>(std::vector<std::shared_ptr<ListenSocket>>{})) {}
Manager::Manager(std::shared_ptr<ListenSocket> socket)
    : imp_(std::make_shared<ManagerImp>(std::vector<std::shared_ptr<ListenSocket>>{std::move(socket)})) {}
Manager::Manager(std::vector<std::shared_ptr<ListenSocket>>& sockets) : imp_(std::make_shared<ManagerImp>(sockets)) {}
Manager::~Manager() = default;

void Manager::SetPoll(std::weak_ptr<ListenSocket> socket) { imp_->SetPoll(std::move(socket)); }
void Manager::SetPoll(std::weak_ptr<Fd> fd, long mask) { imp_->SetPoll(std::move(fd), mask); }
void Manager::SetPollHeld(const std::shared_ptr<Fd>& fd, long mask) { imp_->SetPoll(fd, mask); }
void Manager::SetPollHeld(Fd& fd, long mask, ManagerImp::HoldOf hold) { imp_->SetPoll(fd, mask, hold); }
void Manager::RemovePoll(std::weak_ptr<Fd> fd) { imp_->RemovePoll(std::move(fd)); }
void Manager::Start(bool once) { imp_->Start(once); }
void Manager::RunUntil(const std::function<bool()>& done) { imp_->RunUntil(done); }
void Manager::Stop() { imp_->Stop(); }
void Manager::Shutdown() { imp_->Shutdown(); }
bool Manager::Busy() const { return imp_->Busy(); }
std::weak_ptr<Events> Manager::GetEvents() { return imp_->GetEvents(); }
void Manager::Post(std::function<void()> call, std::shared_ptr<void> hold) {
  imp_->Post(std::move(call), std::move(hold));
}

}  // namespace Net
