"""Learning the P(...) values of a model's rules from observed outcomes.

The lawn is wet when rain wets it or the sprinkler does; each cause works
only with some probability, and those two probabilities are what we want to
learn. Observations are drawn from a hidden "true" model (rain wets a lawn
90% of the time, the sprinkler 30%): on each day, how likely rain was,
whether the sprinklers ran, and the share of 20 lawns found wet. Each day is
streamed into the model
through its writers, the model's prediction and its gradients are read with
gradient_update, and fit_parameters takes one gradient step on the squared
error. The printed loss falls and the learned values approach the true ones.

The module is built for one interpreter, the one `make` picked, so run the
example with that one: `make demo` prints the exact command at its end, which is
    PYTHONPATH=build/python "$(scripts/find-python)" examples/training_demo.py
unless PYTHON was set for the build.
"""

import random
import time

import tavix

MODEL = """
rain <- source("/weather/rain", Probability).
sprinkler <- source("/garden/sprinkler", Boolean).
wet <- P(0.2) if rain.
wet <- P(0.8) if sprinkler.
wet -> target("/garden/wet").
"""

TRUE_P = {"wet_cause_0": 0.9, "wet_cause_1": 0.3}  # rain, sprinkler
LAWNS = 20
EPOCHS = 10
PER_EPOCH = 30


def wait_until(predicate, deadline=10.0):
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("the model did not take the observation in time")
        time.sleep(0.0002)


def main():
    model = tavix.Tavix.compile(MODEL, semiring="ProbGradient")
    circuit = model.get_reactive_circuit()
    names = model.get_names()
    rain_leaf, sprinkler_leaf = names.index("rain"), names.index("sprinkler")
    rain, sprinkler = model.make_writer("/weather/rain"), model.make_writer("/garden/sprinkler")
    groups = model.get_parameter_groups()  # {"wet#0": ["wet_cause_0"], "wet#1": ["wet_cause_1"]}
    print("parameter groups:", dict(sorted(groups.items())))
    start = {name: model.get_values()[names.index(name)][0] for name in TRUE_P}
    print(f"start:    P(rain wets) {start['wet_cause_0']:.3f}  P(sprinkler wets) {start['wet_cause_1']:.3f}")

    rng = random.Random(7)
    prediction = circuit.full_gradient_update()["/garden/wet"]
    timestamp = 0.0
    for epoch in range(EPOCHS):
        lr = 0.12 / (1 + epoch / 5)
        total = 0.0
        for _ in range(PER_EPOCH):
            timestamp += 1.0
            # One day: how likely rain was, whether the sprinklers ran, and
            # the share of lawns found wet.
            r, s = rng.random(), rng.random() < 0.5
            p_true = 1 - (1 - r * TRUE_P["wet_cause_0"]) * (1 - s * TRUE_P["wet_cause_1"])
            wet = sum(rng.random() < p_true for _ in range(LAWNS)) / LAWNS

            rain.write([r], timestamp)
            sprinkler.write(s, timestamp)
            wait_until(lambda: abs(model.get_values()[rain_leaf][0] - r) <= 0.001
                       and model.get_values()[sprinkler_leaf][0] == float(s))
            # Only recomputed targets come back: nothing new means the
            # prediction is the last one.
            prediction = circuit.gradient_update().get("/garden/wet", prediction)

            p, gradients = prediction["probability"], prediction["gradients"]
            total += (p - wet) ** 2
            # A parameter c enters the circuit as the leaf c and its
            # complement -c = 1 - c, so its derivative is the difference.
            steps = {c: gradients[c] - gradients["-" + c] for c in TRUE_P}
            # d(p - wet)^2 / dc = 2 (p - wet) dp/dc: the loss factor is 2 (p - wet).
            model.fit_parameters(steps, lr, 2.0 * (p - wet), None, timestamp)

        learned = {name: model.get_values()[names.index(name)][0] for name in TRUE_P}
        print(f"epoch {epoch + 1:2d}: P(rain wets) {learned['wet_cause_0']:.3f}  "
              f"P(sprinkler wets) {learned['wet_cause_1']:.3f}  mean squared error {total / PER_EPOCH:.4f}")

    print(f"true:     P(rain wets) {TRUE_P['wet_cause_0']:.3f}  P(sprinkler wets) {TRUE_P['wet_cause_1']:.3f}")


if __name__ == "__main__":
    main()
