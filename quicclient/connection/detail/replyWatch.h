#pragma once

// ReplyWatch: the bounded wait for VV replies. Each VV request is watched
// from its send until its bound passes; a request whose reply has not ended
// by then is told so (QuicStream::onReplyOverdue), which reports it and
// aborts the stream. One thread per connection, started with the first
// request and ended (joined) by the destructor; it holds only weak
// references, so a request that finished and was freed costs nothing more.
//
// Owner rule: NaloQuicConnection owns it; destroy it from no thread it calls
// into (the transport's or the app's callbacks).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quicclient::client {
class QuicStream;
}

namespace quicclient::client::detail {

class ReplyWatch {
public:
    ReplyWatch() = default;
    ~ReplyWatch();
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;

    // Tells the stream once `bound` has passed from now, unless it is gone.
    void watch(const std::shared_ptr<QuicStream>& stream, std::chrono::milliseconds bound);

private:
    using Clock = std::chrono::steady_clock;
    struct Watched {
        std::weak_ptr<QuicStream> stream;
        Clock::time_point due;
        std::chrono::milliseconds bound;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Watched> watched_; // under mutex_
    bool stopping_ = false;        // under mutex_
    std::thread thread_;
};

} // namespace quicclient::client::detail
