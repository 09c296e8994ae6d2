/*
 * Ties the content list, the accept loop and the request exchange together. start() fills the list
 * first and only then starts the loop, whose handler threads call serve() and read the list
 * without a lock. Those threads share the atomic answer counter and the log, which a mutex guards.
 * Stopping joins them, so the state they use must outlive the loop's threads.
 */
#include "contentServer.h"

#include "contentRequest.h"
#include "tcpAcceptLoop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace nalo::tools {

namespace {

// A request is 12 bytes from a client that sends it right after connecting;
// a peer that stays silent this long is dropped so it cannot hold a thread.
constexpr std::chrono::milliseconds kPeerIoTimeout{5000};

// A content list is a small text; refuse to serve a file that is not.
constexpr std::streamoff kMaxContentListBytes = 16 * 1024 * 1024;

const char* const kLogPrefix = "nalo-content-server";

} // namespace

struct ContentServer::Impl {
    explicit Impl(ContentServerOptions o) : options(std::move(o)) {}
    void serve(const TcpPeer& peer);
    void log(const std::string& line) const
    {
        if (!options.verbose) return;
        // Static, so every server in the process shares it and lines from different threads do not
        // mix.
        static std::mutex outputMutex;
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fprintf(stderr, "%s: %s\n", kLogPrefix, line.c_str());
    }

    ContentServerOptions options;
    std::string list;
    TcpAcceptLoop loop;
    std::atomic<uint64_t> answered{0};
};

void ContentServer::Impl::serve(const TcpPeer& peer)
{
    const ContentRequestOutcome outcome = serveContentRequest(peer, list, kPeerIoTimeout);
    // Counted only once the whole answer was handed to the socket; atomic because handlers run in
    // parallel.
    if (outcome.answered) ++answered;
    log(outcome.note);
}

ContentServer::ContentServer(ContentServerOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}

ContentServer::~ContentServer()
{
    // Joins the handler threads while the Impl they refer to still exists.
    stop();
}

bool ContentServer::start(std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    Impl& self = *impl_;
    if (self.options.contentListFile.empty()) {
        self.list = sampleContentList();
    } else {
        // Opening at the end makes tellg() return the file size, so the limit is checked before
        // anything is read; seekg(0) then goes back to the start.
        std::ifstream file(self.options.contentListFile, std::ios::binary | std::ios::ate);
        if (!file) return fail("cannot open the content list " + self.options.contentListFile);
        const std::streamoff size = file.tellg();
        if (size < 0 || size > kMaxContentListBytes)
            return fail("the content list " + self.options.contentListFile + " is larger than 16 MiB");
        file.seekg(0);
        std::ostringstream text;
        // Inserting an empty file's buffer sets failbit on text, not on file, so an empty file is
        // served as an empty list.
        text << file.rdbuf();
        if (!file) return fail("cannot read the content list " + self.options.contentListFile);
        self.list = text.str();
    }
    // The handler keeps a reference to the Impl, which stays at one heap address.
    if (!self.loop.start(
            self.options.bindAddress, self.options.port, [&self](const TcpPeer& peer) { self.serve(peer); },
            error))
        return false;
    // Takes the port from the loop because options.port may be 0.
    self.log("listening on " + self.options.bindAddress + ":" + std::to_string(self.loop.port()));
    return true;
}

uint16_t ContentServer::port() const
{
    return impl_->loop.port();
}

void ContentServer::stop()
{
    impl_->loop.stop();
}

const std::string& ContentServer::contentList() const
{
    return impl_->list;
}

uint64_t ContentServer::answeredCount() const
{
    return impl_->answered;
}

} // namespace nalo::tools
