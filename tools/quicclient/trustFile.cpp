/*
 * Checks that a file can serve as a source of trusted certificates, and words the current trust
 * sources for messages. The check goes from cheap to costly, first the file status, then a full
 * read, then a PEM parse, and stops at the first failure with text ready to print; an empty string
 * means success. The wording is built anew from the environment at each call, so it reflects
 * changes made to the variables before it.
 */
#include "trustFile.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace nalo::tools {

namespace {

// Certificates GnuTLS finds in PEM text (0 when there are none or the text
// is not PEM); the same parser the transport loads trust files with.
unsigned pemCertificateCount(const gnutls_datum_t& text)
{
    gnutls_x509_crt_t* certificates = nullptr;
    unsigned count = 0;
    if (gnutls_x509_crt_list_import2(&certificates, &count, &text, GNUTLS_X509_FMT_PEM, 0) < 0) return 0;
    // On success the import allocates both the array and each certificate in it, so the elements
    // are released first and then the array.
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certificates[i]);
    gnutls_free(certificates);
    return count;
}

} // namespace

std::string caFileProblem(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return "--ca " + path + ": no such file";
    if (std::filesystem::is_directory(status)) return "--ca " + path + ": a directory, not a PEM file";
    gnutls_datum_t text{};
    if (gnutls_load_file(path.c_str(), &text) < 0) return "--ca " + path + ": cannot be read";
    const unsigned count = pemCertificateCount(text);
    // Released before the count is judged, so the refusal and the success path both free the
    // file's bytes.
    gnutls_free(text.data);
    if (count == 0) return "--ca " + path + ": holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")";
    return "";
}

std::string trustedCertificatesText()
{
    std::string text = "the system store";
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* directory = std::getenv("SSL_CERT_DIR");
    // A variable that is set but empty is treated like one that is not set.
    const bool hasFile = file != nullptr && *file != '\0';
    const bool hasDirectory = directory != nullptr && *directory != '\0';
    if (!hasFile && !hasDirectory) return text + " only";
    if (hasFile) text += std::string(" and ") + file;
    if (hasDirectory) text += std::string(" and the directory ") + directory;
    return text;
}

} // namespace nalo::tools
