// Packet writer and reader throughput (bytes/s), with memcpy baselines of the
// same sizes. Run in Release; compare ReadFromText with CopyIntoNewBuffer.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "quicclient/connection/tcp/requestCreator.h"
#include "quicclient/connection/tcp/tcpDecapsulator.h"

namespace quicclient::client {

// Reaches the private writers of RequestCreator.
struct RequestCreatorAccess {
    static void header(RequestCreator& creator, std::shared_ptr<std::vector<uint8_t>> out,
                       quic::quicutils::FourCC code, uint32_t size, uint32_t serviceId)
    {
        creator.encapsulateHeader(std::move(out), code, size, serviceId);
    }
    static void str(RequestCreator& creator, std::shared_ptr<std::vector<uint8_t>> out, std::string text,
                    uint32_t length)
    {
        creator.encapsulateStr(std::move(out), std::move(text), length);
    }
};

} // namespace quicclient::client

namespace {

using quicclient::client::RequestCreator;
using quicclient::client::RequestCreatorAccess;
using quicclient::connection::tcp::TcpDecapsulator;
using quicclient::quic::quicutils::FourCC;
using Bytes = std::vector<uint8_t>;

// A content-list answer whose whole packet is `packetSize` bytes.
std::string answerPacket(size_t packetSize)
{
    const size_t bodySize = packetSize - 12;
    std::string packet = "rscl";
    for (uint32_t value : {static_cast<uint32_t>(bodySize), 0u}) {
        for (int i = 0; i < 4; ++i) packet.push_back(static_cast<char>(value >> (8 * i)));
    }
    for (size_t i = 0; i < bodySize; ++i) packet.push_back(static_cast<char>('a' + i % 26));
    return packet;
}

void WriteContentListRequest(benchmark::State& state)
{
    RequestCreator creator;
    for (auto _ : state) benchmark::DoNotOptimize(creator.getRequestContentInfoList());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 12);
}
BENCHMARK(WriteContentListRequest);

// Header plus one string element carrying the whole body.
void WritePacket(benchmark::State& state)
{
    const size_t packetSize = static_cast<size_t>(state.range(0));
    const std::string text(packetSize - 16, 'x');
    RequestCreator creator;
    for (auto _ : state) {
        auto out = std::make_shared<Bytes>();
        out->reserve(packetSize);
        RequestCreatorAccess::header(creator, out, FourCC::RESPONSE_CONTENT_LIST,
                                     static_cast<uint32_t>(packetSize - 12), 0);
        RequestCreatorAccess::str(creator, out, text, static_cast<uint32_t>(text.size()));
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(WritePacket)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// The client's path: the TCP exchange's answer text parsed into a container.
void ReadFromText(benchmark::State& state)
{
    const std::string packet = answerPacket(static_cast<size_t>(state.range(0)));
    TcpDecapsulator reader;
    for (auto _ : state) {
        auto container = reader.decapsulate(packet);
        benchmark::DoNotOptimize(container->getData()->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(ReadFromText)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// In-place parse of a byte buffer; the refill copy is part of each round.
void ReadInPlaceWithRefill(benchmark::State& state)
{
    const std::string packet = answerPacket(static_cast<size_t>(state.range(0)));
    TcpDecapsulator reader;
    for (auto _ : state) {
        auto vec = std::make_shared<Bytes>(packet.begin(), packet.end());
        auto container = reader.decapsulate(vec);
        benchmark::DoNotOptimize(container->getData()->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(ReadInPlaceWithRefill)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// Baseline: memcpy into a buffer that already exists.
void Memcpy(benchmark::State& state)
{
    const std::string packet = answerPacket(static_cast<size_t>(state.range(0)));
    std::vector<char> target(packet.size());
    for (auto _ : state) {
        std::memcpy(target.data(), packet.data(), packet.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(Memcpy)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// Baseline: allocate a new byte buffer and copy into it, the least any reader
// that hands out its own body buffer must do.
void CopyIntoNewBuffer(benchmark::State& state)
{
    const std::string packet = answerPacket(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto copy = std::make_shared<Bytes>(packet.begin(), packet.end());
        benchmark::DoNotOptimize(copy->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(CopyIntoNewBuffer)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

} // namespace

int main(int argc, char** argv)
{
    // The reader prints one line per text it parses. Point the C stdout at
    // /dev/null so the terminal neither sets the pace nor buries the report,
    // and give the report its own stream on the original output.
    std::fflush(stdout);
    const int reportFd = ::dup(STDOUT_FILENO);
    if (reportFd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    std::ofstream report("/dev/fd/" + std::to_string(reportFd));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular); // no colour codes in a file
    console.SetOutputStream(&report);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
