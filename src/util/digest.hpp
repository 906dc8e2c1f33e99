#pragma once
// Digests of texts and bytes (OpenSSL EVP underneath). Any thread.

#include <string>
#include <string_view>

namespace qd::util {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace qd::util
