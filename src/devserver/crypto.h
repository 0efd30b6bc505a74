// Secrets of the dev server: salted slow password hashes, random tokens and codes.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::devserver {

inline constexpr int PBKDF2_ITERATIONS = 120000;

// Lowercase hexadecimal SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view data);
// Standard base64 of the SHA-256 digest (the form a Content-Security-Policy hash takes).
std::string sha256_base64(std::string_view data);
// `n` bytes from the OpenSSL generator, as lowercase hexadecimal (2n digits).
std::string random_hex(size_t n);
// `n` characters drawn uniformly from `alphabet`.
std::string random_code(size_t n, std::string_view alphabet);

// "pbkdf2_sha256$ITERATIONS$SALT_HEX$HASH_HEX" with a fresh 16-byte salt.
std::string hash_password(std::string_view password, int iterations = PBKDF2_ITERATIONS);
// Constant-time comparison against a stored hash; false for a malformed record.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace zelvo::devserver
