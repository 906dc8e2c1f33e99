// The trust of outgoing TLS (declared in http/tls_client.hpp), OpenSSL alone: the curl client
// and the parsers' fuzz build use it without Beast's TLS streams.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <http/tls_client.hpp>

namespace qd::http {

bool default_trust_has_certificates() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return false;
    bool found = false;
    if (SSL_CTX_set_default_verify_paths(ctx) == 1) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; objects && i < sk_X509_OBJECT_num(objects) && !found; ++i)
            found = X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
    }
    SSL_CTX_free(ctx);
    return found;
}

tls_trust default_or_bundled_trust() {
    tls_trust t;
    if (!default_trust_has_certificates())
        t.ca_file = CA_BUNDLE;
    return t;
}

void apply_trust(SSL_CTX* ctx, const tls_trust& trust) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (trust.ca_file && SSL_CTX_load_verify_locations(ctx, trust.ca_file->c_str(), nullptr) == 1)
        return;
    SSL_CTX_set_default_verify_paths(ctx);
}

} // namespace qd::http
