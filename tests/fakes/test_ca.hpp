#pragma once
// A certificate authority made at test time with OpenSSL: its certificate, and one server
// certificate and key it signed for the names and addresses a test gives. Files in PEM form,
// written to a directory the test owns; point SSL_CERT_FILE at ca_file to trust it.

#include <filesystem>
#include <string>
#include <vector>

namespace qd::test {

struct test_certificates {
    std::filesystem::path ca_file;   // the authority's certificate
    std::filesystem::path cert_file; // the server's certificate
    std::filesystem::path key_file;  // the server's private key
};

struct certificate_names {
    std::vector<std::string> dns = {"localhost"};
    std::vector<std::string> ips = {"127.0.0.1"};
};

// A new authority and a server certificate for `names`, written into `dir` (files prefixed with
// `prefix`). Throws std::runtime_error when OpenSSL fails.
test_certificates make_test_certificates(const std::filesystem::path& dir,
                                         const certificate_names& names = {},
                                         const std::string& prefix = "relay");

} // namespace qd::test
