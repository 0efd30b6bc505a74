#include <string>

#include <gtest/gtest.h>

#include "executor/executor.h"

namespace zelvo::executor {
namespace {

const std::string DEFAULT_HASH_RESULT =
    R"({"hash": "8df6ce73895d28eae8eac4948c67907a61013d5636baba65a8012844c1efec0a", )"
    R"("final_hash": "60ebe7d672b66abdbb87caa358428b1089cb68c7ac0ccf6c8eb0402d6236e8e9", "iterations": 500000})";
const std::string ABC_HASH = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct ComputeCase {
  const char* name;
  Json prompt;
  std::string expected;
};

TEST(DoCompute, ResultTexts) {
  const ComputeCase cases[] = {
      // Empty or unparsable prompts run every default: "hash" on benchmark_data, capped.
      {"empty text", "", DEFAULT_HASH_RESULT},
      {"not json", "run it please", DEFAULT_HASH_RESULT},
      {"null", nullptr, DEFAULT_HASH_RESULT},
      {"empty array", Json::array(), DEFAULT_HASH_RESULT},
      {"chain", R"({"data": "abc", "iterations": 2})",
       R"({"hash": ")" + ABC_HASH +
           R"(", "final_hash": "4813d7fdcf2a33620ddbbecd06c5d90e655bf98c30d60092fb39eb9412d43377", "iterations": 2})"},
      {"object prompt", Json{{"data", "abc"}, {"iterations", 2}},
       R"({"hash": ")" + ABC_HASH +
           R"(", "final_hash": "4813d7fdcf2a33620ddbbecd06c5d90e655bf98c30d60092fb39eb9412d43377", "iterations": 2})"},
      {"zero steps", R"({"data": "abc", "iterations": 0})",
       R"({"hash": ")" + ABC_HASH + R"(", "final_hash": "abc", "iterations": 0})"},
      {"negative steps", R"({"data": "abc", "iterations": -5})",
       R"({"hash": ")" + ABC_HASH + R"(", "final_hash": "abc", "iterations": -5})"},
      {"hash cap", R"({"data": "abc", "iterations": 600000})",
       R"({"hash": ")" + ABC_HASH +
           R"(", "final_hash": "899ab6d1c774dfdc33c753ef86ac931e7ffb9987b636cd5eabb9d8243dee50fa", "iterations": 500000})"},
      {"non-ascii data stays as is", R"({"data": "数据", "iterations": 0})",
       R"({"hash": "5440f7424f2865bf2bee49b320121bd059e9838e8fb920835c1f8d20f61cf78e", "final_hash": "数据", "iterations": 0})"},
      {"pi one term", R"({"workload": "pi", "iterations": 1})", R"({"pi_approx": 4.0, "iterations": 1})"},
      {"pi seven terms", R"({"workload": "pi", "iterations": 7})",
       R"({"pi_approx": 3.2837384837384844, "iterations": 7})"},
      {"pi default", R"({"workload": "pi"})", R"({"pi_approx": 3.1415826535897198, "iterations": 100000})"},
      {"pi cap", R"({"workload": "pi", "iterations": 100001})",
       R"({"pi_approx": 3.1415826535897198, "iterations": 100000})"},
      {"pi fraction above cap", R"({"workload": "pi", "iterations": 1e6})",
       R"({"pi_approx": 3.1415826535897198, "iterations": 100000})"},
      {"pi huge integer", R"({"workload": "pi", "iterations": 18446744073709551615})",
       R"({"pi_approx": 3.1415826535897198, "iterations": 100000})"},
      {"pi negative", R"({"workload": "pi", "iterations": -3})", R"({"pi_approx": 0, "iterations": -3})"},
      {"pi zero", R"({"workload": "pi", "iterations": 0})", R"({"pi_approx": 0, "iterations": 0})"},
      {"pi ignores data", R"({"workload": "pi", "iterations": 1, "data": 5})",
       R"({"pi_approx": 4.0, "iterations": 1})"},
      {"unknown workload", R"({"workload": "sort"})", R"({"message": "未知工作负载: sort"})"},
      {"unknown workload reads nothing else", R"({"workload": "排序", "iterations": "x", "data": 5})",
       R"({"message": "未知工作负载: 排序"})"},
      {"workload is a number", R"({"workload": 5})", R"({"message": "未知工作负载: 5"})"},
      {"workload case matters", R"({"workload": "PI"})", R"({"message": "未知工作负载: PI"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskResult r = do_compute(c.prompt);
    EXPECT_EQ(r.result, c.expected);
    EXPECT_GE(r.duration_seconds, 0.0);
    EXPECT_GE(r.actual_cost, 0.0);
  }
}

TEST(DoCompute, UnusableParametersFailWithOurError) {
  const std::pair<const char*, Json> cases[] = {
      {"array text", "[1, 2]"},
      {"number text", "42"},
      {"quoted text", R"("hash")"},
      {"truth value text", "true"},
      {"null text", "null"},
      {"number prompt", 5},
      {"array prompt", Json::array({1})},
      {"true prompt", true},
      {"fraction below the cap", R"({"iterations": 1.5})"},
      {"fraction equal to the cap", R"({"iterations": 500000.0})"},
      {"pi fraction equal to its cap", R"({"workload": "pi", "iterations": 100000.0})"},
      {"iterations text", R"({"iterations": "10"})"},
      {"iterations null", R"({"iterations": null})"},
      {"iterations boolean", R"({"iterations": true})"},
      {"iterations array", R"({"workload": "pi", "iterations": [1]})"},
      {"data number", R"({"data": 5})"},
      {"data null", R"({"data": null, "iterations": 1})"},
  };
  for (const auto& [name, prompt] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(do_compute(prompt), ComputeError);
  }
}

TEST(TimedResult, CostAndDurationAreRounded) {
  TaskResult r = timed_result("done", 0.3, LOCAL_RATE);
  EXPECT_EQ(r.duration_seconds, 0.3);
  EXPECT_EQ(r.actual_cost, 0.00003);
  EXPECT_EQ(dump_line(r.to_json(), false),
            R"({"actual_cost": 3e-05, "result": "done", "duration_seconds": 0.3})");
}

TEST(BurnCpu, StopsAfter500001Steps) {
  // Far longer than the steps take: the step cap ends the burn.
  EXPECT_EQ(burn_cpu(600.0), 500001u);
  EXPECT_GE(burn_cpu(0.0), 1u);
}

TEST(DoGeneric, NamesTaskAndType) {
  const std::pair<Json, std::string> cases[] = {
      {Json{{"id", 7}, {"type", "render"}, {"prompt", ""}}, "[完成] 任务#7 类型: render"},
      {Json{{"id", "t-1"}, {"type", nullptr}}, "[完成] 任务#t-1 类型: None"},
      {Json{{"id", 2.5}, {"type", 3}, {"prompt", Json::array({1, 2})}}, "[完成] 任务#2.5 类型: 3"},
  };
  for (const auto& [task, expected] : cases) {
    TaskResult r = do_generic(api::Task::read(task));
    EXPECT_EQ(r.result, expected);
    EXPECT_LE(r.duration_seconds, 2.5);
  }
}

}  // namespace
}  // namespace zelvo::executor
