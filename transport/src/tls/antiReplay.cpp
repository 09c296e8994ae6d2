/*
 * Bridges GnuTLS's anti-replay callback to an in-memory set of keys. The constructor registers
 * addEntry with this as its pointer, so GnuTLS's calls reach add, which drops expired entries,
 * then refuses known keys. The mutex covers seen_ and byExpiry_, which must hold the same keys.
 */
#include "tls/antiReplay.h"

#include "common/limits.h"

namespace nalo::transport {

namespace {
int addEntry(void* ptr, time_t expiry, const gnutls_datum_t* key, const gnutls_datum_t*)
{
    auto* self = static_cast<AntiReplay*>(ptr);
    if (!self || !key) return GNUTLS_E_DB_ENTRY_EXISTS;
    return self->add(expiry, std::string(reinterpret_cast<const char*>(key->data), key->size))
               ? 0
               : GNUTLS_E_DB_ENTRY_EXISTS;
}
} // namespace

AntiReplay::AntiReplay()
{
    if (gnutls_anti_replay_init(&ar_) != 0) {
        ar_ = nullptr;
        return;
    }
    gnutls_anti_replay_set_window(ar_, kAntiReplayWindowMs);
    gnutls_anti_replay_set_ptr(ar_, this);
    gnutls_anti_replay_set_add_function(ar_, addEntry);
}

AntiReplay::~AntiReplay()
{
    if (ar_) gnutls_anti_replay_deinit(ar_);
}

bool AntiReplay::add(time_t expiry, const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dropExpired(time(nullptr));
    if (seen_.count(key)) return false;
    // Checked after expired entries are dropped, so stale keys don't use up the bound; evicting a
    // live key instead would let its replay through.
    if (seen_.size() >= kMaxAntiReplayEntries) return false;
    seen_.insert(key);
    byExpiry_.emplace_back(expiry, key);
    return true;
}

void AntiReplay::dropExpired(time_t now)
{
    // Entries arrive with expiries in (nearly) increasing order, as the
    // window is fixed; an out-of-order one just lives a little longer.
    while (!byExpiry_.empty() && byExpiry_.front().first < now) {
        seen_.erase(byExpiry_.front().second);
        byExpiry_.pop_front();
    }
}

} // namespace nalo::transport
