// Runs the default compute task (500000 chain steps) and the 3 s benchmark the way a task
// runs them, and prints name/value lines for bench/compare.sh.
#include <chrono>
#include <cstdio>
#include <string>

#include "executor/executor.h"

int main() {
  using namespace zelvo;
  const auto start = std::chrono::steady_clock::now();
  executor::TaskResult chain = executor::do_compute("");
  const double chain_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Json chain_result = parse_json(chain.result.get<std::string>());

  executor::TaskResult bench = executor::do_benchmark();
  const Json bench_result = parse_json(bench.result.get<std::string>());

  std::printf("chain_seconds %.6f\n", chain_seconds);
  std::printf("chain_final_hash %s\n", chain_result["final_hash"].get<std::string>().c_str());
  std::printf("benchmark_hashes_per_sec %.1f\n", bench_result["hashes_per_sec"].get<double>());
  std::printf("benchmark_total_hashes %lld\n",
              static_cast<long long>(bench_result["total_hashes"].get<std::int64_t>()));
  std::printf("benchmark_duration_seconds %.2f\n", bench.duration_seconds);
  return 0;
}
