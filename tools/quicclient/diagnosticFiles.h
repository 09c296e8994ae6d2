// The files a session writes for looking at it afterwards: a qlog directory
// (--qlog) and a TLS key log (--keylog). Both are checked before anything
// connects, so a wrong path is reported at once rather than after the run.
#pragma once

#include <string>

namespace nalo::tools {

// Why dir cannot take qlog files (missing, not a directory, not writable);
// empty when it can.
std::string qlogDirectoryProblem(const std::string& dir);

// Why path cannot take the key log; empty when it can. The file is created
// (owner read/write only: it holds the session secrets) when missing.
std::string keyLogFileProblem(const std::string& path);

} // namespace nalo::tools
