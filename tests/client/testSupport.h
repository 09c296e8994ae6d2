#pragma once

// Capture of the client's two outputs: Android log lines (through the log
// stand-in's sink) and standard output (printf).

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/androidlog/androidLog.h"

namespace clienttest {

struct LogLine {
    int priority;
    std::string tag;
    std::string line;
};

// Collects every log line while alive; restores stderr output afterwards.
class LogCapture {
public:
    LogCapture()
    {
        nalo::androidlog::setLogSink([this](int priority, const char* tag, const char* line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(LogLine{priority, tag, line});
        });
    }
    ~LogCapture() { nalo::androidlog::setLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines of one tag, in order.
    std::vector<std::string> of(const std::string& tag)
    {
        std::vector<std::string> out;
        for (const auto& l : all()) {
            if (l.tag == tag) {
                out.push_back(l.line);
            }
        }
        return out;
    }
    size_t count(const std::string& tag, const std::string& line)
    {
        size_t n = 0;
        for (const auto& l : of(tag)) {
            n += l == line;
        }
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Redirects standard output for its lifetime; take() returns what was printed.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
    }
    ~StdoutCapture()
    {
        if (!taken_) {
            take();
        }
    }
    std::string take()
    {
        std::fflush(stdout);
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// "<address> message", the format of the address-prefixed log lines.
inline std::string withAddress(const void* object, const std::string& message)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", object);
    return "<" + std::string(text) + "> " + message;
}

inline std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace clienttest
