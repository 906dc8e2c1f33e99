#pragma once
// Digests of texts and bytes (OpenSSL EVP underneath). Any thread.

#include <string>
#include <string_view>

namespace qd::util {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The value (0-63) of a digit of the standard Base64 alphabet, -1 for any other byte. The lyric
// services' lenient decoding and the relay's strict one both read digits through it.
int base64_digit(unsigned char c);

} // namespace qd::util
