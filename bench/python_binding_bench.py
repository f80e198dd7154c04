"""Per-call cost of ReactiveCircuit.update_leaf followed by update from
Python, beside the same two operations run directly on the engine
(binding_baseline_bench); the ratio is the cost of the binding.

Run with PYTHONPATH pointing at the built module, e.g.
    PYTHONPATH=build/python python3 bench/python_binding_bench.py
"""

import json
import pathlib
import subprocess
import time

import tavix

ITERATIONS = 100_000
REPEATS = 5


def python_ns_per_iteration():
    circuit = tavix.ReactiveCircuit.from_sum_product(1, [[0, 1], [2]], "t")
    for index in range(3):
        circuit.update_leaf(index, [0.5], 0.0)
    circuit.update()
    update_leaf, update = circuit.update_leaf, circuit.update
    values = ([0.3], [0.6])
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for i in range(ITERATIONS):
            update_leaf(0, values[i & 1], float(i))
            update()
        best = min(best, time.perf_counter() - start)
    return best / ITERATIONS * 1e9


def engine_ns_per_iteration():
    build = pathlib.Path(tavix.__file__).resolve().parent.parent
    exe = build / "bench" / "binding_baseline_bench"
    if not exe.exists():
        return None
    out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            return entry["real_time"] * scale[entry["time_unit"]]
    return None


def main():
    engine = engine_ns_per_iteration()
    python = python_ns_per_iteration()
    print(f"update_leaf + update from Python: {python:9.1f} ns per pair")
    if engine is None:
        print("engine baseline: binding_baseline_bench not built beside the module")
        return
    print(f"update_leaf + update in C++:      {engine:9.1f} ns per pair")
    print(f"binding overhead ratio (Python / C++): {python / engine:.2f}")


if __name__ == "__main__":
    main()
