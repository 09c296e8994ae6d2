// Where the tool's own output goes. The library prints progress marks (to
// standard output unless given a print sink) and log lines to stderr on
// every send; a streaming session would drown its own report in them. The
// console hands the library a print sink: stderr, beside its log, when asked
// to show library output, nothing otherwise (the library log is silenced
// then too). The tool's own text goes to stdout and stderr as they are.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace nalo::tools {

class Console {
public:
    explicit Console(bool showLibraryOutput);
    ~Console(); // the library's prints and log as they were
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    FILE* out() const { return out_; }
    FILE* err() const { return err_; }
    // Whether the tool's output goes to a terminal, where a person reads the
    // table (and its failure line) as it is printed.
    bool isTerminal() const { return isTerminal_; }
    // Rewrites the current line (a live progress line on a terminal; plain
    // lines elsewhere, so logs stay readable).
    void progress(const std::string& line);
    // Ends a progress line so that normal output starts on a fresh line.
    void endProgress();
    // No progress lines at all (machine-readable output).
    void quiet() { quiet_ = true; }

private:
    FILE* out_ = stdout;
    FILE* err_ = stderr;
    bool isTerminal_ = false;
    bool progressOpen_ = false;
    bool quiet_ = false;
    size_t lastProgressLength_ = 0;
    std::chrono::steady_clock::time_point lastPlainProgress_{};
};

} // namespace nalo::tools
