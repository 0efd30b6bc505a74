#include "devserver/crypto.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "devserver/messages.h"

namespace zelvo::devserver {
namespace {

std::string to_hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::vector<unsigned char> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error(messages::RANDOM_FAILED);
  return out;
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  std::vector<unsigned char> out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1)
    throw std::runtime_error(messages::HASHING_FAILED);
  return out;
}

std::vector<unsigned char> sha256(std::string_view data) {
  std::vector<unsigned char> md(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  md.resize(len);
  return md;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  auto md = sha256(data);
  return to_hex(md.data(), md.size());
}

std::string sha256_base64(std::string_view data) {
  auto md = sha256(data);
  std::string out(4 * ((md.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md.data(), static_cast<int>(md.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string random_hex(size_t n) {
  auto bytes = random_bytes(n);
  return to_hex(bytes.data(), bytes.size());
}

std::string random_code(size_t n, std::string_view alphabet) {
  std::string out;
  while (out.size() < n) {
    for (unsigned char b : random_bytes(n)) {
      // Rejection sampling keeps every character equally likely.
      size_t limit = 256 - 256 % alphabet.size();
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

std::string hash_password(std::string_view password, int iterations) {
  auto salt = random_bytes(16);
  auto hash = pbkdf2(password, salt, iterations);
  return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + to_hex(salt.data(), salt.size()) + "$" +
         to_hex(hash.data(), hash.size());
}

bool verify_password(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = stored.find('$', start);
    parts.push_back(stored.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  int iterations = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9' || iterations > 100000000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  auto salt = from_hex(parts[2]);
  auto expected = from_hex(parts[3]);
  if (iterations < 1 || salt.empty() || expected.empty()) return false;
  auto got = pbkdf2(password, salt, iterations);
  return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

}  // namespace zelvo::devserver
