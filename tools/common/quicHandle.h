#pragma once
// Owns one HQUIC and closes it with the matching API-table member when it goes
// out of scope, so tools, tests and benchmarks never close a handle by hand
// (nor twice). Handles the transport closes itself, such as a stream whose
// SHUTDOWN_COMPLETE handler already called StreamClose, are released with
// `release()` instead.
#include <msquic.h>

#include <utility>

namespace nalo::tools {

class QuicHandle {
public:
    using Closer = void(QUIC_API*)(HQUIC);

    QuicHandle() = default;
    QuicHandle(Closer closer, HQUIC handle = nullptr) : closer_(closer), handle_(handle) {}
    ~QuicHandle() { reset(); }

    QuicHandle(const QuicHandle&) = delete;
    QuicHandle& operator=(const QuicHandle&) = delete;
    QuicHandle(QuicHandle&& other) noexcept
        : closer_(other.closer_), handle_(std::exchange(other.handle_, nullptr))
    {}
    QuicHandle& operator=(QuicHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            closer_ = other.closer_;
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }

    // For the Open calls that write the new handle through a pointer; closes
    // any handle held before.
    HQUIC* out()
    {
        reset();
        return &handle_;
    }
    HQUIC get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HQUIC release() { return std::exchange(handle_, nullptr); }

    void reset()
    {
        HQUIC handle = std::exchange(handle_, nullptr);
        if (handle != nullptr && closer_ != nullptr) closer_(handle);
    }

private:
    Closer closer_ = nullptr;
    HQUIC handle_ = nullptr;
};

} // namespace nalo::tools
