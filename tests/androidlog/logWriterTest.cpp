// The default sink writes on its own thread: these tests read stderr through
// a pipe and check what a reader of the log sees — every line whole, each
// caller's lines in order, nothing lost at exit or on a sink change, and
// lines that found the queue full counted in a notice.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/androidlog/naloLogSink.h"
#include "tests/support/threadNames.h"

extern char** environ;

namespace {

// Reads everything written to a pipe by a reader thread, started at once or
// later (so a test can let the pipe fill and stall the log writer).
class PipeReader {
public:
    PipeReader()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd_ = fds[0];
        writeEnd_ = fds[1];
    }
    ~PipeReader()
    {
        closeWriteEnd();
        if (reader_.joinable()) reader_.join();
        ::close(readEnd_);
    }
    int writeEnd() const { return writeEnd_; }
    void startReading()
    {
        reader_ = std::thread([this] {
            char chunk[65536];
            ssize_t n;
            while ((n = ::read(readEnd_, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) text_.append(chunk, static_cast<size_t>(n));
            }
        });
    }
    void closeWriteEnd()
    {
        if (writeEnd_ >= 0) ::close(writeEnd_);
        writeEnd_ = -1;
    }
    // Everything written, once every copy of the write end is closed.
    std::string finish()
    {
        closeWriteEnd();
        if (!reader_.joinable()) startReading();
        reader_.join();
        return text_;
    }

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::thread reader_;
    std::string text_;
};

// Points this process's stderr at a pipe for the test's lifetime.
class StderrToPipe {
public:
    explicit StderrToPipe(PipeReader& pipe) : saved_(::dup(STDERR_FILENO))
    {
        nalo::androidlog::flushLog(); // earlier lines belong to the real stderr
        ::dup2(pipe.writeEnd(), STDERR_FILENO);
    }
    ~StderrToPipe() { restore(); }
    void restore()
    {
        if (saved_ < 0) return;
        nalo::androidlog::flushLog();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_;
};

struct ParsedLog {
    std::map<int, std::vector<int>> perThread; // thread -> line numbers in order seen
    uint64_t droppedNoticed = 0;
    std::vector<std::string> otherLines;
};

// Every line must be one of: "I/<tag>: t<thread> <n><padding>", the drop
// notice, or kept aside; a torn or merged line lands in otherLines.
ParsedLog parse(const std::string& text, const std::string& tag, const std::string& padding = "")
{
    ParsedLog parsed;
    const std::regex record("I/" + tag + ": t([0-9]+) ([0-9]+)" + padding);
    const std::regex notice("W/naloLog: ([0-9]+) lines dropped: log queue full");
    std::istringstream lines(text);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, record)) {
            parsed.perThread[std::stoi(match[1])].push_back(std::stoi(match[2]));
        } else if (std::regex_match(line, match, notice)) {
            parsed.droppedNoticed += std::stoull(match[1]);
        } else {
            parsed.otherLines.push_back(line);
        }
    }
    return parsed;
}

void logFromThreads(int threads, int linesEach, const std::string& padding)
{
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, linesEach, &padding] {
            for (int i = 0; i < linesEach; ++i) {
                __android_log_print(ANDROID_LOG_INFO, "Order", "t%d %d%s", t, i, padding.c_str());
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
}

TEST(LogWriterTest, LinesStayWholeAndInOrderPerCallerAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;
    const std::string padding(80, 'p'); // ~800 KB in all: below the queue's bound
    PipeReader pipe;
    pipe.startReading();
    {
        StderrToPipe redirect(pipe);
        logFromThreads(kThreads, kLinesEach, padding);
    }
    const ParsedLog parsed = parse(pipe.finish(), "Order", padding);
    EXPECT_TRUE(parsed.otherLines.empty()) << "torn line: " << parsed.otherLines.front();
    EXPECT_EQ(parsed.droppedNoticed, 0u);
    ASSERT_EQ(parsed.perThread.size(), size_t(kThreads));
    for (const auto& [thread, numbers] : parsed.perThread) {
        ASSERT_EQ(numbers.size(), size_t(kLinesEach)) << "thread " << thread;
        for (int i = 0; i < kLinesEach; ++i) {
            ASSERT_EQ(numbers[i], i) << "thread " << thread;
        }
    }
}

TEST(LogWriterTest, TheWriterThreadIsNamedForProfilers)
{
    PipeReader pipe;
    pipe.startReading();
    bool named = false;
    {
        StderrToPipe redirect(pipe);
        __android_log_print(ANDROID_LOG_INFO, "Name", "%s", "a line starts the writer");
        nalo::androidlog::flushLog();
        named = nalo::testsupport::hasThreadNamed("nalo-log");
    }
    EXPECT_NE(pipe.finish().find("I/Name: a line starts the writer"), std::string::npos);
    EXPECT_TRUE(named) << "threads: " << ::testing::PrintToString(nalo::testsupport::threadNames());
}

TEST(LogWriterTest, LinesThatFindTheQueueFullAreCountedAndReported)
{
    // Nobody reads the pipe while the lines are logged: the writer stalls once
    // the pipe's buffer is full and the queue behind it fills up.
    constexpr int kThreads = 2;
    constexpr int kLinesEach = 20000;
    const std::string padding(100, 'q'); // ~5 MB in all: far past pipe and queue
    PipeReader pipe;
    {
        StderrToPipe redirect(pipe);
        logFromThreads(kThreads, kLinesEach, padding);
        pipe.startReading();
    }
    const ParsedLog parsed = parse(pipe.finish(), "Order", padding);
    EXPECT_TRUE(parsed.otherLines.empty()) << "torn line: " << parsed.otherLines.front();
    uint64_t written = 0;
    for (const auto& [thread, numbers] : parsed.perThread) {
        written += numbers.size();
        for (size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_LT(numbers[i - 1], numbers[i]) << "thread " << thread; // gaps, never reordering
        }
    }
    EXPECT_GT(parsed.droppedNoticed, 0u);
    EXPECT_EQ(written + parsed.droppedNoticed, uint64_t(kThreads) * kLinesEach);
}

TEST(LogWriterTest, SettingASinkWritesTheQueuedLinesFirst)
{
    constexpr int kLines = 3000;
    PipeReader pipe;
    pipe.startReading();
    std::vector<std::string> sinkLines;
    {
        StderrToPipe redirect(pipe);
        logFromThreads(1, kLines, "");
        nalo::androidlog::setLogSink(
            [&](int, const char*, const char* line) { sinkLines.emplace_back(line); });
        // Everything logged before the switch is now in the pipe: take stderr
        // back without another flush and close the pipe's last write end.
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
        pipe.closeWriteEnd();
        __android_log_print(ANDROID_LOG_INFO, "Order", "to the sink");
        nalo::androidlog::setLogSink(nullptr);
    }
    const std::string text = pipe.finish();
    ParsedLog parsed = parse(text, "Order");
    ASSERT_EQ(parsed.perThread[0].size(), size_t(kLines));
    EXPECT_EQ(sinkLines, std::vector<std::string>{"to the sink"});
    EXPECT_EQ(text.find("to the sink"), std::string::npos);
}

TEST(LogWriterTest, AProcessThatExitsHasWrittenEveryLine)
{
    constexpr int kThreads = 3;
    constexpr int kLinesEach = 5000;
    PipeReader pipe;
    pipe.startReading();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.writeEnd(), STDERR_FILENO);
    const std::string threads = std::to_string(kThreads);
    const std::string lines = std::to_string(kLinesEach);
    char* argv[] = {const_cast<char*>(LOG_EXIT_CHILD), const_cast<char*>(threads.c_str()),
                    const_cast<char*>(lines.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, LOG_EXIT_CHILD, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pipe.closeWriteEnd();
    const std::string text = pipe.finish(); // EOF once the child has exited
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const ParsedLog parsed = parse(text, "Child");
    EXPECT_EQ(parsed.droppedNoticed, 0u);
    ASSERT_EQ(parsed.perThread.size(), size_t(kThreads));
    for (const auto& [thread, numbers] : parsed.perThread) {
        EXPECT_EQ(numbers.size(), size_t(kLinesEach)) << "thread " << thread;
    }
    // A line logged from a static destructor, after the writer has stopped.
    EXPECT_EQ(parsed.otherLines, std::vector<std::string>{"I/Child: last words"});
}

} // namespace
