#include "quicclient/connection/detail/replyWatch.h"

#include <algorithm>

#include "quicclient/connection/quicStream.h"

namespace quicclient::client::detail {

ReplyWatch::~ReplyWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ReplyWatch::watch(const std::shared_ptr<QuicStream>& stream, std::chrono::milliseconds bound)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        watched_.push_back({stream, Clock::now() + bound, bound});
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    changed_.notify_all();
}

void ReplyWatch::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Requests that ended and were freed need no more watching.
        watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                      [](const Watched& w) { return w.stream.expired(); }),
                       watched_.end());
        if (watched_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto next = std::min_element(watched_.begin(), watched_.end(),
                                           [](const Watched& a, const Watched& b) { return a.due < b.due; });
        if (Clock::now() < next->due) {
            // A copy: the wait reads its deadline again after it has let go
            // of the lock, when a watch() may have moved the list's elements.
            const Clock::time_point due = next->due;
            changed_.wait_until(lock, due);
            continue;
        }
        const std::shared_ptr<QuicStream> stream = next->stream.lock();
        const std::chrono::milliseconds bound = next->bound;
        watched_.erase(next);
        if (!stream) {
            continue;
        }
        // Told without the lock: the report reaches the app's callback.
        lock.unlock();
        stream->onReplyOverdue(bound);
        lock.lock();
    }
}

} // namespace quicclient::client::detail
