/*
 * Loads a request body into memory from the argument itself, a named file or standard input, and
 * refuses one over the library's limit. Files and standard input share one reading loop, so the
 * limit and the read errors are handled alike for both.
 */
#include "httpRequestBody.h"

#include "quicclient/connection/tcp/httpLimits.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nalo::tools {

namespace {

constexpr std::size_t kLimit = quicclient::client::HTTP_MAX_REQUEST_BODY_BYTES;

// Reads all of file, failing as soon as it holds more than the limit.
BodyRead readAll(FILE* file, const std::string& name, std::string& body, std::string* error)
{
    char piece[64 * 1024];
    body.clear();
    for (;;) {
        const std::size_t got = std::fread(piece, 1, sizeof piece, file);
        // Compares with the room left, which the min keeps from wrapping below zero. A body of
        // exactly the limit passes: the room is then 0 and the last read brings 0 bytes.
        if (got > kLimit - std::min(body.size(), kLimit)) {
            *error =
                name + " holds more than the " + std::to_string(kLimit) + "-byte limit of a request body";
            return BodyRead::TooLarge;
        }
        body.append(piece, got);
        // A short read means the end or an error; ferror below tells which.
        if (got < sizeof piece) break;
    }
    if (std::ferror(file)) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return BodyRead::Unreadable;
    }
    return BodyRead::Ok;
}

} // namespace

BodyRead readRequestBody(const std::string& source, std::string& body, std::string* error)
{
    if (source == "-" || source == "@-") return readAll(stdin, "stdin", body, error);
    if (source.empty() || source[0] != '@') {
        body = source;
        if (body.size() <= kLimit) return BodyRead::Ok;
        *error = "the body is larger than the " + std::to_string(kLimit) + "-byte limit";
        return BodyRead::TooLarge;
    }
    const std::string path = source.substr(1);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return BodyRead::Unreadable;
    }
    const BodyRead result = readAll(file, path, body, error);
    std::fclose(file);
    return result;
}

} // namespace nalo::tools
