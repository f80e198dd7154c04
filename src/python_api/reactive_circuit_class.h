// The Python class ReactiveCircuit: a circuit behind its lock, shared with
// whoever else holds it, and the semiring its values are read in.
#pragma once

#include <cstdint>

#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "python_api/class_object.h"
#include "python_api/py_error.h"
#include "python_api/type_builder.h"

namespace tavix::py {

struct CircuitPayload {
  uint32_t semiring;  // a Semiring tag
  SharedCircuit circuit;

  Semiring tag() const { return static_cast<Semiring>(semiring); }
};

ClassSpec& reactive_circuit_class();

template <>
ClassSpec& class_of<CircuitPayload>();

// A new ReactiveCircuit object holding `circuit` and reading it under
// `semiring`. On failure the handle is released and the error returned.
Outcome<PyRef> new_reactive_circuit_object(Semiring semiring, SharedCircuit circuit);

}  // namespace tavix::py
