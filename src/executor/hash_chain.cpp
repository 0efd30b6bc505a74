#include "executor/hash_chain.h"

#include <array>
#include <charconv>
#include <cstring>

// The block-level SHA-256 interface is marked deprecated in OpenSSL 3, but it is the only
// one without a per-call provider dispatch: through EVP a chain step costs about twice as
// much, and SHA256() fetches the digest afresh on every call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelvo::executor {

namespace {

// Two hex digits per byte value.
constexpr std::array<char, 512> HEX_PAIRS = [] {
  std::array<char, 512> t{};
  constexpr char digits[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 15];
  }
  return t;
}();

inline void put_hex_byte(unsigned char* out, unsigned byte) {
  std::memcpy(out, &HEX_PAIRS[2 * byte], 2);
}

void hex_of_bytes(const unsigned char* digest, unsigned char* out) {
  for (int i = 0; i < 32; ++i) put_hex_byte(out + 2 * i, digest[i]);
}

// Hex of the eight state words of a finished SHA-256, most significant byte first.
void state_to_hex(const SHA_LONG* h, unsigned char* out) {
  for (int w = 0; w < 8; ++w) {
    const std::uint32_t word = h[w];
    put_hex_byte(out + 8 * w, word >> 24);
    put_hex_byte(out + 8 * w + 2, (word >> 16) & 0xff);
    put_hex_byte(out + 8 * w + 4, (word >> 8) & 0xff);
    put_hex_byte(out + 8 * w + 6, word & 0xff);
  }
}

#if defined(__x86_64__)
// The same with byte shuffles, 16 digest bytes at a time: a sixth of the chain step's cost
// goes to writing hex the scalar way.
__attribute__((target("ssse3"))) void state_to_hex_ssse3(const SHA_LONG* h, unsigned char* out) {
  static_assert(sizeof(SHA_LONG) == 4);
  const __m128i byte_swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m128i digits =
      _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  for (int half = 0; half < 2; ++half) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4 * half));
    bytes = _mm_shuffle_epi8(bytes, byte_swap);
    __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble));
    __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, low_nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16), _mm_unpackhi_epi8(high, low));
  }
}

const bool HAVE_SSSE3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

constexpr std::size_t HEX_LEN = 64;
constexpr std::size_t MAX_SUFFIX = 128 - HEX_LEN - 1 - 8;  // room left in the second block

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  std::string out(HEX_LEN, '\0');
  hex_of_bytes(digest, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

HashChain::HashChain(std::string_view start) : start_(start) {}

std::string_view HashChain::text() const {
  if (!is_digest_) return start_;
  return {reinterpret_cast<const char*>(block_), HEX_LEN};
}

void HashChain::step_from_start(std::string_view suffix) {
  std::string message = start_;
  message.append(suffix);
  std::string hex = sha256_hex(message);
  std::memcpy(block_, hex.data(), HEX_LEN);
  is_digest_ = true;
  start_.clear();
  start_.shrink_to_fit();
}

// Hashes block_[0 .. 64 + suffix_len) after writing the padding behind it, and puts the
// hex digest back into block_[0 .. 64).
void HashChain::hash_padded(std::size_t suffix_len) {
  const std::size_t len = HEX_LEN + suffix_len;
  block_[len] = 0x80;
  std::memset(block_ + len + 1, 0, 120 - (len + 1));
  const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
  for (int i = 0; i < 8; ++i) block_[127 - i] = static_cast<unsigned char>(bits >> (8 * i));

  // Whole padded blocks go straight to the compression function; the state words are the
  // digest, most significant byte first.
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block_, sizeof block_);
#if defined(__x86_64__)
  if (HAVE_SSSE3) return state_to_hex_ssse3(ctx.h, block_);
#endif
  state_to_hex(ctx.h, block_);
}

void HashChain::step() {
  if (!is_digest_) return step_from_start({});
  hash_padded(0);
}

void HashChain::step(std::uint64_t index) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, index);
  const auto n = static_cast<std::size_t>(res.ptr - digits);
  if (!is_digest_) return step_from_start({digits, n});
  static_assert(MAX_SUFFIX >= 20, "any 64-bit index fits the second block");
  std::memcpy(block_ + HEX_LEN, digits, n);
  hash_padded(n);
}

}  // namespace zelvo::executor
