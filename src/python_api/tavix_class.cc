/*
 * Binds the Tavix Python class. compile builds a runtime from a model string and stores it,
 * together with its semiring, in one state behind a poison lock, and every other method borrows
 * that state. Most methods take what they need under the state lock through call_locked, which
 * lets the interpreter lock go meanwhile. They build Python objects only afterwards and raise
 * refusals only once every lock is free. Reads of leaves take the circuit lock inside the state
 * lock, so the order is always state first, then circuit. The circuit, writers and timed-writer
 * vectors come back as objects of other classes.
 */
#include "python_api/tavix_class.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels/listeners.h"
#include "channels/manager.h"
#include "channels/timed_writer.h"
#include "language/gradients.h"
#include "language/tavix.h"
#include "language/writer_lookup.h"
#include "python_api/conversions.h"
#include "python_api/gradient_results.h"
#include "python_api/locked_call.h"
#include "python_api/method_frame.h"
#include "python_api/reactive_circuit_class.h"
#include "python_api/shared_vector_class.h"
#include "python_api/writer_classes.h"
#include "support/text_map.h"

namespace tavix::py {

template <>
ClassSpec& class_of<TavixPayload>() {
  return tavix_class();
}

namespace {

using Self = SharedBorrow<TavixPayload>;

// The bytes are decoded as UTF-8 with their length given, so NUL bytes inside the string are kept.
// A failure here, including bytes that fail to decode, ends in api_call_failed through checked and
// is not returned as an exception.
PyRef text(std::string_view value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

PyRef text_list(const std::vector<std::string>& values) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    // PyList_SET_ITEM steals the item's reference, so release() hands it over without a drop.
    // Every slot of the new list is filled before the list is returned, because a failing text()
    // never returns.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text(values[i]).release());
  }
  return list;
}

// A failed lookup becomes its exception. A found writer is moved into a new writer object.
Outcome<PyRef> writer_or_error(Result<Writer> lookup) {
  if (!lookup) return PyError::from_refusal(lookup.refusal());
  return writer_into_object(std::move(lookup).value());
}

// --- compile --------------------------------------------------------------------

Outcome<PyRef> compile(std::string model, Defaulted<size_t, size_t{1}> value_size, Defaulted<bool, false> verbose,
                       std::optional<std::string> semiring) {
  // A missing semiring means LogProb. Lower-casing makes the choice case-insensitive, and the
  // error reports the lowered name: semiring="Foo" raises the RuntimeError "Unknown semiring
  // 'foo'. Supported: ...".
  const std::string name = ascii_lower(semiring.value_or("logprob"));
  const std::optional<Semiring> chosen = semiring_from_name(name);
  if (!chosen) {
    return PyError::lazy(
        PyExc_RuntimeError,
        fmt::format("Unknown semiring '{}'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient", name));
  }
  // The size is checked before the interpreter lock is let go, so a refused size raises at once
  // and costs no compile.
  if (Status fits = ReactiveCircuit::check_value_size(value_size.value); !fits) {
    return PyError::from_refusal(fits.refusal());
  }
  // The runtime is held in an optional so that it can be built inside the released-lock scope and
  // still outlive it. Nothing in that scope touches a Python object.
  std::optional<TavixRuntime> runtime;
  {
    ReleaseGil released;
    runtime.emplace(compile_for_semiring(*chosen, model, value_size.value, verbose.value));
  }
  // The chosen semiring and the runtime move into one state, and every later method reaches it
  // through the poison lock.
  return new_tavix_object(std::make_shared<PoisonLock<TavixState>>(TavixState{*chosen, std::move(*runtime)}));
}

// --- inspection -----------------------------------------------------------------

// Waits for the state lock with the interpreter lock held: no holder of the
// state lock ever waits for the interpreter lock.
Outcome<PyRef> get_reactive_circuit(const Self& self) {
  Semiring semiring;
  SharedCircuit circuit;
  {
    // Only the semiring and a handle to the circuit are taken under the state lock. The new
    // ReactiveCircuit shares the runtime's circuit, so changes made through either are seen by
    // both, and it reads that circuit under the runtime's semiring.
    auto state = self.get().state->lock();
    semiring = state->semiring;
    circuit = state->runtime.channel_manager.shared_circuit;
  }
  return new_reactive_circuit_object(semiring, std::move(circuit));
}

Outcome<PyRef> get_names(const Self& self) {
  // The names are gathered under the state lock, and the str list is made after call_locked
  // returns.
  std::vector<std::string> names = call_locked(self.get().state, [](TavixState& state) {
    return manager_leaf_names(state.runtime.channel_manager.shared_circuit);
  });
  return text_list(names);
}

Outcome<PyRef> get_frequencies(const Self& self) {
  std::vector<double> rates = call_locked(self.get().state, [](TavixState& state) {
    // The circuit lock is taken while the state lock is held, which is the same state-then-circuit
    // order that get_values uses.
    auto circuit = state.runtime.channel_manager.shared_circuit->lock();
    std::vector<double> out;
    out.reserve(circuit->leafs().size());
    for (const Leaf& leaf : circuit->leafs()) out.push_back(leaf.rate);
    return out;
  });
  // The result holds one float per leaf, in the circuit's leaf order, each being the leaf's rate
  // as read under both locks.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(rates.size())));
  for (size_t i = 0; i < rates.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(rates[i])).release());
  }
  return list;
}

Outcome<PyRef> get_values(const Self& self) {
  std::vector<Vector> values = call_locked(self.get().state, [](TavixState& state) {
    auto circuit = state.runtime.channel_manager.shared_circuit->lock();
    std::vector<Vector> out;
    out.reserve(circuit->leafs().size());
    // Each leaf value is copied out through to_output for the state's semiring, so the lists hold
    // the output form of the values rather than the stored one.
    for (const Leaf& leaf : circuit->leafs()) out.push_back(to_output(state.semiring, leaf.value));
    return out;
  });
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), float_list(values[i]).release());
  }
  return list;
}

Outcome<PyRef> get_parameter_groups(const Self& self) {
  TextMap<std::vector<std::string>> groups =
      call_locked(self.get().state, [](TavixState& state) { return state.runtime.parameter_groups; });
  PyRef dict = checked(PyDict_New());
  for (const auto& [key, atoms] : groups) {
    PyRef name = text(key);
    PyRef list = text_list(atoms);
    // PyDict_SetItem takes its own references, so name and list are dropped at the end of each
    // turn. On failure the fetched exception is returned and the partly filled dict is dropped.
    if (PyDict_SetItem(dict.get(), name.get(), list.get()) < 0) return PyError::fetch();
  }
  return dict;
}

// --- writer factories -------------------------------------------------------------

Outcome<PyRef> make_writer(const Self& self, std::string channel) {
  // The lookup runs under the state lock, and the writer object is made after that lock is
  // released.
  return writer_or_error(call_locked(
      self.get().state, [&](TavixState& state) { return writer_for_channel(state.runtime, channel); }));
}

Outcome<PyRef> make_writer_for(const Self& self, std::string source_name) {
  return writer_or_error(call_locked(
      self.get().state, [&](TavixState& state) { return writer_for_source(state.runtime, source_name); }));
}

Outcome<PyRef> make_categorical_writer(const Self& self, std::string channel) {
  return writer_or_error(call_locked(self.get().state, [&](TavixState& state) {
    return categorical_writer_for_channel(state.runtime, channel);
  }));
}

// --- reading channels and timed writers ---------------------------------------------

Outcome<NoneResult> read(const Self& self, size_t receiver_idx, std::string channel, bool invert) {
  // A circuit never holds 2^32 - 1 leaves, so an index beyond the listener's
  // index type is carried as one that names no leaf: its messages are skipped
  // like those for any index without a leaf, rather than feeding a wrong leaf.
  constexpr size_t kNoLeaf = std::numeric_limits<uint32_t>::max();
  // For example, receiver_idx 7 stays 7, while 2^40 becomes 4294967295, the index that names no
  // leaf.
  const auto index = static_cast<uint32_t>(receiver_idx < kNoLeaf ? receiver_idx : kNoLeaf);
  Status started = call_locked(self.get().state, [&](TavixState& state) {
    return spawn_read_listener(state.semiring, state.runtime.channel_manager, index, channel, invert);
  });
  // Raised only now, with every lock free: nothing was changed.
  if (!started) return PyError::from_refusal(started.refusal());
  return NoneResult{};
}

// A frequency without a period was refused with the arguments, before any
// lock was taken and anything was built.
Outcome<PyRef> make_timed_writer(const Self& self, std::string channel, Frequency frequency) {
  // A thread that cannot start leaves no writer behind and is raised with
  // every lock free. A fatal error met under the circuit lock (found
  // poisoned, or a broken invariant while the snapshot was taken) poisons the
  // state too, as every such error does.
  Result<SharedVectorHandle> value = call_locked(self.get().state, [&](TavixState& state) {
    // The returned handle is the vector the writer's thread sends from. It is wrapped in a
    // SharedVector only after every lock is free, so set on that object changes what the writer
    // sends.
    return add_timed_writer(state.semiring, state.runtime.channel_manager, channel, frequency.checked);
  });
  if (!value) return PyError::from_refusal(value.refusal());
  return new_shared_vector_object(std::move(value).value());
}

// Every writer is stopped and joined, the list left empty, before the first
// failure (a writer thread that ended through a fatal error) is raised; the
// state stays usable.
Outcome<NoneResult> stop_timed_writers(const Self& self) {
  // The call is qualified so that it reaches the namespace-level function and not this method body
  // of the same name.
  Status stopped = call_locked(self.get().state, [](TavixState& state) {
    return tavix::stop_timed_writers(state.runtime.channel_manager.timed_writers);
  });
  if (!stopped) return PyError::from_refusal(stopped.refusal());
  return NoneResult{};
}

// --- gradients and fitting --------------------------------------------------------

// Both names find a source by its atom or its topic; the semiring is tested
// under the state lock, which is then released normally.
Outcome<PyRef> source_gradients(const Self& self, Gradients gradients, std::string channel) {
  // The semiring test happens inside gradients_for_source, under the state lock. Its refusal comes
  // back as a value and is raised only after the lock is free.
  Result<NamedValues> found = call_locked(self.get().state, [&](TavixState& state) {
    return gradients_for_source(state.semiring, state.runtime, gradients, channel);
  });
  if (!found) return PyError::from_refusal(found.refusal());
  return named_values_dict(found.value());
}

Outcome<PyRef> source_gradients_for(const Self& self, Gradients gradients, std::string atom_name) {
  // This runs the same lookup as source_gradients, which finds a source by atom or topic. Only the
  // parameter name shown to Python differs.
  return source_gradients(self, std::move(gradients), std::move(atom_name));
}

Outcome<NoneResult> fit_parameters(const Self& self, Gradients gradients, double lr, double loss,
                                   std::optional<std::vector<std::string>> parameters, Timestamp timestamp) {
  // tavix:: is required here: unqualified, the name would find this body instead.
  Status fitted = call_locked(self.get().state, [&](TavixState& state) {
    return tavix::fit_parameters(state.semiring, state.runtime, gradients, lr, loss, parameters,
                                 timestamp.seconds);
  });
  if (!fitted) return PyError::from_refusal(fitted.refusal());
  return NoneResult{};
}

// --- the class table ------------------------------------------------------------

constexpr const char* kCompileParams[] = {"model", "value_size", "verbose", "semiring"};
// The signature has no $self and the body takes no Self, so compile is called on the class.
// value_size, verbose and semiring take their defaults through Defaulted and std::optional.
constexpr MethodDesc kCompile{
    "Tavix", "compile", "compile(model, value_size=1, verbose=False, semiring=None)", kCompileParams, 1,
    "Compiles a Tavix model string into a runtime instance.\n"
    "\n"
    "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
    "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`."};

constexpr MethodDesc kGetReactiveCircuit{"Tavix", "get_reactive_circuit", "get_reactive_circuit($self)", {}, 0};

constexpr const char* kReadParams[] = {"receiver_idx", "channel", "invert"};
constexpr MethodDesc kRead{"Tavix", "read", "read($self, receiver_idx, channel, invert)", kReadParams, 3};

constexpr const char* kChannelParams[] = {"channel"};
constexpr MethodDesc kMakeWriter{"Tavix", "make_writer", "make_writer($self, channel)", kChannelParams, 1};

constexpr const char* kSourceNameParams[] = {"source_name"};
constexpr MethodDesc kMakeWriterFor{"Tavix", "make_writer_for", "make_writer_for($self, source_name)",
                                    kSourceNameParams, 1};

constexpr MethodDesc kMakeCategoricalWriter{"Tavix", "make_categorical_writer",
                                            "make_categorical_writer($self, channel)", kChannelParams, 1};

constexpr const char* kTimedWriterParams[] = {"channel", "frequency"};
constexpr MethodDesc kMakeTimedWriter{"Tavix", "make_timed_writer", "make_timed_writer($self, channel, frequency)",
                                      kTimedWriterParams, 2};

constexpr MethodDesc kStopTimedWriters{"Tavix", "stop_timed_writers", "stop_timed_writers($self)", {}, 0};
constexpr MethodDesc kGetNames{"Tavix", "get_names", "get_names($self)", {}, 0};
constexpr MethodDesc kGetFrequencies{"Tavix", "get_frequencies", "get_frequencies($self)", {}, 0};
constexpr MethodDesc kGetValues{"Tavix", "get_values", "get_values($self)", {}, 0};
constexpr MethodDesc kGetParameterGroups{"Tavix", "get_parameter_groups", "get_parameter_groups($self)", {}, 0};

// Adjacent string literals join at compile time, so the two source-gradient docs differ only in
// the lookup words. The macro is undefined right after its two uses.
#define TAVIX_SOURCE_GRADIENTS_DOC(looked_up_by)                                          \
  "Returns the gradients for a single source looked up by **" looked_up_by "**.\n"        \
  "\n"                                                                                    \
  "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"            \
  "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"                          \
  "Raises `RuntimeError` if the semiring is not `ProbGradient`."

constexpr const char* kSourceGradientsForParams[] = {"gradients", "atom_name"};
constexpr MethodDesc kSourceGradientsFor{"Tavix", "source_gradients_for",
                                         "source_gradients_for($self, gradients, atom_name)",
                                         kSourceGradientsForParams, 2, TAVIX_SOURCE_GRADIENTS_DOC("atom name")};

constexpr const char* kSourceGradientsParams[] = {"gradients", "channel"};
constexpr MethodDesc kSourceGradients{"Tavix", "source_gradients", "source_gradients($self, gradients, channel)",
                                      kSourceGradientsParams, 2, TAVIX_SOURCE_GRADIENTS_DOC("channel name")};

#undef TAVIX_SOURCE_GRADIENTS_DOC

constexpr const char* kFitParametersParams[] = {"gradients", "lr", "loss", "parameters", "timestamp"};
constexpr MethodDesc kFitParameters{"Tavix", "fit_parameters",
                                    "fit_parameters($self, gradients, lr, loss, parameters, timestamp)",
                                    kFitParametersParams, 5,
                                    "Applies one gradient-descent step to `P(...)` clause parameters.\n"
                                    "\n"
                                    "Aggregates gradients across all groundings of each parameter group,\n"
                                    "then applies a single shared update so all groundings stay in sync.\n"
                                    "Source atoms and comparison atoms are never modified.\n"
                                    "\n"
                                    "Raises `RuntimeError` if the semiring is not `ProbGradient`."};

// Each of the fifteen method bodies above has exactly one row here, paired with its descriptor.
const MethodRow kMethods[] = {
    method_row<kCompile, &compile>(),
    method_row<kGetReactiveCircuit, &get_reactive_circuit>(),
    method_row<kRead, &read>(),
    method_row<kMakeWriter, &make_writer>(),
    method_row<kMakeWriterFor, &make_writer_for>(),
    method_row<kMakeCategoricalWriter, &make_categorical_writer>(),
    method_row<kMakeTimedWriter, &make_timed_writer>(),
    method_row<kStopTimedWriters, &stop_timed_writers>(),
    method_row<kGetNames, &get_names>(),
    method_row<kGetFrequencies, &get_frequencies>(),
    method_row<kGetValues, &get_values>(),
    method_row<kSourceGradientsFor, &source_gradients_for>(),
    method_row<kSourceGradients, &source_gradients>(),
    method_row<kGetParameterGroups, &get_parameter_groups>(),
    method_row<kFitParameters, &fit_parameters>(),
};

}  // namespace

ClassSpec& tavix_class() {
  // As a function-local static, the spec is built once on the first call, with thread-safe
  // initialisation by the language, and the same spec is returned on every later call.
  static ClassSpec spec = class_spec<TavixPayload>(
      "Tavix", "A Python wrapper for the high-level `Tavix` language compiler and runtime.", kMethods);
  return spec;
}

// Wraps the shared state in a new Tavix object. In the code shown, compile is its caller.
Outcome<PyRef> new_tavix_object(SharedTavixState state) { return new_object(TavixPayload{std::move(state)}); }

}  // namespace tavix::py
