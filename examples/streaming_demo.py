"""A smart-home fire alert running as a stream.

Sensor threads feed a compiled Tavix model while the main loop watches the
alert's probability and prints it whenever it changes. A small scripted
scenario plays out over about three seconds: a quiet kitchen, someone cooking
(heat, a little smoke), a real fire (dense smoke, heat, rising CO), and the
fire put out. The demo ends by itself; Ctrl-C ends it at once.

The module is built for one interpreter, the one `make` picked, so run the
demo with that one: `make demo` prints the exact command at its end, which is
    PYTHONPATH=build/python "$(scripts/find-python)" examples/streaming_demo.py
unless PYTHON was set for the build.
"""

import os
import sys
import threading
import time

import tavix

MODEL = """
# Sensors
smoke <- source("/kitchen/smoke", Probability).
temp <- source("/kitchen/temp", Number).
co <- source("/kitchen/co", Density).
stove_on <- source("/kitchen/stove", Boolean).
{empty, occupied} <- source("/kitchen/presence", Categorical).

# Smoke with heat is likely a fire, unless the stove explains the heat.
fire <- P(0.9) if smoke and temp > 60 and not stove_on.
fire <- P(0.6) if smoke and temp > 90.
# Carbon monoxide above 50 ppm is a fire on its own, sometimes.
fire <- P(0.7) if co > 50.

# Raise the alarm to whoever is in the kitchen.
alert if fire and occupied.
alert -> target("/kitchen/alert").
"""

# (seconds from start, smoke probability, temperature in C, CO mean and std in ppm, stove on)
SCENARIO = [
    (0.0, 0.02, 22.0, (5.0, 2.0), False),   # quiet kitchen
    (0.6, 0.30, 70.0, (8.0, 3.0), True),    # someone is cooking
    (1.2, 0.95, 95.0, (40.0, 10.0), False), # the pan caught fire, cook stepped away
    (1.8, 0.99, 120.0, (80.0, 15.0), False),
    (2.4, 0.10, 35.0, (20.0, 5.0), False),  # put out
]
DURATION = 3.0


def sensor_thread(model, start, stop):
    """Replays the scenario through one writer per sensor, several times a second."""
    smoke = model.make_writer("/kitchen/smoke")
    temp = model.make_writer_for("temp")
    co = model.make_writer("/kitchen/co")
    stove = model.make_writer("/kitchen/stove")
    while not stop.is_set():
        now = time.monotonic() - start
        step = [s for s in SCENARIO if s[0] <= now][-1]
        _, p_smoke, celsius, (co_mean, co_std), stove_on = step
        stamp = time.time()
        smoke.write([p_smoke], stamp)
        temp.write([celsius], stamp)
        co.write("normal", [[co_mean], [co_std]], stamp)
        stove.write(stove_on, stamp)
        stop.wait(0.05)


def main():
    model = tavix.Tavix.compile(MODEL)
    print("leaves:", ", ".join(model.get_names()))
    print("parameter groups:", model.get_parameter_groups())

    # Presence comes from a camera pipeline that keeps republishing its last
    # estimate: a timed writer sends whatever the shared vector holds.
    presence = model.make_timed_writer("/kitchen/presence", 20.0)
    presence.set([0.1, 0.9])  # [empty, occupied]

    circuit = model.get_reactive_circuit()
    start = time.monotonic()
    stop = threading.Event()
    # A daemon, so that nothing can keep the process alive once the main
    # thread is done; it is still told to stop and waited for on every path.
    sensors = threading.Thread(target=sensor_thread, args=(model, start, stop), daemon=True)
    sensors.start()

    last = None
    changes = 0
    try:
        while time.monotonic() - start < DURATION:
            for token, value in circuit.update().items():
                p = value[0]
                if last is None or abs(p - last) >= 0.005:
                    print(f"{time.monotonic() - start:5.2f}s  {token}  P(alert) = {p:.3f}")
                    last = p
                    changes += 1
            time.sleep(0.02)
    finally:
        stop.set()
        sensors.join()  # it wakes from its pause at once
        model.stop_timed_writers()
    if last is None:
        raise SystemExit("the alert was never computed")
    print(f"{changes} alert changes seen; final P(alert) = {last:.3f}")
    picture = os.path.abspath("streaming_demo.svg")
    circuit.to_svg(picture, False)
    print(f"circuit picture: {picture}")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        sys.exit(130)
