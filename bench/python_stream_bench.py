"""Streaming from Python: the latency from a writer's write to the update that
reflects it (through the channel and its listener thread), beside a direct
ReactiveCircuit.update_leaf + update in the same run; and how many messages
per second Python can write, and the listener can apply.

Not a test: numbers depend on the machine and its load.

Run with PYTHONPATH pointing at the built module, e.g.
    PYTHONPATH=build/python python3 bench/python_stream_bench.py
"""

import statistics
import time

import tavix

MODEL = """
rain <- source("/rain", Probability).
temp <- source("/temp", Number).
co <- source("/co", Density).
alert <- P(0.8) if rain.
alert if temp > 30 and temp < 50 and temp > 40.
alert if co > 20 and co < 90.
alert -> target("/alert")."""

LATENCY_ROUNDS = 3000
MESSAGES = 100_000
DEADLINE = 30.0


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def spin_until_target(update, expected):
    """Calls update until it returns the target at `expected`."""
    give_up = time.monotonic() + DEADLINE
    while True:
        value = update().get("/alert")
        if value is not None and abs(value[0] - expected) < 1e-9:
            return
        if time.monotonic() > give_up:
            raise SystemExit("the listener never delivered a message")


def latency_through_writer():
    model = tavix.Tavix.compile(MODEL)
    writer = model.make_writer("/rain")
    update = model.get_reactive_circuit().update
    samples = []
    for i in range(LATENCY_ROUNDS):
        p = 0.25 if i % 2 else 0.5  # alternate, so every write is a change
        start = time.perf_counter()
        writer.write([p], None)
        spin_until_target(update, 0.8 * p)
        samples.append(time.perf_counter() - start)
    return samples


def latency_direct():
    model = tavix.Tavix.compile(MODEL)
    circuit = model.get_reactive_circuit()
    update = circuit.update
    samples = []
    for i in range(LATENCY_ROUNDS):
        p = 0.25 if i % 2 else 0.5
        start = time.perf_counter()
        circuit.update_leaf(0, [p], float(i))
        spin_until_target(update, 0.8 * p)
        samples.append(time.perf_counter() - start)
    return samples


def write_rate(make_writer, write, leaf, final_check):
    """Messages per second enqueued by Python, and applied by the listener."""
    model = tavix.Tavix.compile(MODEL)
    writer = make_writer(model)
    start = time.perf_counter()
    for i in range(MESSAGES):
        write(writer, i)
    enqueued = time.perf_counter() - start
    write(writer, -1)  # a last, distinct message
    give_up = time.monotonic() + DEADLINE
    index = model.get_names().index(leaf)
    while not final_check(model.get_values()[index]):
        if time.monotonic() > give_up:
            raise SystemExit("the listener never caught up")
        time.sleep(0.0005)
    drained = time.perf_counter() - start
    return MESSAGES / enqueued, (MESSAGES + 1) / drained


def main():
    via_writer = latency_through_writer()
    direct = latency_direct()
    w_med, w_p99 = statistics.median(via_writer), percentile(via_writer, 0.99)
    d_med, d_p99 = statistics.median(direct), percentile(direct, 0.99)
    print(f"write -> update latency over {LATENCY_ROUNDS} rounds")
    print(f"  through writer + listener  median {w_med * 1e6:8.1f} us   p99 {w_p99 * 1e6:8.1f} us")
    print(f"  direct update_leaf         median {d_med * 1e6:8.1f} us   p99 {d_p99 * 1e6:8.1f} us")
    print(f"  ratio writer/direct        median {w_med / d_med:8.2f}x     p99 {w_p99 / d_p99:8.2f}x")
    print(f"  target: median through the writer <= 15 us on an idle machine "
          f"({'met' if w_med <= 15e-6 else 'not met'} here)")

    cases = [
        ("ProbabilityWriter (1 channel)",
         lambda m: m.make_writer("/rain"),
         lambda w, i: w.write([0.5 if i % 2 else 0.25] if i >= 0 else [0.125], None),
         "rain", lambda v: abs(v[0] - 0.125) < 1e-9),
        ("NumberWriter (3 comparisons)",
         lambda m: m.make_writer("/temp"),
         lambda w, i: w.write([45.0 if i % 2 else 35.0] if i >= 0 else [10.0], None),
         "temp_gt_30", lambda v: v[0] == 0.0),  # false only for the last message
        ("DensityWriter (2 comparisons)",
         lambda m: m.make_writer("/co"),
         lambda w, i: w.write("normal", [[50.0 if i % 2 else 55.0], [5.0]] if i >= 0 else [[0.0], [1.0]], None),
         "co_gt_20", lambda v: v[0] < 1e-6),  # near zero only for the last message
    ]
    print(f"\nmessages per second over {MESSAGES} writes (one timestamp from the clock each)")
    print("  target: written >= 500,000/s (a write within 2 us)")
    base = None
    for title, make_writer, write, leaf, final_check in cases:
        enqueue, applied = write_rate(make_writer, write, leaf, final_check)
        base = base or enqueue
        print(f"  {title:32s} written {enqueue:12,.0f}/s ({enqueue / base:4.2f}x)   "
              f"applied {applied:12,.0f}/s")


if __name__ == "__main__":
    main()
