// The SHA-256 chain behind the compute, benchmark and burn workloads. Each step replaces the
// running text by the lowercase hex digest of that text, optionally followed by a decimal
// index. This is the program's hot loop, so a step allocates nothing and hashes a buffer
// that already carries the SHA-256 padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::executor {

// Lowercase hex SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

class HashChain {
 public:
  explicit HashChain(std::string_view start);

  // text = hex(sha256(text))
  void step();
  // text = hex(sha256(text + decimal(index)))
  void step(std::uint64_t index);

  std::string_view text() const;

 private:
  void step_from_start(std::string_view suffix);
  void hash_padded(std::size_t suffix_len);

  // Once the text is a digest, bytes 0..63 hold it and the rest is the suffix, the 0x80
  // terminator, zeros and the bit length: exactly two SHA-256 blocks.
  alignas(64) unsigned char block_[128] = {};
  std::string start_;
  bool is_digest_ = false;
};

}  // namespace zelvo::executor
