// Front-end throughput: cutting and parsing a generated model that holds
// every statement kind, at 10,000 and 100,000 statements, measured side by
// side in one run. The time ratio should stay near 10 (linear).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "language/matching.h"

namespace {

// Eight statement kinds in turn, with a comment line now and then.
std::string generate_model(size_t statements) {
  std::string model;
  for (size_t i = 0; i < statements; ++i) {
    // Fixed-width numbers: every size has statements of the same length, so
    // the ratio speaks of the work per statement, not of longer names.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06zu", i);
    std::string n = digits;
    switch (i % 8) {
      case 0: model += "temp" + n + " <- source(\"/sensors/temp" + n + "\", Number).\n"; break;
      case 1: model += "d" + n + "(room" + n + ") <- source(\"/d/" + n + "\", Density).\n"; break;
      case 2: model += "p" + n + " <- source(\"/p" + n + "\",\n   Probability). # split line\n"; break;
      case 3: model += "{red, green, blue" + n + "} <- source(\"/light" + n + "\", Categorical).\n"; break;
      case 4: model += "hot" + n + " <- P(0.8) if temp" + n + " > 25.5 and not humid" + n + ".\n"; break;
      case 5: model += "warm(R) if temp(R) < -18 and occupied(R), lit" + n + ".\n"; break;
      case 6: model += "fire" + n + ".\r\n# a comment line\n"; break;
      case 7: model += "alarm" + n + " -> target(\"/alarm/" + n + "\").\n"; break;
    }
  }
  return model;
}

// Parses every statement in the compile's order; returns a count so the work
// cannot be optimised away.
size_t parse_model(const std::string& model) {
  size_t records = 0;
  for (const std::string& statement : tavix::model_statements(model)) {
    if (tavix::categorical_source_parse(statement) || tavix::source_parse(statement) ||
        tavix::target_parse(statement) || tavix::rule_parse(statement)) {
      ++records;
    }
  }
  return records;
}

double seconds(const std::string& model, size_t& records) {
  auto start = std::chrono::steady_clock::now();
  records = parse_model(model);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

}  // namespace

int main() {
  const std::string small = generate_model(10'000);
  const std::string large = generate_model(100'000);
  size_t small_records = 0;
  size_t large_records = 0;
  seconds(small, small_records);  // compiles the matchers
  // Interleaved, best of each: the machine is shared and noisy.
  double small_s = 1e300;
  double large_s = 1e300;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) small_s = std::min(small_s, seconds(small, small_records));
    large_s = std::min(large_s, seconds(large, large_records));
  }
  std::printf("10,000 statements:  %.4f s, %.0f statements/s (%zu records)\n", small_s,
              10'000 / small_s, small_records);
  std::printf("100,000 statements: %.4f s, %.0f statements/s (%zu records)\n", large_s,
              100'000 / large_s, large_records);
  std::printf("time ratio 100,000 / 10,000: %.2f (target at most 12)\n", large_s / small_s);
  return 0;
}
