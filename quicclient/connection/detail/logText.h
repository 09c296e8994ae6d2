#pragma once

// Texts the client's log lines and failure reasons embed: object addresses as
// the standard stream output prints a pointer, wire codes in hex, and thread
// identifiers as std::thread::id prints.

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace quicclient::client::detail {

// "0x" and lower-case hex digits; "0" for a null pointer, as operator<< does.
inline std::string pointerText(const void* pointer)
{
    if (pointer == nullptr) {
        return "0";
    }
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// A wire code as people read them: "0x" and lower-case hex digits.
inline std::string hexText(uint64_t code)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
    return text;
}

// The calling thread's identifier, formatted once per thread: the send path
// logs it on every call.
inline const std::string& threadIdText()
{
    thread_local const std::string text = [] {
        std::ostringstream out;
        out << std::this_thread::get_id();
        return out.str();
    }();
    return text;
}

} // namespace quicclient::client::detail
