// A sample content server for the content-service protocol over TCP.
//
// Each connection carries one request and one answer: the server reads the
// 12-byte request header (tag, body size, service id, little-endian) and the
// body it declares, answers "rqcl" (content-list request) with "rscl" whose
// body is one string element (4-byte little-endian length, then the text of
// the content list), and closes. Other requests are closed without answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nalo::tools {

struct ContentServerOptions {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;           // 0: an ephemeral port, see ContentServer::port()
    std::string contentListFile; // empty: the built-in sample list
    bool verbose = false;        // log each request to stderr
};

class ContentServer {
public:
    explicit ContentServer(ContentServerOptions o = {});
    ~ContentServer(); // stops
    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    // Loads the content list and starts listening. False (reason in *error)
    // when the file cannot be read or the address cannot be bound.
    bool start(std::string* error = nullptr);
    uint16_t port() const; // 0 before a successful start
    void stop();           // idempotent; waits for requests being served
    // The text served as the content list.
    const std::string& contentList() const;
    // Content-list answers sent so far.
    uint64_t answeredCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The list served when no file is given: a small JSON array of sample titles.
const std::string& sampleContentList();

} // namespace nalo::tools
