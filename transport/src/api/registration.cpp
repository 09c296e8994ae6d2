/*
 * Starts a pool of worker threads, deals them out in turn to new connections and listeners, and
 * takes the pool down in a fixed order. One mutex guards both a count of child handles, which
 * teardown waits on, and a set of weak references to connections. Teardown and shutdownAll() turn
 * those into strong references under the lock and act on them after releasing it.
 */
#include "api/registration.h"

#include "api/connection.h"
#include "common/limits.h"
#include "common/qlogFile.h"

#include <algorithm>
#include <thread>

namespace nalo::transport {

Registration::Registration() : HandleBase(HandleType::Registration)
{
    // hardware_concurrency() may return 0 when the count is unknown; max() lifts that to 1.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned count = std::min(cores, kMaxWorkersPerRegistration);
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
}

Registration::~Registration()
{
    for (auto& w : workers_) w->stop();
}

Worker& Registration::pickWorker()
{
    // With 4 workers the picks run 0, 1, 2, 3, 0; the atomic counter needs no lock.
    unsigned i = next_.fetch_add(1) % unsigned(workers_.size());
    return *workers_[i];
}

void Registration::addChild()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++children_;
}

void Registration::removeChild()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Notified under the lock, so closeAndWait() cannot return from its wait, and let the
    // condition variable be destroyed, before notify_all() is done.
    if (--children_ == 0) childrenGone_.notify_all();
}

void Registration::closeAndWait()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        childrenGone_.wait(lock, [this] { return children_ == 0; });
    }
    // Connections the app never owned (rejected, or still in a closing
    // period) may be winding down on the workers: end them before the loops
    // stop, or their self-references would outlive the registration.
    shutDown_ = true;
    // Collected first and abandoned unlocked: mutex_ is not recursive, so a call leading back to
    // untrackConnection() would deadlock.
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : connections_)
            if (auto sp = w.lock()) live.push_back(sp);
    }
    for (auto& c : live) c->abandon();
    for (auto& w : workers_) w->runSync([] {});
    for (auto& w : workers_) w->stop();
    waitQlogWritten(); // the app's qlog files are whole once its registration is gone
}

void Registration::trackConnection(const std::shared_ptr<Connection>& c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.insert(c);
}

void Registration::untrackConnection(Connection* c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The set is ordered by owner, so a raw pointer cannot be looked up; the scan also drops
    // expired entries.
    for (auto it = connections_.begin(); it != connections_.end();) {
        auto sp = it->lock();
        if (!sp || sp.get() == c)
            it = connections_.erase(it);
        else
            ++it;
    }
}

void Registration::shutdownAll(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode)
{
    // Set before the snapshot: a connection tracked too late to be in it can already see
    // isShutDown().
    shutDown_ = true;
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : connections_)
            if (auto sp = w.lock()) live.push_back(sp);
    }
    for (auto& c : live) c->shutdownFromApi(flags, errorCode);
}

ResolvedSettings Registration::newServerConnectionSettings() const
{
    ResolvedSettings settings = globalSettings();
    const int chosen = serverCongestionControl_.load();
    // The stored value is an int so that -1 can mean "none chosen" beside the whole uint16_t
    // range.
    if (chosen != kNoServerConfiguration) settings.congestionControl = uint16_t(chosen);
    return settings;
}

} // namespace nalo::transport
