// Test main: makes the certificate the media server presents and points
// SSL_CERT_FILE at its CA before any thread or client exists. The client's
// log lines are dropped so a failure's output stays readable.
#include "platform/androidlog/naloLogSink.h"
#include "tests/hostile/hostileSupport.h"

#include "tests/support/media/mediaServerOnCertificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    try {
        nalo::hostile::prepareTestCertificates();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot make the test certificates: %s\n", e.what());
        return 1;
    }
    nalo::testsupport::trustCertificates(nalo::hostile::testCertificates().caCertFile);
    nalo::androidlog::setMinPriority(ANDROID_LOG_SILENT);
    return RUN_ALL_TESTS();
}
