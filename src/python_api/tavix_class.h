// The Python class Tavix: a compiled model behind its state lock. Every
// method but compile works on the state; where it also needs the circuit it
// takes the state lock first.
#pragma once

#include <memory>

#include "circuit/semiring.h"
#include "language/runtime.h"
#include "python_api/class_object.h"
#include "python_api/py_error.h"
#include "python_api/type_builder.h"
#include "support/poison_lock.h"

namespace tavix::py {

// The semiring that compiled the runtime and the runtime itself. Freeing it
// stops and joins the runtime's timed writers and releases its channels.
struct TavixState {
  Semiring semiring;
  TavixRuntime runtime;
};

using SharedTavixState = std::shared_ptr<PoisonLock<TavixState>>;

// The payload of a Tavix object: one reference to its state. A method that
// releases the interpreter lock holds a second one for its duration.
struct TavixPayload {
  SharedTavixState state;
};

ClassSpec& tavix_class();

template <>
ClassSpec& class_of<TavixPayload>();

// A new Tavix object holding `state`; on failure the state is released.
Outcome<PyRef> new_tavix_object(SharedTavixState state);

}  // namespace tavix::py
