#include "executor/hash_chain.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::executor {
namespace {

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashChain, IndexedChainVectors) {
  struct Case {
    std::string start;
    int steps;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 0, "abc"},
      {"abc", 1, "56abfbd7d2ea606e667945422de5a368b8b0272b8f29081cb058b594dd7e3249"},
      {"abc", 2, "4813d7fdcf2a33620ddbbecd06c5d90e655bf98c30d60092fb39eb9412d43377"},
      {"", 12, "adccde4d670a4e00dab8b3cd942889ed805c48e81ee4dc98109f33034a28a230"},
      // A start longer than one block, and one in UTF-8.
      {std::string(100, 'x'), 3, "8adfcda1b7fe9323cf0339fe958de4ce7f833f99e5e73f9b3f66f04fc14007c2"},
      {"数据", 2, "1a80d807e20dce70b106a08141fe5a785f9e0c9ab363c19dd3e15424e1de7da0"},
  };
  for (const auto& c : cases) {
    HashChain chain(c.start);
    for (int i = 0; i < c.steps; ++i) chain.step(static_cast<std::uint64_t>(i));
    EXPECT_EQ(chain.text(), c.expected) << c.start << " x" << c.steps;
  }
}

// Once the text is a digest, steps hash a pre-padded buffer; every index width must give
// the same digest as hashing the concatenated text directly.
TEST(HashChain, PaddedStepMatchesDirectHash) {
  const std::uint64_t indexes[] = {
      0, 9, 10, 99999, 100000, 500000, 4294967296ULL, std::numeric_limits<std::uint64_t>::max()};
  HashChain chain("x");
  chain.step();
  for (std::uint64_t index : indexes) {
    std::string before(chain.text());
    chain.step(index);
    EXPECT_EQ(chain.text(), sha256_hex(before + std::to_string(index))) << index;
  }
}

TEST(HashChain, PlainStepsHashTheTextAlone) {
  HashChain chain("benchmark");
  std::string expected = "benchmark";
  for (int i = 0; i < 3; ++i) {
    chain.step();
    expected = sha256_hex(expected);
    EXPECT_EQ(chain.text(), expected);
  }
  // Plain and indexed steps share the buffer: an indexed step after a plain one, and back.
  chain.step(123456);
  expected = sha256_hex(expected + "123456");
  EXPECT_EQ(chain.text(), expected);
  chain.step();
  EXPECT_EQ(chain.text(), sha256_hex(expected));
}

}  // namespace
}  // namespace zelvo::executor
