#pragma once
// The poll() event loop.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "libnet/events.h"
#include "libnet/interfaces.h"

namespace Net {

class Interrupter;

class ManagerImp {
public:
    // Loop time: whole seconds of system uptime, refreshed twice per turn.
    static int32_t Global_time;
    static void UpdateTime();

    struct fd_type {
        std::shared_ptr<Fd> fd;
        long mask = 0;
        int32_t poll_index = -1;
        bool removed = false;
        bool listen = false;
        bool queued = false;  // waiting in to_remove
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
    void RemovePoll(std::weak_ptr<Fd> fd);
    void Start(bool once);
    void Stop();
    void Shutdown();
    bool Busy();
    std::weak_ptr<Events> GetEvents() { return events_; }

    // Inspection for tests and diagnostics.
    size_t RecordCount();
    long MaskOf(const Fd* fd);
    bool HasRecord(const Fd* fd);
    size_t PollArraySize();

private:
    using unique_lock = std::unique_lock<std::recursive_mutex>;
    static bool live(const fd_type& r);
    void set_timeouts(fd_type& r);
    void fill_poll(fd_list& records, std::vector<pollfd>& array, int& count, int& min_timeout, bool deadlines);
    void handle_timeout(fd_list::iterator r, unique_lock& lk);
    bool handle_fd(fd_list::iterator r, bool bookkeeping, std::vector<pollfd>& array, int& count, unique_lock& lk);
    void handle_listens(unique_lock& lk);
    void remove_empty(fd_list::iterator r);
    void erase_queued();
    void dispatch_fds(unique_lock& lk, bool repoll_listens);
    void wake_for_change();

    fd_list listens_;
    fd_list fds_;
    std::vector<fd_list::iterator> to_remove_;
    std::map<const Fd*, fd_list::iterator> fd_map_;
    std::vector<pollfd> poll_fds_;
    std::vector<pollfd> listen_poll_fds_;
    std::atomic<bool> stopped_{false};
    bool shutting_down_ = false;
    std::shared_ptr<EventsImp> events_;
    int32_t poll_result_ = 0;
    bool handled_ = false;
    bool has_deadline_ = false;
    bool in_wait_ = false;  // the loop is in poll() with data_mutex released
    std::shared_ptr<Interrupter> change_wakeup_;
    std::shared_ptr<Interrupter> stop_wakeup_;
    std::recursive_mutex run_mutex_;
    std::recursive_mutex data_mutex_;
};

class Manager : public IPoller {
public:
    Manager();
    explicit Manager(std::shared_ptr<ListenSocket> socket);
    explicit Manager(std::vector<std::shared_ptr<ListenSocket>>& sockets);
    ~Manager() override;

    void SetPoll(std::weak_ptr<ListenSocket> socket) override;
    void SetPoll(std::weak_ptr<Fd> fd, long mask) override;
    void RemovePoll(std::weak_ptr<Fd> fd) override;
    // Runs turns until stopped or shut down; with once, also returns after a
    // turn whose wait timed out or in which a descriptor handler was called.
    virtual void Start(bool once);
    virtual void Stop();
    virtual void Shutdown();
    bool Busy() const;
    std::weak_ptr<Events> GetEvents();

    ManagerImp& imp() const { return *imp_; }

private:
    std::shared_ptr<ManagerImp> imp_;
};

}  // namespace Net
