// One event-loop thread: epoll over sockets, a posted-work queue woken by an
// eventfd, and deadlines of the timed objects homed on it. Every ngtcp2 and
// GnuTLS object belongs to exactly one worker and is touched only there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nalo::transport {

// Something that lives on a worker: it owns sockets and/or a deadline.
class LoopClient {
public:
    virtual ~LoopClient() = default;
    virtual void onReadable(int fd) = 0;
    // The socket has room again after a send met a full buffer.
    virtual void onWritable(int) {}
    // Absolute monotonic deadline in ns, or kNever.
    virtual uint64_t deadline() const = 0;
    virtual void onDeadline(uint64_t now) = 0;
};

class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues fn to run on the loop thread.
    void post(std::function<void()> fn);
    // Runs fn on the loop thread and waits; inline when already on it.
    void runSync(const std::function<void()>& fn);
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

    // Loop-thread only.
    // Watches fd for reading (and errors) on behalf of client.
    void addFd(int fd, LoopClient* client);
    void removeFd(int fd);
    // Also reports fd writable (once, then call again) while on is true.
    void watchWritable(int fd, bool on);
    void addTimed(LoopClient* client);
    void removeTimed(LoopClient* client);
    // Keeps obj alive until the top of the next loop turn, so nothing frees an
    // object while one of its own callbacks is still on the stack.
    void deferRelease(std::shared_ptr<void> obj);

    // Stops the loop after the queued work has run; joins the thread.
    void stop();

private:
    void run();
    void drainPosted();
    void fireDeadlines();
    int nextTimeoutMs() const;

    int epollFd_ = -1;
    int eventFd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    bool stopping_ = false;
    std::unordered_set<LoopClient*> timed_;
    std::unordered_map<int, LoopClient*> fdClients_;
    std::vector<std::shared_ptr<void>> released_;
    std::thread thread_;
    std::thread::id threadId_;
};

} // namespace nalo::transport
