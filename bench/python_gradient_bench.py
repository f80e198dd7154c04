"""Cost of one fitting step from Python, measured side by side in one run:

- fitting step: a source change, gradient_update and fit_parameters on a
  compiled ProbGradient model of 8, 32 and 128 leaves, against a source
  change and a plain update of the same model compiled under LogProb. A
  ProbGradient vector holds leaves + 1 entries, so the ratio may grow with
  the leaf count; divided by leaves + 1 it should not grow.
- result dict: gradient_update against update() on the same ProbGradient
  circuit after the same source change: the cost of unpacking the vector
  into a dict by leaf name.

Run with PYTHONPATH pointing at the built module, e.g.
    PYTHONPATH=build/python python3 bench/python_gradient_bench.py
"""

import time

import tavix

REPEATS = 5
BUDGET = 0.2  # seconds per timing round


def model_text(rules):
    """`rules` probabilistic rules, each over a source of its own, all needed
    by the target: one stable model, 4 leaves per rule."""
    lines = []
    for i in range(rules):
        lines.append(f'a{i} <- source("/a{i}", Probability).')
        lines.append(f"h{i} <- P(0.5) if a{i}.")
    lines.append("t if " + " and ".join(f"h{i}" for i in range(rules)) + ".")
    lines.append('t -> target("/t").')
    return "\n".join(lines)


def per_call(step):
    """Best seconds per call over REPEATS rounds of at least BUDGET seconds."""
    best = float("inf")
    for _ in range(REPEATS):
        calls = 0
        start = time.perf_counter()
        while True:
            step(calls)
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= BUDGET:
                break
        best = min(best, elapsed / calls)
    return best


def source_change(circuit):
    values = ([0.3], [0.7])
    complements = ([0.7], [0.3])

    def change(i):
        circuit.update_leaf(0, values[i & 1], float(i))
        circuit.update_leaf(1, complements[i & 1], float(i))
    return change


def main():
    print("fitting step (source change + gradient_update + fit_parameters) "
          "against source change + update under LogProb")
    print(f"{'leaves':>6} {'step us':>9} {'update us':>10} {'ratio':>7} {'ratio/(leaves+1)':>17}")
    for rules in (2, 8, 32):
        text = model_text(rules)
        gradient_model = tavix.Tavix.compile(text, semiring="ProbGradient")
        log_model = tavix.Tavix.compile(text)
        leaves = len(gradient_model.get_names())
        gradient_circuit = gradient_model.get_reactive_circuit()
        log_circuit = log_model.get_reactive_circuit()
        gradient_change, log_change = source_change(gradient_circuit), source_change(log_circuit)
        last = {}

        def fitting_step(i):
            gradient_change(i)
            result = gradient_circuit.gradient_update()
            if result:
                last.update(result["/t"]["gradients"])
            gradient_model.fit_parameters(last, 0.01, 1.0 if i & 1 else -1.0, None, float(i))

        def plain_update(i):
            log_change(i)
            log_circuit.update()

        step = per_call(fitting_step)
        update = per_call(plain_update)
        ratio = step / update
        print(f"{leaves:>6} {step * 1e6:>9.2f} {update * 1e6:>10.2f} {ratio:>7.2f} {ratio / (leaves + 1):>17.4f}")

    print()
    print("result dict: source change + gradient_update against source change + update, same circuit")
    print(f"{'leaves':>6} {'gradient_update us':>19} {'update us':>10} {'ratio':>7}")
    for rules in (2, 8, 32):
        model = tavix.Tavix.compile(model_text(rules), semiring="ProbGradient")
        leaves = len(model.get_names())
        circuit = model.get_reactive_circuit()
        change = source_change(circuit)

        def with_dict(i):
            change(i)
            circuit.gradient_update()

        def with_list(i):
            change(i)
            circuit.update()

        unpacked, raw = per_call(with_dict), per_call(with_list)
        print(f"{leaves:>6} {unpacked * 1e6:>19.2f} {raw * 1e6:>10.2f} {unpacked / raw:>7.2f}")


if __name__ == "__main__":
    main()
