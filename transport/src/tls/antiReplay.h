// Early-data anti-replay for a listener's TLS sessions. GnuTLS rejects a
// ClientHello whose ticket age is outside the window on its own; within the
// window it asks us whether this ClientHello (its binder) was seen before.
// We remember each one until its window ends, so a captured first flight
// replayed to this server process delivers no early data a second time.
// The memory is bounded: when full, early data is refused, never accepted.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace nalo::transport {

class AntiReplay {
public:
    AntiReplay();
    ~AntiReplay();
    AntiReplay(const AntiReplay&) = delete;
    AntiReplay& operator=(const AntiReplay&) = delete;

    // Null when GnuTLS could not set it up (early data is then refused).
    gnutls_anti_replay_t get() const { return ar_; }
    // Records key until expiry; false when it is already recorded (a
    // replay) or the cache is full.
    bool add(time_t expiry, const std::string& key);

private:
    void dropExpired(time_t now);

    gnutls_anti_replay_t ar_ = nullptr;
    std::mutex mutex_;
    std::unordered_set<std::string> seen_;
    std::deque<std::pair<time_t, std::string>> byExpiry_; // oldest first
};

} // namespace nalo::transport
