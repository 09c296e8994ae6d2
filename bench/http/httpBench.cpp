// parseResponse throughput on a typical server response of 1 KiB and 64 KiB
// body, the latter the largest a 16-bit content length can declare. The text
// is passed by copy, as a caller that keeps its own response pays for it.

#include <benchmark/benchmark.h>

#include <string>

#include "quicclient/connection/tcp/detail/http11Parser.h"
#include "quicclient/utils/helpers.h"

namespace {

std::string responseWithBody(std::size_t bodyBytes)
{
    std::string body;
    while (body.size() < bodyBytes)
        body += "{\"id\":" + std::to_string(body.size()) + ",\"name\":\"content item\"},";
    body.resize(bodyBytes);
    return "HTTP/1.1 200 OK\r\n"
           "Server: nginx/1.22.1\r\n"
           "Date: Tue, 15 Dec 2026 16:00:00 GMT\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(bodyBytes) +
           "\r\n"
           "Connection: keep-alive\r\n"
           "Cache-Control: no-cache\r\n"
           "\r\n" +
           body;
}

void BM_ParseResponse(benchmark::State& state)
{
    quicclient::quic::quicutils::Helpers helper;
    const std::string raw = responseWithBody(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        quicclient::client::Http11Response res = quicclient::client::detail::parseHttpResponse(helper, raw);
        benchmark::DoNotOptimize(res);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_ParseResponse)->Arg(1024)->Arg(65535);

// The floor: copying the same text once, as any parse that hands back the
// body must at least do.
void BM_CopyResponse(benchmark::State& state)
{
    const std::string raw = responseWithBody(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string copy = raw;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_CopyResponse)->Arg(1024)->Arg(65535);

} // namespace

BENCHMARK_MAIN();
