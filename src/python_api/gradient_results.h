// Python forms of unpacked gradients: a dict of leaf name to float, and the
// result of ReactiveCircuit.gradient_update.
#pragma once

#include "circuit/target_gradients.h"
#include "python_api/py_error.h"
#include "python_api/py_ref.h"

namespace tavix::py {

// A new dict of str to float holding the entries in order.
Outcome<PyRef> named_values_dict(const NamedValues& values);

// A new dict: target token -> {"probability": float, "gradients": {leaf name:
// float}}, the two inner keys inserted in that order.
Outcome<PyRef> target_gradients_dict(const TargetGradients& targets);

}  // namespace tavix::py
