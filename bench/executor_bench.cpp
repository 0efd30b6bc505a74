#include <chrono>
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "executor/executor.h"
#include "executor/hash_chain.h"

namespace {

using zelvo::executor::HashChain;

void BM_ChainStepIndexed(benchmark::State& state) {
  HashChain chain("benchmark_data");
  std::uint64_t i = 0;
  for (auto _ : state) {
    chain.step(i++ % 500000);
    benchmark::DoNotOptimize(chain.text().data());
  }
}
BENCHMARK(BM_ChainStepIndexed);

void BM_ChainStepPlain(benchmark::State& state) {
  HashChain chain("benchmark");
  for (auto _ : state) {
    chain.step();
    benchmark::DoNotOptimize(chain.text().data());
  }
}
BENCHMARK(BM_ChainStepPlain);

// What the benchmark workload does per step: a clock reading, then a plain step.
void BM_ChainStepPlainClocked(benchmark::State& state) {
  HashChain chain("benchmark");
  const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    if (std::chrono::steady_clock::now() >= end) break;
    chain.step();
    benchmark::DoNotOptimize(chain.text().data());
  }
}
BENCHMARK(BM_ChainStepPlainClocked);

// The alternatives for the digest, on the same 64-byte input, hex written the plain way.
void to_hex(const unsigned char* md, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 15];
  }
}

void BM_DigestEvpReusedContext(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  char text[64];
  std::memset(text, 'a', sizeof text);
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned len = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, text, sizeof text);
    EVP_DigestFinal_ex(ctx, digest, &len);
    to_hex(digest, text);
    benchmark::DoNotOptimize(text);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_DigestEvpReusedContext);

void BM_DigestOneShotSHA256(benchmark::State& state) {
  char text[64];
  std::memset(text, 'a', sizeof text);
  unsigned char digest[32];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(text), sizeof text, digest);
    to_hex(digest, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DigestOneShotSHA256);

void BM_PiSeries(benchmark::State& state) {
  const zelvo::Json prompt = R"({"workload": "pi"})";
  for (auto _ : state) benchmark::DoNotOptimize(zelvo::executor::do_compute(prompt));
}
BENCHMARK(BM_PiSeries)->Unit(benchmark::kMicrosecond);

}  // namespace
