// The certificates the tool's connections trust: the system store plus
// SSL_CERT_FILE (which --ca sets) and SSL_CERT_DIR. A --ca file is checked
// before anything connects, and a refused certificate is reported with what
// was trusted, so a wrong or missing trust file is seen at once.
#pragma once

#include <string>

namespace nalo::tools {

// Why path cannot serve as --ca (missing, a directory, unreadable, or
// holding no PEM certificate); empty when it can.
std::string caFileProblem(const std::string& path);

// What a connection trusts, for messages: "the system store and FILE" or
// "the system store only".
std::string trustedCertificatesText();

} // namespace nalo::tools
