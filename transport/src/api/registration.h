// A registration: the worker threads shared by its connections and
// listeners, and the count of child handles RegistrationClose waits for.
#pragma once

#include "api/handle.h"
#include "api/settings.h"
#include "worker/worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nalo::transport {

class Connection;

class Registration : public HandleBase {
public:
    Registration();
    ~Registration() override;

    // Round-robin home for a new connection or listener.
    Worker& pickWorker();

    void addChild();
    void removeChild();
    // Blocks until every child handle was closed, then stops the workers.
    void closeAndWait();

    void trackConnection(const std::shared_ptr<Connection>& c);
    void untrackConnection(Connection* c);
    // Shuts every tracked connection down (graceful or silent); no waiting.
    void shutdownAll(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode);
    bool isShutDown() const { return shutDown_.load(); }

    // ngtcp2 fixes a connection's congestion controller when the connection
    // is made: for a server, on the client's first Initial, before the app
    // picks a configuration in NEW_CONNECTION. So a new server connection
    // takes the global settings with the controller of the server
    // configuration last chosen in NEW_CONNECTION on this registration (or,
    // before any, last given server credentials): a server mostly has one.
    void noteServerCongestionControl(uint16_t algorithm) { serverCongestionControl_ = algorithm; }
    ResolvedSettings newServerConnectionSettings() const;

private:
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<unsigned> next_{0};
    std::mutex mutex_;
    std::condition_variable childrenGone_;
    int children_ = 0;
    std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections_;
    std::atomic<bool> shutDown_{false};
    static constexpr int kNoServerConfiguration = -1;
    std::atomic<int> serverCongestionControl_{kNoServerConfiguration};
};

} // namespace nalo::transport
