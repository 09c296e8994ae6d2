// One connection's qlog file. ngtcp2 hands its JSON text sequences to
// append() on the connection's worker; they gather in memory and a
// process-wide writer thread writes them out in batches (kQlogBatchBytes)
// and the rest at finish(), so no file call runs on the worker per event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nalo::transport {

class QlogFile {
public:
    // Creates (or truncates) dir/name. ok() tells whether it opened.
    QlogFile(const std::string& dir, const std::string& name);
    ~QlogFile(); // finish()es
    QlogFile(const QlogFile&) = delete;
    QlogFile& operator=(const QlogFile&) = delete;

    bool ok() const { return target_ != nullptr; }
    const std::string& path() const { return path_; }
    void append(const void* data, size_t len);
    // Hands what is buffered to the writer; the file closes once written.
    // Later appends are ignored.
    void finish();

    struct Target; // the open file, shared with the writer's queue

private:
    void handOff();

    std::string path_;
    std::shared_ptr<Target> target_;
    std::string buffer_;
};

// Returns once every qlog batch handed over so far is written and the
// files of finished connections are closed (a registration's close waits
// for it, so an app's qlog files are whole once its registration is gone).
void waitQlogWritten();

// Lowercase hex of an id, for file names.
std::string hexName(const uint8_t* data, size_t len);

} // namespace nalo::transport
