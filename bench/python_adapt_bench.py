"""The payoff of adapt: a compiled model with 10 sources, one of which
changes 100 times more often than the others (rates set by feeding
timestamped messages through the writers). Measured side by side in one
run: the cost of ReactiveCircuit.update after a change of the fast source,
before and after adapt; and, for honesty, the same after a change of a slow
source.

Not a test: numbers depend on the machine and its load.

Run with PYTHONPATH pointing at the built module, e.g.
    PYTHONPATH=build/python python3 bench/python_adapt_bench.py
"""

import statistics
import time

import tavix

SOURCES = 10
MODEL = "\n".join(
    [f's{i} <- source("/s{i}", Probability).' for i in range(SOURCES)]
    + [f"alert if s{i} and s{i + 1}." for i in range(0, SOURCES, 2)]
    + ['alert -> target("/alert").'])
ROUNDS = 2000
DEADLINE = 30.0


def feed(model):
    """Over two seconds of message time: 200 changes of s0, 2 of every other
    source, each a change (alternating values), stamped explicitly."""
    writers = [model.make_writer(f"/s{i}") for i in range(SOURCES)]
    start = 1000.0
    last = {}
    for i, writer in enumerate(writers):
        count = 200 if i == 0 else 2
        for k in range(1, count + 1):
            value = 0.8 if k % 2 else 0.2
            writer.write([value], start + k * (2.0 / count))
            last[f"s{i}"] = value
    names = model.get_names()
    give_up = time.monotonic() + DEADLINE
    while True:
        values = model.get_values()
        if all(abs(values[names.index(n)][0] - v) < 1e-12 for n, v in last.items()):
            return writers, names
        if time.monotonic() > give_up:
            raise SystemExit("listeners did not deliver every message")
        time.sleep(0.01)


def update_cost(circuit, leaf, complement, stamp, step):
    """Median seconds of update() after one change of the leaf and its
    complement, made outside the timing `step` seconds of message time apart
    (so that the leaves keep their rates)."""
    samples = []
    for k in range(ROUNDS):
        p = 0.3 if k % 2 else 0.7
        stamp[0] += step
        circuit.update_leaf(leaf, [p], stamp[0])
        circuit.update_leaf(complement, [1.0 - p], stamp[0])
        start = time.perf_counter()
        circuit.update()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def measure(semiring):
    model = tavix.Tavix.compile(MODEL, semiring=semiring)
    circuit = model.get_reactive_circuit()
    _, names = feed(model)
    rates = dict(zip(names, model.get_frequencies()))
    print(f"{semiring}: {SOURCES} probability sources, {len(names)} leaves")
    print("  rates after feeding: s0 %.1f/s, s1 %.2f/s, s9 %.2f/s" % (rates["s0"], rates["s1"], rates["s9"]))
    fast = (names.index("s0"), names.index("-s0"))
    slow = (names.index("s5"), names.index("-s5"))
    circuit.full_update()
    stamp, slow_stamp = [2000.0], [5000.0]
    before_fast = update_cost(circuit, *fast, stamp, 0.01)
    before_slow = update_cost(circuit, *slow, slow_stamp, 1.0)
    value = circuit.full_update()["/alert"][0]

    # The fast leaves (about 100/s) above the bound 10, every other leaf below it.
    print("  adapt(10.0, 1) prints the levels: ", end="", flush=True)
    start = time.perf_counter()
    circuit.adapt(10.0, 1)
    adapt_seconds = time.perf_counter() - start
    circuit.update()
    assert abs(circuit.full_update()["/alert"][0] - value) < 1e-9

    after_fast = update_cost(circuit, *fast, stamp, 0.01)
    after_slow = update_cost(circuit, *slow, slow_stamp, 1.0)
    print(f"  adapt itself: {adapt_seconds * 1e3:.1f} ms")
    print("  update after a change of the fast source: before %.1f us, after %.1f us, %.2f times cheaper"
          % (before_fast * 1e6, after_fast * 1e6, before_fast / after_fast))
    print("  update after a change of a slow source:   before %.1f us, after %.1f us, ratio %.2f"
          % (before_slow * 1e6, after_slow * 1e6, before_slow / after_slow))


def main():
    # LogProb pays an exp per row of the root whatever the row holds; Fuzzy
    # shows the same moves without it.
    for semiring in ["LogProb", "Fuzzy"]:
        measure(semiring)


if __name__ == "__main__":
    main()
