// The default sink's writer: formatted records go into a bounded in-memory
// queue and one writer thread writes them to a file descriptor in batches
// (one writev per batch), so a caller never waits for the terminal or a pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nalo::androidlog::detail {

class LogWriter {
public:
    // Bounds the memory a stalled reader can make the queue hold; a line that
    // does not fit is counted and reported instead of blocking the caller.
    static constexpr size_t kQueueBytes = 1 << 20;
    // After each batch the writer lets records gather this long (less when
    // the queue is half full, someone flushes or the process exits): a busy
    // sender then costs one wake-up and one writev per interval instead of
    // one per line. Lines reach the file at most this much later.
    static constexpr std::chrono::milliseconds kGatherInterval{2};

    explicit LogWriter(int fd);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues one complete record (line feed included). Starts the writer
    // thread on first use. After stop() the record is written at once.
    void post(std::string record);

    // Returns once every record posted before the call has been written.
    void flush();

    // Writes what is queued, ends the thread; later records are written
    // synchronously by the caller. Used at process exit.
    void stop();

    // In a child after fork(): the parent's thread does not exist here, and
    // the records it still had queued are the parent's to write.
    void resetAfterFork();

private:
    void run();
    void writeBatch(std::vector<std::string>& batch, uint64_t dropped);

    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;    // the writer: records queued or stop asked
    std::condition_variable written_; // flushers: writtenSeq_ advanced
    std::vector<std::string> queue_;
    size_t queuedBytes_ = 0;
    uint64_t dropped_ = 0;
    uint64_t postedSeq_ = 0;    // records accepted so far
    uint64_t writtenSeq_ = 0;   // of those, records written
    unsigned flushWaiters_ = 0; // callers in flush(): no gathering delay
    bool running_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
    std::mutex syncWriteMutex_; // one writer at a time once stopped
};

// Writes every byte of the records with as few writev calls as the kernel
// allows, resuming after short writes and EINTR.
void writeRecords(int fd, const std::vector<std::string>& records);

} // namespace nalo::androidlog::detail
