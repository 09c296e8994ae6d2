// Logs from several threads and returns from main without flushing, to show
// that every queued line still reaches stderr at exit. A static object logs a
// last line from its destructor, after the writer has been stopped.
#include "platform/androidlog/naloLogSink.h"

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct LastWords {
    ~LastWords() { __android_log_print(ANDROID_LOG_INFO, "Child", "last words"); }
} gLastWords;

} // namespace

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : 3;
    const int linesEach = argc > 2 ? std::atoi(argv[2]) : 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, linesEach] {
            for (int i = 0; i < linesEach; ++i) {
                __android_log_print(ANDROID_LOG_INFO, "Child", "t%d %d", t, i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    return 0;
}
