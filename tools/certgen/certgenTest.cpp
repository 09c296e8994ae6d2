// Checks the generated certificates the way a TLS client would: chain to the
// trusted root, host name or IP address match, key/certificate pairing.
#include "tools/certgen/certgen.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace nalo::certgen {
namespace {

struct TrustListDeleter {
    void operator()(gnutls_x509_trust_list_st* list) const { gnutls_x509_trust_list_deinit(list, 1); }
};
struct CrtDeleter {
    void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_st* cred) const
    {
        gnutls_certificate_free_credentials(cred);
    }
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> loadCertificate(const std::string& path)
{
    const std::string pem = readFile(path);
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
    gnutls_x509_crt_t raw = nullptr;
    EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
    std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw);
    EXPECT_EQ(gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_PEM), 0) << path;
    return crt;
}

// Verification status bits of `leafFile` against the single root `trustFile`,
// for the given host name or IP literal (empty: no identity check).
unsigned verifyStatus(const std::string& trustFile, const std::string& leafFile, const std::string& peerName)
{
    gnutls_x509_trust_list_t rawList = nullptr;
    EXPECT_EQ(gnutls_x509_trust_list_init(&rawList, 0), 0);
    std::unique_ptr<gnutls_x509_trust_list_st, TrustListDeleter> list(rawList);
    EXPECT_EQ(gnutls_x509_trust_list_add_trust_file(list.get(), trustFile.c_str(), nullptr,
                                                    GNUTLS_X509_FMT_PEM, 0, 0),
              1);
    auto leaf = loadCertificate(leafFile);
    gnutls_x509_crt_t chain[] = {leaf.get()};

    unsigned char ip[16];
    std::vector<gnutls_typed_vdata_st> data;
    data.push_back({GNUTLS_DT_KEY_PURPOSE_OID,
                    reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0});
    if (::inet_pton(AF_INET, peerName.c_str(), ip) == 1) {
        data.push_back({GNUTLS_DT_IP_ADDRESS, ip, 4});
    } else if (::inet_pton(AF_INET6, peerName.c_str(), ip) == 1) {
        data.push_back({GNUTLS_DT_IP_ADDRESS, ip, 16});
    } else if (!peerName.empty()) {
        data.push_back({GNUTLS_DT_DNS_HOSTNAME,
                        reinterpret_cast<unsigned char*>(const_cast<char*>(peerName.c_str())), 0});
    }
    unsigned status = ~0u;
    EXPECT_EQ(gnutls_x509_trust_list_verify_crt2(list.get(), chain, 1, data.data(),
                                                 static_cast<unsigned>(data.size()), 0, &status, nullptr),
              0);
    return status;
}

struct NameCase {
    const char* peerName;
    bool accepted;
};

class CaSignedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CaSignedNames, LeafMatchesOnlyItsNames)
{
    TempDirectory dir;
    const CertificateSet set = generateCaSigned(dir.path());
    const unsigned status = verifyStatus(set.caCertFile, set.certFile, GetParam().peerName);
    if (GetParam().accepted) {
        EXPECT_EQ(status, 0u);
    } else {
        EXPECT_NE(status & GNUTLS_CERT_UNEXPECTED_OWNER, 0u) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Certgen, CaSignedNames,
                         ::testing::Values(NameCase{"localhost", true}, NameCase{"127.0.0.1", true},
                                           NameCase{"::1", true}, NameCase{"example.invalid", false},
                                           NameCase{"127.0.0.2", false}, NameCase{"::2", false}));

TEST(Certgen, LeafFromAnotherCaIsUntrusted)
{
    TempDirectory dir;
    const CertificateSet first = generateCaSigned(dir.file("first"));
    const CertificateSet second = generateCaSigned(dir.file("second"));
    const unsigned status = verifyStatus(second.caCertFile, first.certFile, "localhost");
    EXPECT_NE(status & GNUTLS_CERT_INVALID, 0u);
    EXPECT_NE(status & GNUTLS_CERT_SIGNER_NOT_FOUND, 0u);
}

TEST(Certgen, SelfSignedIsItsOwnAnchor)
{
    TempDirectory dir;
    CertOptions options;
    options.names = {"server.test", "10.1.2.3"};
    const CertificateSet set = generateSelfSigned(dir.path(), options);
    EXPECT_EQ(set.caCertFile, set.certFile);
    EXPECT_EQ(verifyStatus(set.certFile, set.certFile, "server.test"), 0u);
    EXPECT_EQ(verifyStatus(set.certFile, set.certFile, "10.1.2.3"), 0u);
    EXPECT_NE(verifyStatus(set.certFile, set.certFile, "localhost"), 0u);
}

TEST(Certgen, ValidityWindowInThePastIsExpired)
{
    TempDirectory dir;
    CertOptions options;
    options.notBeforeOffset = std::chrono::hours(-48);
    options.validFor = std::chrono::hours(24);
    const CertificateSet set = generateCaSigned(dir.path(), options);
    EXPECT_NE(verifyStatus(set.caCertFile, set.certFile, "localhost") & GNUTLS_CERT_EXPIRED, 0u);
}

TEST(Certgen, KeysPairWithCertificatesAndArePrivate)
{
    TempDirectory dir;
    CertOptions options;
    options.filePrefix = "srv-";
    const CertificateSet set = generateCaSigned(dir.path(), options);
    EXPECT_EQ(set.keyFile, dir.file("srv-key.pem"));

    for (const auto& [cert, key] :
         {std::pair{set.certFile, set.keyFile}, std::pair{set.caCertFile, set.caKeyFile}}) {
        gnutls_certificate_credentials_t raw = nullptr;
        ASSERT_EQ(gnutls_certificate_allocate_credentials(&raw), 0);
        std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> cred(raw);
        // Fails with GNUTLS_E_CERTIFICATE_KEY_MISMATCH when the pair is wrong.
        EXPECT_GE(gnutls_certificate_set_x509_key_file2(cred.get(), cert.c_str(), key.c_str(),
                                                        GNUTLS_X509_FMT_PEM, nullptr, 0),
                  0)
            << cert;
        struct stat st {};
        ASSERT_EQ(::stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
        EXPECT_EQ(readFile(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    }
}

TEST(Certgen, SerialsDiffer)
{
    TempDirectory dir;
    const CertificateSet a = generateCaSigned(dir.file("a"));
    const CertificateSet b = generateCaSigned(dir.file("b"));
    auto serialOf = [](const std::string& file) {
        auto crt = loadCertificate(file);
        unsigned char serial[64];
        size_t len = sizeof serial;
        EXPECT_EQ(gnutls_x509_crt_get_serial(crt.get(), serial, &len), 0);
        return std::string(reinterpret_cast<char*>(serial), len);
    };
    EXPECT_NE(serialOf(a.certFile), serialOf(b.certFile));
    EXPECT_NE(serialOf(a.caCertFile), serialOf(a.certFile));
}

TEST(Certgen, EmptyNameListIsRejected)
{
    TempDirectory dir;
    CertOptions options;
    options.names.clear();
    EXPECT_THROW(generateCaSigned(dir.path(), options), std::invalid_argument);
}

TEST(Certgen, TempDirectoryIsRemovedWithItsFiles)
{
    std::string path;
    {
        TempDirectory dir("certgen-test");
        path = dir.path();
        generateSelfSigned(path);
        EXPECT_TRUE(std::filesystem::exists(dir.file("key.pem")));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace nalo::certgen
