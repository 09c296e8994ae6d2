// The media server on test certificates for a test: a server that does not
// start is the test's failure (header-only: the benchmarks link the support
// library without GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/media/mediaServerOnCertificates.h"

namespace nalo::testsupport {

// The started server, or null after a test failure saying why.
inline std::unique_ptr<tools::MediaServer> startTestMediaServer(const tools::MediaServerOptions& options)
{
    std::string error;
    std::unique_ptr<tools::MediaServer> server = startMediaServer(options, &error);
    if (!server) {
        ADD_FAILURE() << "the media server did not start: " << error;
    }
    return server;
}

} // namespace nalo::testsupport
