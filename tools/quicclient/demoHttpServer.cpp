/*
 * Answers one HTTP request per connection: start() gives the accept loop a callback into serve(),
 * which gathers the head up to the blank line, reads the rest of the declared body and writes one
 * reply. A head without end, an unusable or oversized Content-Length, or a read that yields
 * nothing makes serve() return with no reply at all. The request counter is the only member
 * serve() changes, and it is atomic so it can be read while requests run.
 */
#include "demoHttpServer.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace nalo::tools {

namespace {

constexpr std::chrono::milliseconds kPeerIoTimeout{5000}; // a demo client answers at once
constexpr size_t kMaxHeadBytes = 16 * 1024;               // a request head is a few lines
constexpr size_t kMaxBodyBytes = 1024 * 1024;             // demo bodies are short texts

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The Content-Length of a request head; 0 when absent, -1 when unusable.
long long contentLength(const std::string& head)
{
    const std::string lowered = lower(head);
    // The key starts with the line break, so it matches only at the start of a field line:
    // "X-Content-Length:" is passed over. Its 17 characters are what the next step skips.
    const size_t at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    size_t pos = at + 17;
    while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t')) ++pos;
    char* end = nullptr;
    // strtoll saturates on overflow, so a huge number comes back as a very large value, which
    // serve() turns away by its size limit.
    const long long value = std::strtoll(head.c_str() + pos, &end, 10);
    if (end == head.c_str() + pos || value < 0) return -1;
    return value;
}

} // namespace

bool DemoHttpServer::start(std::string* error)
{
    return loop_.start(
        "127.0.0.1", 0, [this](const TcpPeer& peer) { serve(peer); }, error);
}

void DemoHttpServer::serve(const TcpPeer& peer)
{
    std::string data;
    size_t headEnd = std::string::npos;
    char buffer[4096];
    // The search runs over all data so far, so a blank line split between two reads is still
    // found.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes) return;
        const long n = peer.readSome(buffer, sizeof buffer, kPeerIoTimeout);
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
    }
    // The + 2 keeps the line break of the last field, so even a head without fields holds the
    // "\r\n" that ends the request line.
    const std::string head = data.substr(0, headEnd + 2);
    const long long declared = contentLength(head);
    if (declared < 0 || static_cast<unsigned long long>(declared) > kMaxBodyBytes) return;
    std::string body = data.substr(headEnd + 4);
    while (body.size() < static_cast<size_t>(declared)) {
        const long n = peer.readSome(buffer, sizeof buffer, kPeerIoTimeout);
        if (n <= 0) return;
        body.append(buffer, static_cast<size_t>(n));
    }
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const size_t space = requestLine.find(' ');
    const std::string method = requestLine.substr(0, space);
    const std::string target =
        space == std::string::npos ? "" : requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
    const std::string text = "Hello from the demo HTTP server: " + method + " " + target +
                             (method == "POST" ? " with " + std::to_string(body.size()) + " bytes" : "") +
                             "\n";
    const std::string response = "HTTP/1.1 200 OK\r\nServer: nalo-demo\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: " +
                                 std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    if (peer.writeAll(response.data(), response.size(), kPeerIoTimeout)) ++requests_;
}

} // namespace nalo::tools
