#include "worker/worker.h"

#include "common/clock.h"
#include "common/limits.h"
#include "common/log.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>

namespace nalo::transport {

namespace {
// Tag in epoll data for the wake-up eventfd.
LoopClient* const kWakeTag = nullptr;

} // namespace

Worker::Worker()
{
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ < 0 || eventFd_ < 0) {
        throw std::runtime_error("worker: epoll/eventfd failed");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = kWakeTag;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, eventFd_, &ev);
    std::promise<void> started;
    auto startedFuture = started.get_future();
    // Named so that top -H and profilers tell the workers apart ("nalo-quic-3").
    static std::atomic<unsigned> workersMade{0};
    const unsigned number = ++workersMade;
    thread_ = std::thread([this, &started, number] {
        char name[kMaxThreadNameBytes + 1];
        std::snprintf(name, sizeof name, "nalo-quic-%u", number);
        pthread_setname_np(pthread_self(), name);
        threadId_ = std::this_thread::get_id();
        started.set_value();
        run();
    });
    startedFuture.wait();
}

Worker::~Worker()
{
    // Comes first because the loop uses both descriptors until it exits.
    stop();
    if (eventFd_ >= 0) close(eventFd_);
    if (epollFd_ >= 0) close(epollFd_);
}

void Worker::post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(fn));
        // The worker takes the whole queue at once: when work was already
        // waiting, its wake-up is already on the way.
        if (posted_.size() > 1) return;
    }
    uint64_t one = 1;
    ssize_t n = write(eventFd_, &one, sizeof(one));
    (void)n;
}

void Worker::runSync(const std::function<void()>& fn)
{
    // Waiting here on the loop thread would block the very thread that has to run fn.
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    post([&fn, &done] {
        fn();
        done.set_value();
    });
    future.wait();
}

void Worker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || !thread_.joinable()) return;
        stopping_ = true;
    }
    uint64_t one = 1;
    ssize_t n = write(eventFd_, &one, sizeof(one));
    (void)n;
    if (!isCurrent()) thread_.join();
}

// Epoll data carries the fd in its high half (the low bit set keeps it apart
// from the wake tag); the client is looked up in fdClients_ when the event
// fires, so an fd removed meanwhile is simply skipped.
void Worker::addFd(int fd, LoopClient* client)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    // For example, fd 7 becomes 0x0000000700000001, and run shifts right by 32 to get 7 back; fd 0
    // still gives 1, not the null tag.
    ev.data.u64 = (uint64_t(uint32_t(fd)) << 32) | 1u;
    fdClients_[fd] = client;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
}

void Worker::watchWritable(int fd, bool on)
{
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN has to be named again.
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u64 = (uint64_t(uint32_t(fd)) << 32) | 1u;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
}

void Worker::removeFd(int fd)
{
    // Needs fd still open, so call removeFd before closing it.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    fdClients_.erase(fd);
}

void Worker::addTimed(LoopClient* client)
{
    timed_.insert(client);
}
void Worker::removeTimed(LoopClient* client)
{
    timed_.erase(client);
}

void Worker::deferRelease(std::shared_ptr<void> obj)
{
    released_.push_back(std::move(obj));
}

int Worker::nextTimeoutMs() const
{
    uint64_t earliest = kNever;
    for (LoopClient* c : timed_) {
        uint64_t d = c->deadline();
        if (d < earliest) earliest = d;
    }
    if (earliest == kNever) return -1;
    uint64_t now = nowNs();
    if (earliest <= now) return 0;
    // Round up so we never wake just before the deadline and spin.
    uint64_t ms = (earliest - now + 999'999) / 1'000'000;
    // With 1,500,000 ns left, ms is 2. A capped wait just ends early: nothing is due yet, and the
    // next turn computes the rest.
    return ms > uint64_t(kMaxEpollWaitMs) ? kMaxEpollWaitMs : int(ms);
}

void Worker::fireDeadlines()
{
    uint64_t now = nowNs();
    // Collected first because handlers may add or remove timed clients, which would upset a
    // running iteration over timed_.
    std::vector<LoopClient*> due;
    for (LoopClient* c : timed_) {
        if (c->deadline() <= now) due.push_back(c);
    }
    for (LoopClient* c : due) {
        // A previous handler may have removed it.
        if (timed_.count(c)) c->onDeadline(now);
    }
}

void Worker::drainPosted()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so the functions run without the lock and may call post themselves; what
        // they post waits for the next turn.
        batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
}

void Worker::run()
{
    epoll_event events[kEpollBatch];
    for (;;) {
        released_.clear();
        int n = epoll_wait(epollFd_, events, kEpollBatch, nextTimeoutMs());
        if (n < 0 && errno != EINTR) {
            NALO_TLOG(LogLevel::Error, "epoll_wait: %s", strerror(errno));
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == kWakeTag) {
                uint64_t v;
                // Resets the counter, without which epoll would keep reporting the eventfd.
                // Reading before drainPosted means a later post raises it anew.
                ssize_t r = read(eventFd_, &v, sizeof(v));
                (void)r;
                continue;
            }
            int fd = int(events[i].data.u64 >> 32);
            auto it = fdClients_.find(fd);
            if (it == fdClients_.end()) continue;
            LoopClient* client = it->second;
            if (events[i].events & EPOLLOUT) {
                // Switched off before the handler, so that a handler whose send fills the buffer
                // again can switch it back on.
                watchWritable(fd, false);
                client->onWritable(fd);
                auto again = fdClients_.find(fd); // the handler may have removed it
                if (again == fdClients_.end()) continue;
                client = again->second;
            }
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) client->onReadable(fd);
        }
        drainPosted();
        fireDeadlines();
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under one lock, so work queued by the last batch still gets its turn before the
        // loop ends.
        if (stopping_ && posted_.empty()) break;
    }
    released_.clear();
}

} // namespace nalo::transport
