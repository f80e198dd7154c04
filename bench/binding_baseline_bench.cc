// The engine side of python_binding_bench.py: one leaf update followed by an
// update on a small circuit, each under the circuit lock, as the Python
// methods run them but without the binding around them.
#include <benchmark/benchmark.h>

#include "circuit/leaf.h"
#include "circuit/reactive.h"

namespace {

tavix::SharedCircuit small_circuit() {
  tavix::ReactiveCircuit circuit = tavix::ReactiveCircuit::create(1);
  for (uint32_t i = 0; i < 3; ++i) {
    auto leaf = tavix::Leaf::from_probability(tavix::Semiring::LogProb, tavix::Vector{0.5}, 0.0,
                                              std::to_string(i), i);
    circuit.push_leaf(std::move(leaf.value()));
  }
  (void)circuit.add_sum_product({{0, 1}, {2}}, "t");
  (void)circuit.update(tavix::Semiring::LogProb);
  return tavix::make_shared_circuit(std::move(circuit));
}

void BM_UpdateLeafThenUpdate(benchmark::State& state) {
  tavix::SharedCircuit shared = small_circuit();
  double timestamp = 0.0;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;  // a real change every time
    const tavix::Vector value{flip ? 0.3 : 0.6};
    timestamp += 1.0;
    {
      auto circuit = shared->lock();
      tavix::Status status = circuit->update_leaf(tavix::Semiring::LogProb, 0, value, timestamp);
      benchmark::DoNotOptimize(status);
    }
    {
      auto circuit = shared->lock();
      auto values = circuit->update(tavix::Semiring::LogProb);
      benchmark::DoNotOptimize(values);
    }
  }
}
BENCHMARK(BM_UpdateLeafThenUpdate);

}  // namespace

BENCHMARK_MAIN();
