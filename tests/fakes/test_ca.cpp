// Keys are EC P-256: quick to make, so every test can have an authority of its own.
#include <fakes/test_ca.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qd::test {

namespace {

// unique_ptr skips the deleter for null, so fclose() is not called on a file that failed to open.
struct deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, deleter>;
using cert_ptr = std::unique_ptr<X509, deleter>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

key_ptr new_key() {
    key_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context lets values be derived from the certificates: "hash" from the public key of `cert`,
// "keyid" from the key identifier of `issuer`. Both must already be in place when this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, deleter> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    // OpenSSL adds a copy, so `ext` is still freed here; -1 appends it at the end.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

cert_ptr new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    cert_ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 is X.509 v3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which tolerates a clock slightly behind, until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
    X509_set_pubkey(cert.get(), key);
    // Points into the certificate, so the entry below changes the subject in place and nothing is
    // freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

// A null certificate or key is left out. The key is written without a passphrase, so a server can
// load it unattended.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    std::unique_ptr<std::FILE, deleter> f(std::fopen(path.c_str(), "w"));
    check(f != nullptr, "opening a file");
    if (cert)
        check(PEM_write_X509(f.get(), cert) == 1, "writing a certificate");
    if (key)
        check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
              "writing a key");
}

} // namespace

test_certificates make_test_certificates(const std::filesystem::path& dir,
                                         const certificate_names& names,
                                         const std::string& prefix) {
    // Shared by all calls in the process: the first uses 1 and 2, the next 3 and 4. Authorities
    // with the same prefix have the same name, and a serial must not repeat under one issuer name.
    static std::atomic<long> serial{1};
    key_ptr ca_key = new_key();
    cert_ptr ca = new_cert(ca_key.get(), prefix + " test CA", serial++);
    // Issuer and subject are the same: the authority signs itself.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the server's certificate is made, whose authority key identifier is copied
    // from this one.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the extensions; it returns the signature's
    // length, hence the test for above zero.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

    key_ptr key = new_key();
    cert_ptr cert =
        new_cert(key.get(), names.dns.empty() ? prefix + " server" : names.dns.front(), serial++);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& d : names.dns)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : names.ips)
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty())
        add_extension(cert.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server's");

    // With the prefix "relay" these are relay-ca.pem, relay-cert.pem and relay-key.pem; a second
    // call with the same directory and prefix overwrites them.
    test_certificates out{dir / (prefix + "-ca.pem"), dir / (prefix + "-cert.pem"),
                          dir / (prefix + "-key.pem")};
    // The authority's key is not written anywhere and is freed on return, so nothing more can be
    // signed by this authority.
    write_pem(out.ca_file, ca.get(), nullptr);
    write_pem(out.cert_file, cert.get(), nullptr);
    write_pem(out.key_file, nullptr, key.get());
    return out;
}

} // namespace qd::test
