// Test main: makes the certificates the test servers present and points
// SSL_CERT_FILE at their CAs before any thread or client exists, then runs the
// tests. The client's Android log lines are dropped unless
// NALO_E2E_CLIENT_LOG is set, so a failure's output stays readable.
#include "platform/androidlog/naloLogSink.h"
#include "tests/client_e2e/e2eSupport.h"

#include "tests/support/media/mediaServerOnCertificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    try {
        nalo::client_e2e::prepareTestCertificates();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot make the test certificates: %s\n", e.what());
        return 1;
    }
    nalo::testsupport::trustCertificates(nalo::client_e2e::trustedCaBundle());
    if (std::getenv("NALO_E2E_CLIENT_LOG") == nullptr) {
        nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    }
    return RUN_ALL_TESTS();
}
