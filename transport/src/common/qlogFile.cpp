#include "common/qlogFile.h"

#include "common/limits.h"
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace nalo::transport {

struct QlogFile::Target {
    int fd = -1;
    ~Target()
    {
        if (fd >= 0) ::close(fd);
    }
    void writeAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                NALO_TLOG(LogLevel::Error, "qlog write: %s", strerror(errno));
                return;
            }
            done += size_t(n);
        }
    }
};

namespace {

// The one thread that writes every connection's qlog batches, in the order
// they were handed over. Drained and joined at process exit; the object
// itself is never destroyed, so a file finished later (a connection torn
// down by another exit handler) is written on the spot instead.
class QlogWriter {
public:
    static QlogWriter& instance()
    {
        static QlogWriter* writer = [] {
            auto* w = new QlogWriter;
            std::atexit([] { instance().stop(); });
            return w;
        }();
        return *writer;
    }

    void push(std::shared_ptr<QlogFile::Target> target, std::string bytes)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) {
            // Past the writer's end (a file finished during exit): write here.
            lock.unlock();
            target->writeAll(bytes);
            return;
        }
        if (queuedBytes_ + bytes.size() > kMaxQlogQueuedBytes) {
            if (!dropLogged_) NALO_TLOG(LogLevel::Error, "qlog: writer behind, batches dropped");
            dropLogged_ = true;
            return;
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        queuedBytes_ += bytes.size();
        ++pushed_;
        queue_.emplace_back(std::move(target), std::move(bytes));
        lock.unlock();
        wake_.notify_one();
    }

    // Returns once every batch pushed before the call is written.
    void drain()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t target = pushed_;
        idle_.wait(lock, [&] { return written_ >= target || !thread_.joinable(); });
    }

private:
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (queue_.empty()) return; // stopped and drained
            auto item = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= item.second.size();
            lock.unlock();
            item.first->writeAll(item.second);
            item = {}; // the last batch of a file closes it here
            lock.lock();
            ++written_;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    uint64_t pushed_ = 0;  // batches queued so far
    uint64_t written_ = 0; // batches written (and their files closed when last)
    std::deque<std::pair<std::shared_ptr<QlogFile::Target>, std::string>> queue_;
    size_t queuedBytes_ = 0;
    bool stopped_ = false;
    bool dropLogged_ = false;
    std::thread thread_;
};

} // namespace

void waitQlogWritten()
{
    QlogWriter::instance().drain();
}

std::string hexName(const uint8_t* data, size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xf]);
    }
    return out;
}

QlogFile::QlogFile(const std::string& dir, const std::string& name)
{
    path_ = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        NALO_TLOG(LogLevel::Error, "qlog: cannot create %s: %s", path_.c_str(), strerror(errno));
        return;
    }
    target_ = std::make_shared<Target>();
    target_->fd = fd;
}

QlogFile::~QlogFile()
{
    finish();
}

void QlogFile::append(const void* data, size_t len)
{
    if (!target_) return;
    buffer_.append(static_cast<const char*>(data), len);
    if (buffer_.size() >= kQlogBatchBytes) handOff();
}

void QlogFile::handOff()
{
    std::string batch;
    batch.swap(buffer_);
    QlogWriter::instance().push(target_, std::move(batch));
}

void QlogFile::finish()
{
    if (!target_) return;
    if (!buffer_.empty()) handOff();
    target_.reset();
}

} // namespace nalo::transport
