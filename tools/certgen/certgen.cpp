/*
 * Generates EC keys and X.509 certificates with GnuTLS and writes them as PEM files, either as a
 * chain under an authority or as one self-signed certificate. Both generators follow the same
 * order: prepare the directory, make a key, fill in a certificate, add its extensions, sign it,
 * then write the files. Signing comes after the last field is set because the signature covers the
 * whole certificate body. GnuTLS handles, exported buffers and file descriptors each sit in an
 * owning object, so an exception thrown halfway releases them. GnuTLS and system call failures
 * surface as exceptions, and the temporary directory class removes its tree on destruction.
 */
#include "tools/certgen/certgen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace nalo::certgen {
namespace {

// Serial numbers are random so that two generated sets never collide in a
// verifier's cache; 16 bytes with the top bit clear keeps them positive.
constexpr size_t kSerialBytes = 16;
// Large enough for a SHA-1 or SHA-256 key identifier.
constexpr size_t kKeyIdBytes = 64;

// GnuTLS handle types are pointers to these _int structs, so a unique_ptr over the struct yields
// the handle itself from get().
struct CrtDeleter {
    void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
    void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using PrivKey = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

// Owns the bytes GnuTLS allocates for an export.
class Datum {
public:
    // Starts out null, so if the GnuTLS call that should fill it fails without allocating, the
    // destructor has nothing to release.
    Datum() = default;
    ~Datum()
    {
        if (value_.data != nullptr) {
            // Key material passes through here: wipe before handing it back.
            std::memset(value_.data, 0, value_.size);
            // The buffer comes from GnuTLS's allocator, so it has to go back through gnutls_free
            // rather than free or delete.
            gnutls_free(value_.data);
        }
    }
    // A copy would hold the same pointer and free it a second time.
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    // Hands GnuTLS the struct to fill. Use a fresh Datum for each export or load, since filling
    // one twice would lose the pointer to the first buffer.
    gnutls_datum_t* get() { return &value_; }
    const unsigned char* data() const { return value_.data; }
    size_t size() const { return value_.size; }

private:
    gnutls_datum_t value_{nullptr, 0};
};

// GnuTLS reports errors as negative codes, so zero and positive results pass. The call argument
// only labels the exception message.
void check(int rc, const char* call)
{
    if (rc < 0) {
        throw std::runtime_error(std::string("certgen: ") + call + " failed: " + gnutls_strerror(rc));
    }
}

// Owns a file descriptor for the duration of a write.
class FileDescriptor {
public:
    // Accepts the result of open() unchecked: a negative value is stored, the caller tests get(),
    // and the destructor skips the close.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// write() may accept fewer bytes than asked, so the loop resumes where it stopped: if 600 of 1000
// bytes go out first, the next call starts at offset 600 with 400 left. A signal that interrupts
// the call before anything is written just causes a retry.
void writeAll(int fd, const Datum& content, const std::string& path)
{
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "certgen: write " + path);
        }
        written += static_cast<size_t>(n);
    }
}

void writeFile(const std::string& path, const Datum& content, mode_t mode)
{
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "certgen: open " + path);
    }
    // An existing file keeps its old mode through O_CREAT; enforce ours.
    if (::fchmod(fd.get(), mode) != 0) {
        throw std::system_error(errno, std::generic_category(), "certgen: chmod " + path);
    }
    // The content goes in only after fchmod has succeeded, so a private key is not written while
    // the file still has an older, looser mode.
    writeAll(fd.get(), content, path);
}

// The raw handle passes to its owner right after init, so a failure in the generate step still
// frees it. The other functions that create handles follow the same pattern.
PrivKey generateKey()
{
    gnutls_x509_privkey_t raw = nullptr;
    check(gnutls_x509_privkey_init(&raw), "gnutls_x509_privkey_init");
    PrivKey key(raw);
    // ECDSA P-256: fast to generate and accepted by every TLS 1.3 peer.
    check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "gnutls_x509_privkey_generate");
    return key;
}

enum class Role { Authority, Leaf };

// Fills the fields every certificate shares: version, serial, validity,
// subject, public key and subject key identifier.
Crt newCertificate(gnutls_x509_privkey_t key, const std::string& commonName, const CertOptions& options)
{
    gnutls_x509_crt_t raw = nullptr;
    check(gnutls_x509_crt_init(&raw), "gnutls_x509_crt_init");
    Crt crt(raw);
    check(gnutls_x509_crt_set_version(crt.get(), 3), "gnutls_x509_crt_set_version");

    unsigned char serial[kSerialBytes];
    check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "gnutls_rnd");
    // The two masks leave the first byte between 0x01 and 0x7f: 0x80 becomes 0x00 and then 0x01,
    // while 0xfe becomes 0x7e and then 0x7f.
    serial[0] &= 0x7f;
    serial[0] |= 0x01; // no leading zero byte, so the encoding keeps its length
    check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial), "gnutls_x509_crt_set_serial");

    const time_t now = std::time(nullptr);
    // The lifetime is counted from this start, not from now. With an offset of minus one hour and
    // a validity of 24 hours, the certificate expires 23 hours from now; a positive offset gives
    // one that is not valid yet.
    const time_t notBefore = now + static_cast<time_t>(options.notBeforeOffset.count());
    check(gnutls_x509_crt_set_activation_time(crt.get(), notBefore), "gnutls_x509_crt_set_activation_time");
    check(gnutls_x509_crt_set_expiration_time(crt.get(),
                                              notBefore + static_cast<time_t>(options.validFor.count())),
          "gnutls_x509_crt_set_expiration_time");

    check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                        static_cast<unsigned>(commonName.size())),
          "gnutls_x509_crt_set_dn_by_oid");
    // Must come before the key identifier is read below, because that identifier is a hash of the
    // public key stored here.
    check(gnutls_x509_crt_set_key(crt.get(), key), "gnutls_x509_crt_set_key");

    unsigned char keyId[kKeyIdBytes];
    // Goes in as the buffer's capacity and comes back as the identifier's real length, 20 bytes
    // for SHA-1.
    size_t keyIdLen = sizeof keyId;
    check(gnutls_x509_crt_get_key_id(crt.get(), GNUTLS_KEYID_USE_SHA1, keyId, &keyIdLen),
          "gnutls_x509_crt_get_key_id");
    check(gnutls_x509_crt_set_subject_key_id(crt.get(), keyId, keyIdLen),
          "gnutls_x509_crt_set_subject_key_id");
    return crt;
}

// Marks the certificate as a CA. The path length of -1 sets no limit, which lets any number of
// intermediates hang below it.
void setAuthorityExtensions(gnutls_x509_crt_t crt)
{
    check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "gnutls_x509_crt_set_basic_constraints");
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN |
                                                 GNUTLS_KEY_DIGITAL_SIGNATURE),
          "gnutls_x509_crt_set_key_usage");
}

// Marks the certificate as a non-CA usable for both ends of a TLS connection, then adds one
// subject alternative name per entry. Verifiers match IP addresses against binary IP entries
// rather than DNS entries, so each name is first tried as an address.
void setLeafExtensions(gnutls_x509_crt_t crt, const std::vector<std::string>& names)
{
    check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "gnutls_x509_crt_set_basic_constraints");
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "gnutls_x509_crt_set_key_usage");
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0),
          "gnutls_x509_crt_set_key_purpose_oid");
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0),
          "gnutls_x509_crt_set_key_purpose_oid");
    for (const std::string& name : names) {
        unsigned char ip[16];
        if (::inet_pton(AF_INET, name.c_str(), ip) == 1) {
            check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND),
                  "gnutls_x509_crt_set_subject_alt_name");
        } else if (::inet_pton(AF_INET6, name.c_str(), ip) == 1) {
            check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, 16, GNUTLS_FSAN_APPEND),
                  "gnutls_x509_crt_set_subject_alt_name");
        } else {
            check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                       static_cast<unsigned>(name.size()),
                                                       GNUTLS_FSAN_APPEND),
                  "gnutls_x509_crt_set_subject_alt_name");
        }
    }
}

// Copies the issuer's subject key identifier so that verifiers can link the two certificates. The
// issuer must carry that extension: newCertificate sets it, but an imported issuer without one
// makes the first check throw.
void setAuthorityKeyId(gnutls_x509_crt_t crt, gnutls_x509_crt_t issuer)
{
    unsigned char keyId[kKeyIdBytes];
    size_t keyIdLen = sizeof keyId;
    unsigned int critical = 0;
    check(gnutls_x509_crt_get_subject_key_id(issuer, keyId, &keyIdLen, &critical),
          "gnutls_x509_crt_get_subject_key_id");
    check(gnutls_x509_crt_set_authority_key_id(crt, keyId, keyIdLen), "gnutls_x509_crt_set_authority_key_id");
}

// Call this last, as any field changed afterwards would no longer match the signature. Passing the
// same certificate as crt and issuer makes it self-signed.
void sign(gnutls_x509_crt_t crt, gnutls_x509_crt_t issuer, gnutls_x509_privkey_t issuerKey)
{
    check(gnutls_x509_crt_sign2(crt, issuer, issuerKey, GNUTLS_DIG_SHA256, 0), "gnutls_x509_crt_sign2");
}

void writeCertificate(const std::string& path, gnutls_x509_crt_t crt)
{
    Datum pem;
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, pem.get()), "gnutls_x509_crt_export2");
    writeFile(path, pem, 0644);
}

void writeKey(const std::string& path, gnutls_x509_privkey_t key)
{
    Datum pem;
    // Unencrypted PKCS#8 ("BEGIN PRIVATE KEY") is read by every TLS stack.
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, pem.get()),
          "gnutls_x509_privkey_export2_pkcs8");
    // Readable by the owner alone, unlike the certificates, which are written 0644.
    writeFile(path, pem, 0600);
}

// A private extension arc (an unregistered OID) a verifier must ignore
// when it is not critical.
constexpr const char* kPaddingOid = "1.3.6.1.4.1.55555.1.1";

// Makes the certificate larger by roughly the requested size. For 1000 bytes the header is 04 84
// 00 00 03 e8, where 0x84 announces four length bytes and 0x3e8 is 1000; with the filler the value
// is 1006 bytes long. The final 0 in the call below marks the extension as not critical.
void addPadding(gnutls_x509_crt_t crt, size_t bytes)
{
    if (bytes == 0) return;
    // DER OCTET STRING holding the filler: 0x04, a long-form length, bytes.
    std::vector<unsigned char> der{0x04,
                                   0x84,
                                   static_cast<unsigned char>(bytes >> 24),
                                   static_cast<unsigned char>(bytes >> 16),
                                   static_cast<unsigned char>(bytes >> 8),
                                   static_cast<unsigned char>(bytes)};
    der.resize(der.size() + bytes, 0x5a);
    const gnutls_datum_t value{der.data(), static_cast<unsigned>(der.size())};
    check(gnutls_x509_crt_set_extension_by_oid(crt, kPaddingOid, value.data, value.size, 0),
          "gnutls_x509_crt_set_extension_by_oid");
}

// Fills a Datum owned by the caller, because the class can be neither copied nor moved.
void readFile(const std::string& path, Datum& content)
{
    check(gnutls_load_file(path.c_str(), content.get()), "gnutls_load_file");
}

Crt importCertificate(const std::string& path)
{
    Datum pem;
    readFile(path, pem);
    gnutls_x509_crt_t raw = nullptr;
    check(gnutls_x509_crt_init(&raw), "gnutls_x509_crt_init");
    Crt crt(raw);
    check(gnutls_x509_crt_import(crt.get(), pem.get(), GNUTLS_X509_FMT_PEM), "gnutls_x509_crt_import");
    return crt;
}

PrivKey importKey(const std::string& path)
{
    Datum pem;
    readFile(path, pem);
    gnutls_x509_privkey_t raw = nullptr;
    check(gnutls_x509_privkey_init(&raw), "gnutls_x509_privkey_init");
    PrivKey key(raw);
    check(gnutls_x509_privkey_import(key.get(), pem.get(), GNUTLS_X509_FMT_PEM),
          "gnutls_x509_privkey_import");
    return key;
}

// Opens without O_CREAT, so the file must already exist: generateCaSigned writes the leaf first
// and then appends the chain behind it.
void appendCertificate(const std::string& path, gnutls_x509_crt_t crt)
{
    Datum pem;
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, pem.get()), "gnutls_x509_crt_export2");
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "certgen: open " + path);
    }
    writeAll(fd.get(), pem, path);
}

// Checks the names, creates the directory with any missing parents, and returns the stem for
// output paths. The prefix is joined without a separator, so "out" and "a-" give "out/a-", and
// later "out/a-cert.pem". An existing directory is not an error.
std::string prepareDirectory(const std::string& directory, const CertOptions& options)
{
    if (options.names.empty()) {
        throw std::invalid_argument("certgen: at least one DNS name or IP address is needed");
    }
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) throw std::system_error(ec, "certgen: create " + directory);
    return directory + "/" + options.filePrefix;
}

// Calling front() relies on prepareDirectory having rejected an empty name list, so that call has
// to come first.
std::string leafCommonName(const CertOptions& options)
{
    return options.commonName.empty() ? options.names.front() : options.commonName;
}

} // namespace

CertificateSet generateCaSigned(const std::string& directory, const CertOptions& options)
{
    const std::string base = prepareDirectory(directory, options);
    // The two sides differ exactly when one path is given without the other. Neither means a new
    // authority is made here, and both means an existing one signs.
    if (options.issuerCertFile.empty() != options.issuerKeyFile.empty()) {
        throw std::invalid_argument("certgen: an issuer needs both its certificate and its key");
    }
    const bool ownCa = options.issuerCertFile.empty();

    PrivKey caKey = ownCa ? generateKey() : importKey(options.issuerKeyFile);
    Crt ca = ownCa ? newCertificate(caKey.get(), options.caCommonName, options)
                   : importCertificate(options.issuerCertFile);
    if (ownCa) {
        setAuthorityExtensions(ca.get());
        sign(ca.get(), ca.get(), caKey.get());
    }

    // Each intermediate is signed by the authority above it.
    std::vector<Crt> chain;
    // From here on issuerKey and issuer describe whoever signs next, and caKey is empty. With no
    // intermediates they still name the authority when the leaf is signed.
    PrivKey issuerKey = std::move(caKey);
    gnutls_x509_crt_t issuer = ca.get();
    // Collects the keys of issuers the loop has moved past. The authority's key lands in front,
    // where it is picked up again when the files are written.
    std::vector<PrivKey> keys;
    for (size_t i = 0; i < options.intermediates; ++i) {
        PrivKey key = generateKey();
        Crt crt = newCertificate(key.get(), options.caCommonName + " intermediate " + std::to_string(i + 1),
                                 options);
        setAuthorityExtensions(crt.get());
        addPadding(crt.get(), options.paddingBytes);
        setAuthorityKeyId(crt.get(), issuer);
        sign(crt.get(), issuer, issuerKey.get());
        keys.push_back(std::move(issuerKey));
        issuerKey = std::move(key);
        chain.push_back(std::move(crt));
        // Points at the GnuTLS object rather than the vector slot, so it stays valid when the
        // vector grows and moves its owners.
        issuer = chain.back().get();
    }

    PrivKey leafKey = generateKey();
    Crt leaf = newCertificate(leafKey.get(), leafCommonName(options), options);
    setLeafExtensions(leaf.get(), options.names);
    addPadding(leaf.get(), options.paddingBytes);
    setAuthorityKeyId(leaf.get(), issuer);
    sign(leaf.get(), issuer, issuerKey.get());

    CertificateSet set{base + "ca.pem", base + "ca-key.pem", base + "cert.pem", base + "key.pem"};
    if (ownCa) {
        writeCertificate(set.caCertFile, ca.get());
        // With no intermediates keys is empty and issuerKey is still the authority's. With two,
        // keys holds the authority's key and the first intermediate's, and issuerKey is the
        // second's, so the front is the one to write.
        writeKey(set.caKeyFile, keys.empty() ? issuerKey.get() : keys.front().get());
    } else {
        // An authority supplied by the caller is not copied; the result points at the caller's own
        // files.
        set.caCertFile = options.issuerCertFile;
        set.caKeyFile = options.issuerKeyFile;
    }
    writeCertificate(set.certFile, leaf.get());
    // The chain in the order a server sends it: the leaf's issuer first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) appendCertificate(set.certFile, it->get());
    writeKey(set.keyFile, leafKey.get());
    return set;
}

// The leaf signs itself with its own key, so no authority key identifier is set. The issuer,
// intermediate and padding options are not read here.
CertificateSet generateSelfSigned(const std::string& directory, const CertOptions& options)
{
    const std::string base = prepareDirectory(directory, options);

    PrivKey key = generateKey();
    Crt leaf = newCertificate(key.get(), leafCommonName(options), options);
    setLeafExtensions(leaf.get(), options.names);
    sign(leaf.get(), leaf.get(), key.get());

    // The authority and leaf entries name the same two files, so a client that loads the
    // authority's certificate is trusting the leaf directly.
    CertificateSet set{base + "cert.pem", base + "key.pem", base + "cert.pem", base + "key.pem"};
    writeCertificate(set.certFile, leaf.get());
    writeKey(set.keyFile, key.get());
    return set;
}

TempDirectory::TempDirectory(const std::string& prefix)
{
    // An empty TMPDIR counts as unset. With the prefix "x" the pattern is then "/tmp/x-XXXXXX".
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy,
    // and the final path is read back from that buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "certgen: mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TempDirectory::~TempDirectory()
{
    // Taking the error code keeps a failed removal from throwing out of the destructor; the
    // directory is then simply left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace nalo::certgen
