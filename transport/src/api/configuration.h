// A configuration: ALPN list, resolved settings and TLS credentials.
// Reference-counted: the app holds one reference until ConfigurationClose,
// and every connection that uses it holds its own.
#pragma once

#include "api/handle.h"
#include "api/settings.h"
#include "tls/credentials.h"
#include "tls/ticketKey.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nalo::transport {

class Registration;

class Configuration : public HandleBase, public std::enable_shared_from_this<Configuration> {
public:
    Configuration(Registration* reg, std::vector<std::string> alpns, ResolvedSettings settings)
        : HandleBase(HandleType::Configuration), registration(reg), alpns_(std::move(alpns)),
          settings_(settings)
    {}

    Registration* const registration;
    std::shared_ptr<Configuration> appRef; // dropped by ConfigurationClose

    const std::vector<std::string>& alpns() const { return alpns_; }
    ResolvedSettings settings() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    void applySettings(const QUIC_SETTINGS& s, uint32_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.apply(s, size);
    }
    void setShortQueue(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.shortQueue = on;
    }
    std::shared_ptr<TlsCredentials> credentials() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return creds_;
    }
    void setCredentials(std::shared_ptr<TlsCredentials> c)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        creds_ = std::move(c);
    }
    // Server: the key that seals and opens resumption tickets of connections
    // using this configuration; null means the listener's per-process key.
    std::shared_ptr<const TicketKey> ticketKey() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ticketKey_;
    }
    void setTicketKey(std::shared_ptr<const TicketKey> key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticketKey_ = std::move(key);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> alpns_;
    ResolvedSettings settings_;
    std::shared_ptr<TlsCredentials> creds_;
    std::shared_ptr<const TicketKey> ticketKey_;
};

} // namespace nalo::transport
