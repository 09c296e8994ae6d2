// A kernel-level emulated link between two network namespaces this process
// makes: the client side ("...-c") and the server side ("...-s"), joined by
// two one-way paths, each a tap, a VDE switch, a wirefilter, a VDE switch
// and a tap, so the kernel's own TCP crosses exactly the shaping our QUIC
// client does. Only the two addresses below are used, both inside the
// namespaces. Everything made is removed by the destructor, and by
// cleanUpAfterSignal when the program is interrupted.
#pragma once

#include "bench/link/kernelLinkShape.h"

#include <memory>
#include <string>
#include <vector>

namespace nalo::bench {

class NetnsLink {
public:
    static constexpr const char* kClientAddress = "10.199.1.1";
    static constexpr const char* kServerAddress = "10.199.1.2";

    // Both namespaces and the four switches with their taps, or null with
    // the reason in *error. workDir holds the switch sockets and pid files.
    static std::unique_ptr<NetnsLink> create(const std::string& workDir, std::string* error);
    ~NetnsLink();
    NetnsLink(const NetnsLink&) = delete;
    NetnsLink& operator=(const NetnsLink&) = delete;

    // (Re)starts both wirefilters with link's shaping.
    bool shape(const KernelLinkShape& link, std::string* error);
    // Moves the calling thread into the client namespace; call it before
    // any other thread exists so every thread and socket made later is there.
    bool enterClientSide(std::string* error);
    // A command line running program in the server namespace.
    std::vector<std::string> inServerSide(const std::string& program,
                                          const std::vector<std::string>& args) const;
    // Runs a program to its end (bounded); its output, or nothing on failure
    // with the reason in *error.
    static bool run(const std::string& program, const std::vector<std::string>& args, std::string* output,
                    std::string* error);
    static std::string ipProgram();

private:
    explicit NetnsLink(std::string workDir);
    bool build(std::string* error);
    bool startDaemon(const std::string& program, const std::vector<std::string>& args,
                     const std::string& pidFile, std::string* error);
    void stopDaemons(const std::string& pidFileSuffix);

    std::string workDir_;
    std::string clientNs_, serverNs_;
    bool made_ = false;
};

// Starts the thread that, on SIGINT, SIGTERM or SIGHUP, kills every daemon
// and child process registered here, removes every namespace a NetnsLink
// of this process made and the work directory, then exits. Blocks those
// signals in the calling thread (call it first in main).
void cleanUpOnSignals();
// A child (a server in the server namespace) the signal thread kills; the
// owner forgets it once it has stopped it.
void killOnSignal(int pid);
void forgetOnSignal(int pid);
// A directory the signal thread removes with everything in it.
void removeOnSignal(const std::string& directory);

// Removes namespaces a killed run of this program left behind (their
// process is gone).
void removeStaleNamespaces();

} // namespace nalo::bench
