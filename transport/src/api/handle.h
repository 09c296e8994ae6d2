// The common header of every HQUIC: its kind and the app's context pointer.
#pragma once

#include <msquic.h>

#include <atomic>

namespace nalo::transport {

enum class HandleType : unsigned char {
    Registration,
    Configuration,
    Listener,
    Connection,
    Stream,
};

struct HandleBase {
    explicit HandleBase(HandleType t) : type(t) {}
    virtual ~HandleBase() = default;
    HandleBase(const HandleBase&) = delete;
    HandleBase& operator=(const HandleBase&) = delete;

    const HandleType type;
    // Written by SetContext, read on any thread. Keep the default
    // (sequentially consistent) order, never relaxed: a worker that reads the
    // pointer hands it to a callback that reads the app's object, and only a
    // release/acquire pair (or stronger) makes that object's fields visible
    // there; x86 forgives a relaxed pair, AArch64 does not.
    std::atomic<void*> context{nullptr};
};

inline HQUIC toHandle(HandleBase* h)
{
    return reinterpret_cast<HQUIC>(h);
}
inline HandleBase* fromHandle(HQUIC h)
{
    return reinterpret_cast<HandleBase*>(h);
}

template <class T>
T* handleAs(HQUIC h, HandleType type)
{
    HandleBase* base = fromHandle(h);
    if (base == nullptr || base->type != type) return nullptr;
    return static_cast<T*>(base);
}

} // namespace nalo::transport
