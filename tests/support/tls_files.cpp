/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes each as a pair of PEM files,
 * certificate and unencrypted key, into a temporary directory that lives as long as its
 * ThrowawayCertificates object. make_key and make_certificate build everything in memory, write
 * stores it under a checked name, and signed_by reads an authority's two files back from disk to
 * sign with them. Each OpenSSL failure goes through fail, which turns the oldest queued OpenSSL
 * error into the text of a std::runtime_error.
 */
#include "tls_files.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tt::test {
namespace {

// One deleter for all three OpenSSL types: unique_ptr picks the overload by pointer type, so each
// alias below frees with its matching OpenSSL function.
struct Free {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
    void operator()(BIO* file) const noexcept { BIO_free(file); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;
using File = std::unique_ptr<BIO, Free>;

// Takes the oldest queued OpenSSL error for the message and clears the rest of the queue, so a
// later failure does not report a stale reason.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    throw std::runtime_error("throwaway certificate: " + what +
                             (reason != nullptr ? std::string(": ") + reason : ""));
}

// One extension in the form of a configuration file ("critical,CA:TRUE"), which `issuer`
// vouches for.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // Without a configuration database only values written inline in `value` can be used; the
    // issuer and subject given next are what values such as "hash" are computed from.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) fail("extension " + value);
    // Position -1 appends the extension; it is freed before the result is checked, so it is
    // released whether the add worked or not.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) fail("extension " + value);
}

// A signed certificate for `key` named `name`. `issuer` and `issuer_key` sign it; without them
// it signs itself.
Certificate make_certificate(EVP_PKEY* key, std::string_view name, long serial,
                             std::optional<std::string_view> names, bool authority,
                             X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr) {
    Certificate certificate(X509_new());
    if (!certificate) fail("X509_new");
    X509* c = certificate.get();
    // Version field 2 means an X.509 v3 certificate, the version that carries extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from 60 seconds back, so small clock differences between ends do not reject a fresh
    // certificate, until two days ahead.
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 2L * 24 * 60 * 60);
    // The public key goes in before the extensions, since the subject key identifier "hash" is
    // computed from it.
    X509_set_pubkey(c, key);
    const std::string common_name(name);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate is its own signer, so its issuer name becomes its own
    // subject name.
    X509* signer = issuer != nullptr ? issuer : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));
    add_extension(c, signer, NID_subject_key_identifier, "hash");
    if (authority) {
        // Both critical: the certificate is a CA and may sign certificates and revocation lists.
        add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (names) add_extension(c, signer, NID_subject_alt_name, std::string(*names));
    // X509_sign returns the signature's size, 0 on failure; it signs with the issuer's key where
    // one is given, else with the certificate's own key.
    if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        fail("X509_sign");
    }
    return certificate;
}

Key make_key() {
    // A fresh key on the P-256 curve on each call; no key is reused between certificates.
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("EVP_EC_gen");
    return key;
}

void check_name(std::string_view name) {
    for (const char c : name) {
        // Only letters, digits, underscore and hyphen, so the name cannot hold a slash or a dot
        // and stays one file directly inside the directory.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
            throw std::invalid_argument("not a plain file name: " + std::string(name));
        }
    }
    // Checked after the loop, which does not run for an empty name.
    if (name.empty()) throw std::invalid_argument("an empty file name");
}

CertificateFiles write(const std::filesystem::path& directory, std::string_view name,
                       X509* certificate, EVP_PKEY* key) {
    check_name(name);
    CertificateFiles files{(directory / (std::string(name) + ".pem")).string(),
                           (directory / (std::string(name) + ".key")).string()};
    // Mode "w" creates or truncates, so writing a name a second time replaces its earlier files.
    const File pem(BIO_new_file(files.certificate.c_str(), "w"));
    if (!pem || PEM_write_bio_X509(pem.get(), certificate) != 1) fail(files.certificate);
    const File secret(BIO_new_file(files.key.c_str(), "w"));
    // The key is written unencrypted: no cipher and no passphrase.
    if (!secret ||
        PEM_write_bio_PrivateKey(secret.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail(files.key);
    }
    return files;
}

Certificate read_certificate(const std::string& path) {
    const File file(BIO_new_file(path.c_str(), "r"));
    // A file that cannot be opened and a file that holds no PEM certificate both end in fail with
    // the path.
    Certificate certificate(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    if (!certificate) fail(path);
    return certificate;
}

Key read_key(const std::string& path) {
    const File file(BIO_new_file(path.c_str(), "r"));
    Key key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) fail(path);
    return key;
}

}  // namespace

ThrowawayCertificates::ThrowawayCertificates() {
    // mkdtemp replaces the trailing XXXXXX in place, so `pattern` holds the created directory's
    // path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "heckler-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    directory_ = std::move(pattern);
}

ThrowawayCertificates::~ThrowawayCertificates() {
    // The error_code overload keeps the destructor from throwing when removal fails; the error is
    // dropped.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

CertificateFiles ThrowawayCertificates::self_signed(std::string_view name,
                                                    std::string_view names) const {
    const Key key = make_key();
    // Serial 1 and no CA extensions: a leaf certificate that signs itself.
    const Certificate certificate = make_certificate(key.get(), name, 1, names, false);
    return write(directory_, name, certificate.get(), key.get());
}

CertificateFiles ThrowawayCertificates::authority(std::string_view name) const {
    const Key key = make_key();
    const Certificate certificate = make_certificate(key.get(), name, 1, std::nullopt, true);
    return write(directory_, name, certificate.get(), key.get());
}

CertificateFiles ThrowawayCertificates::signed_by(const CertificateFiles& authority,
                                                  std::string_view name,
                                                  std::string_view names) const {
    // The authority is read back from its files, so any CertificateFiles pair of a certificate and
    // its key can sign, also one that another object made.
    const Certificate issuer = read_certificate(authority.certificate);
    const Key issuer_key = read_key(authority.key);
    const Key key = make_key();
    // Serial 2, where the authority's own certificate has serial 1.
    const Certificate certificate =
        make_certificate(key.get(), name, 2, names, false, issuer.get(), issuer_key.get());
    return write(directory_, name, certificate.get(), key.get());
}

}  // namespace tt::test
