// JsonNode against nlohmann-json alone on a 4 MB ad-server answer: reading the text into a tree,
// and writing the tree back in the indented and the compact form. Each pair runs in the same
// process, one after the other; the ratios (JsonNode time / nlohmann time, lower is better) are
// printed at the end.
//
//   cmake --build build --target tessera-bench-json && build/bin/tessera-bench-json
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "platform/json.h"

namespace {

// An answer shaped like the server's: a few session members, then long lists of offers and ads
// whose objects mix texts (some with escapes), integers, fractions, booleans and nesting.
const std::string& answer() {
  static const std::string text = [] {
    nlohmann::ordered_json root;
    root["Stamp"] = 1735300000123;
    root["TestMode"] = false;
    root["Refresh"] = 300;
    nlohmann::ordered_json offers = nlohmann::ordered_json::array();
    nlohmann::ordered_json ads = nlohmann::ordered_json::array();
    for (int i = 0; offers.dump().size() + ads.dump().size() < 4'000'000; ++i) {
      offers.push_back({{"OfferID", i},
                        {"OfferType", i % 5},
                        {"OfferData", "bonus pack " + std::to_string(i) + " \"gold\"\n+10%"},
                        {"Start", 1735300000 + i},
                        {"Duration", 3600.5},
                        {"Active", i % 2 == 0},
                        {"Rewards", {{{"name", "coins"}, {"count", 100 + i}}, {{"name", "gems"}, {"count", i % 7}}}}});
      if (i % 3 == 0)
        ads.push_back({{"AppID", "app-" + std::to_string(i)},
                       {"h", "5d41402abc4b2a76b9719d911017c592"},
                       {"Title", "Spiel \xC3\xBC" "ber alles"},
                       {"Image", "http://127.0.0.1/img/" + std::to_string(i) + ".png"},
                       {"Price", nullptr}});
    }
    root["Offers"] = std::move(offers);
    root["appsWall"] = std::move(ads);
    return root.dump();
  }();
  return text;
}

void ParseJsonNode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::JsonNode::parse(answer()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer().size()));
}
void ParseNlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(answer()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer().size()));
}
void ParseNlohmannOrdered(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(answer()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer().size()));
}

void IndentedJsonNode(benchmark::State& state) {
  const auto tree = platform::JsonNode::parse(answer());
  for (auto _ : state) benchmark::DoNotOptimize(tree.toIndented());
}
void IndentedNlohmann(benchmark::State& state) {
  const auto tree = nlohmann::json::parse(answer());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump(2));
}
void CompactJsonNode(benchmark::State& state) {
  const auto tree = platform::JsonNode::parse(answer());
  for (auto _ : state) benchmark::DoNotOptimize(tree.toCompact());
}
void CompactNlohmann(benchmark::State& state) {
  const auto tree = nlohmann::json::parse(answer());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}

BENCHMARK(ParseJsonNode)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseNlohmannOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(IndentedJsonNode)->Unit(benchmark::kMillisecond);
BENCHMARK(IndentedNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(CompactJsonNode)->Unit(benchmark::kMillisecond);
BENCHMARK(CompactNlohmann)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each run's CPU time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        seconds_[run.run_name.function_name] = run.GetAdjustedCPUTime();
  }
  void printRatios() const {
    std::printf("\nJsonNode / nlohmann (CPU time; goal: at most 1.10)\n");
    const std::pair<const char*, const char*> pairs[] = {{"ParseJsonNode", "ParseNlohmann"},
                                                         {"ParseJsonNode", "ParseNlohmannOrdered"},
                                                         {"IndentedJsonNode", "IndentedNlohmann"},
                                                         {"CompactJsonNode", "CompactNlohmann"}};
    for (const auto& [ours, theirs] : pairs) {
      const auto a = seconds_.find(ours), b = seconds_.find(theirs);
      if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) continue;
      std::printf("  %-17s / %-21s %.2f\n", ours, theirs, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("answer: %zu bytes\n", answer().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
