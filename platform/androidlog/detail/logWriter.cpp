/*
 * Carries log records from the posting threads to a file descriptor through a queue guarded by
 * mutex_. post() adds a record and starts the thread on first use; run() takes the whole queue at
 * once, writes it with the lock released, then advances writtenSeq_ and wakes the callers waiting
 * in flush(). stop() makes run() write out what is left and joins it; from then on post() writes
 * on the caller's own thread.
 */
#include "platform/androidlog/detail/logWriter.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

namespace nalo::androidlog::detail {
namespace {

#ifdef IOV_MAX
constexpr size_t kMaxIov = IOV_MAX;
#else
constexpr size_t kMaxIov = 1024;
#endif

std::string droppedNotice(uint64_t dropped)
{
    char text[96];
    std::snprintf(text, sizeof text, "W/naloLog: %llu lines dropped: log queue full\n",
                  static_cast<unsigned long long>(dropped));
    return text;
}

} // namespace

void writeRecords(int fd, const std::vector<std::string>& records)
{
    size_t next = 0;      // first record not completely written
    size_t skipBytes = 0; // bytes of records[next] already written
    while (next < records.size()) {
        iovec iov[kMaxIov];
        size_t count = 0;
        for (size_t i = next; i < records.size() && count < kMaxIov; ++i, ++count) {
            const size_t skip = i == next ? skipBytes : 0;
            iov[count].iov_base = const_cast<char*>(records[i].data() + skip);
            iov[count].iov_len = records[i].size() - skip;
        }
        ssize_t n = ::writev(fd, iov, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // a closed or broken log descriptor: nothing more to do
        }
        size_t left = static_cast<size_t>(n);
        // Steps over the records this call finished. With records of 10 and 20 bytes and a return
        // of 14, the first is done, 4 bytes are left over, and the next writev starts at byte 4 of
        // the second.
        while (next < records.size() && left >= records[next].size() - skipBytes) {
            left -= records[next].size() - skipBytes;
            skipBytes = 0;
            ++next;
        }
        skipBytes += left;
    }
}

LogWriter::LogWriter(int fd) : fd_(fd) {}

LogWriter::~LogWriter()
{
    stop();
}

void LogWriter::post(std::string record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {
        lock.unlock();
        std::lock_guard<std::mutex> writeLock(syncWriteMutex_);
        writeRecords(fd_, {std::move(record)});
        return;
    }
    // An empty queue takes a record of any size, since one longer than kQueueBytes would otherwise
    // never get in.
    if (queuedBytes_ + record.size() > kQueueBytes && !queue_.empty()) {
        ++dropped_;
        return;
    }
    queuedBytes_ += record.size();
    queue_.push_back(std::move(record));
    ++postedSeq_;
    if (!running_) {
        running_ = true;
        thread_ = std::thread([this] {
            // Named for top -H and profilers; Linux keeps at most 15 bytes.
            pthread_setname_np(pthread_self(), "nalo-log");
            run();
        });
    }
    if (queue_.size() == 1) wake_.notify_one();
}

void LogWriter::flush()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Fixes the goal at entry, so records posted by other threads meanwhile cannot prolong the
    // wait.
    const uint64_t target = postedSeq_;
    ++flushWaiters_;
    wake_.notify_one(); // cut a gathering pause short
    written_.wait(lock, [&] { return stopped_ || writtenSeq_ >= target; });
    --flushWaiters_;
}

void LogWriter::stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) {
        stopped_ = true;
        return;
    }
    stopping_ = true;
    wake_.notify_one();
    // run() needs mutex_ to finish, so joining with it held would deadlock.
    lock.unlock();
    if (thread_.joinable()) thread_.join();
}

void LogWriter::run()
{
    std::vector<std::string> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || dropped_ != 0 || stopping_; });
        // Leaves only with nothing queued, so every accepted record reaches writeBatch() first.
        // stopped_ changes under the same lock, so a post() has either queued before this or
        // writes for itself.
        if (queue_.empty() && dropped_ == 0) {
            stopped_ = true;
            written_.notify_all();
            return;
        }
        batch.swap(queue_);
        queuedBytes_ = 0;
        // Every drop happened while the queue was full, after all of the
        // records in this batch, so the notice belongs at its end.
        const uint64_t dropped = std::exchange(dropped_, 0);
        lock.unlock();
        writeBatch(batch, dropped);
        lock.lock();
        // writeBatch() has taken its notice off again, so this counts posted records only; one too
        // many would let flush() return early.
        writtenSeq_ += batch.size();
        batch.clear();
        written_.notify_all();
        wake_.wait_for(lock, kGatherInterval,
                       [&] { return stopping_ || flushWaiters_ > 0 || queuedBytes_ >= kQueueBytes / 2; });
    }
}

void LogWriter::writeBatch(std::vector<std::string>& batch, uint64_t dropped)
{
    if (dropped != 0) batch.push_back(droppedNotice(dropped));
    writeRecords(fd_, batch);
    if (dropped != 0) batch.pop_back();
}

} // namespace nalo::androidlog::detail
