// The Android log stand-in: liblog's signature and line format on stderr, a
// replaceable sink, a priority floor, long lines, concurrent use.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/androidlog/androidLog.h"
#include "testSupport.h"

namespace {

TEST(AndroidLogStandInTest, DefaultSinkWritesPriorityTagAndLineToStderr)
{
    // The capture has to begin before the first line is logged, because the writer thread may
    // write it at any moment from then on.
    testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_INFO, "QuicStream", "<%s> %s", "0x10", "hello");
    __android_log_print(ANDROID_LOG_ERROR, "Tag", "%d", 42);
    nalo::androidlog::flushLog(); // the writer thread writes stderr
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "I/QuicStream: <0x10> hello\nE/Tag: 42\n");
}

TEST(AndroidLogStandInTest, InstalledSinkReceivesFormattedLinesUntilReplaced)
{
    {
        // The inner scope ends the capture, and with it the installed sink. The "back" line below
        // then checks that output goes to stderr again.
        clienttest::LogCapture capture;
        const std::string longText(3000, 'x'); // past the formatter's stack buffer
        __android_log_print(ANDROID_LOG_INFO, "NaloQuicClient", "%s", "Closing connections");
        __android_log_print(ANDROID_LOG_WARN, "T", "%s!", longText.c_str());
        auto lines = capture.all();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
        EXPECT_EQ(lines[0].tag, "NaloQuicClient");
        EXPECT_EQ(lines[0].line, "Closing connections");
        // All 3001 characters must arrive, so a line too long for the stack buffer is neither cut
        // nor split.
        EXPECT_EQ(lines[1].line, longText + "!");
    }
    testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_INFO, "T", "back");
    nalo::androidlog::flushLog();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "I/T: back\n");
}

TEST(AndroidLogStandInTest, LinesBelowTheFloorAreDropped)
{
    clienttest::LogCapture capture;
    // The floor itself passes: with WARN set, INFO is dropped and a WARN line still arrives.
    nalo::androidlog::setMinPriority(ANDROID_LOG_WARN);
    __android_log_print(ANDROID_LOG_INFO, "T", "quiet");
    __android_log_print(ANDROID_LOG_WARN, "T", "loud");
    // UNKNOWN is 0, the lowest priority, so it lets the INFO line "again" through. The floor is
    // not tied to the capture, so leaving it raised would also affect later tests.
    nalo::androidlog::setMinPriority(ANDROID_LOG_UNKNOWN);
    __android_log_print(ANDROID_LOG_INFO, "T", "again");
    auto lines = capture.of("T");
    EXPECT_EQ(lines, (std::vector<std::string>{"loud", "again"}));
}

TEST(AndroidLogStandInTest, ConcurrentWritersAndSinkChangesLoseNoLine)
{
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 500;
    std::atomic<int> seen{0};
    // The counter is atomic because the lines come from four threads.
    nalo::androidlog::setLogSink([&](int, const char*, const char*) { ++seen; });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < kLinesEach; ++i) {
                __android_log_print(ANDROID_LOG_INFO, "T", "line %d", i);
            }
        });
    }
    // Old and new sinks add to the same counter, so it does not matter which one a line reaches. A
    // line lost or delivered twice during a swap would move the total away from 4 * 500 = 2000.
    for (int i = 0; i < 50; ++i) { // replace the sink with an equal one meanwhile
        nalo::androidlog::setLogSink([&](int, const char*, const char*) { ++seen; });
    }
    for (auto& w : writers) {
        w.join();
    }
    // Removed only after the joins, or late lines would go to stderr uncounted. It must also
    // happen before the function returns, as the sink refers to the local counter.
    nalo::androidlog::setLogSink(nullptr);
    EXPECT_EQ(seen.load(), kThreads * kLinesEach);
}

} // namespace
