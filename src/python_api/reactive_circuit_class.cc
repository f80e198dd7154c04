#include "python_api/reactive_circuit_class.h"

#include <optional>
#include <string>
#include <vector>

#include "circuit/clustering.h"
#include "circuit/export.h"
#include "circuit/fit.h"
#include "circuit/target_gradients.h"
#include "python_api/class_object.h"
#include "python_api/conversions.h"
#include "python_api/gradient_results.h"
#include "python_api/locked_call.h"
#include "python_api/method_frame.h"

namespace tavix::py {

template <>
ClassSpec& class_of<CircuitPayload>() {
  return reactive_circuit_class();
}

namespace {

using Self = SharedBorrow<CircuitPayload>;

// --- bodies -----------------------------------------------------------------

Outcome<PyRef> construct(PyTypeObject* type, size_t value_size) {
  if (Status fits = ReactiveCircuit::check_value_size(value_size); !fits) {
    return PyError::from_refusal(fits.refusal());
  }
  SharedCircuit circuit = make_shared_circuit(ReactiveCircuit::create(value_size));
  return allocate_object(type, CircuitPayload{static_cast<uint32_t>(Semiring::LogProb), std::move(circuit)});
}

// One large index builds that many leaves: the interpreter lock is released
// meanwhile, as for every other long call.
Outcome<PyRef> from_sum_product(size_t value_size, SumProductArg sum_product, std::string target_token) {
  std::optional<Result<ReactiveCircuit>> built;
  {
    ReleaseGil released;
    built.emplace(ReactiveCircuit::from_sum_product(value_size, sum_product, target_token));
  }
  if (!*built) return PyError::from_refusal(built->refusal());
  return new_reactive_circuit_object(Semiring::LogProb, make_shared_circuit(std::move(*built).value()));
}

Outcome<size_t> add_leaf(const Self& self, std::vector<double> initial_value, Timestamp initial_timestamp,
                         std::string token) {
  const Semiring semiring = self.get().tag();
  const Vector value = to_vector(initial_value);
  // The initial timestamp seeds the leaf's rate and tracker.
  Result<uint32_t> index = call_locked(self.get().circuit, [&](ReactiveCircuit& circuit) {
    return circuit.add_leaf(semiring, value, initial_timestamp.seconds, std::move(token));
  });
  if (!index) return PyError::from_refusal(index.refusal());
  return static_cast<size_t>(index.value());
}

Outcome<NoneResult> update_leaf(const Self& self, size_t leaf_index, std::vector<double> new_value,
                                Timestamp timestamp) {
  const Semiring semiring = self.get().tag();
  const Vector value = to_vector(new_value);
  Status status = call_locked(self.get().circuit, [&](ReactiveCircuit& circuit) {
    return circuit.update_leaf(semiring, leaf_index, value, timestamp.seconds);
  });
  if (!status) return PyError::from_refusal(status.refusal());
  return NoneResult{};
}

Outcome<NoneResult> add_sum_product(const Self& self, SumProductArg sum_product, std::string target_token) {
  Status status = call_locked(self.get().circuit, [&](ReactiveCircuit& circuit) {
    return circuit.add_wide_sum_product(sum_product, target_token);
  });
  if (!status) return PyError::from_refusal(status.refusal());
  return NoneResult{};
}

Outcome<PyRef> values_dict(Result<TargetValues> values) {
  if (!values) return PyError::from_refusal(values.refusal());
  return to_python(values.value());
}

Outcome<PyRef> update(const Self& self) {
  const Semiring semiring = self.get().tag();
  return values_dict(call_locked(self.get().circuit,
                                 [&](ReactiveCircuit& circuit) { return circuit.update(semiring); }));
}

Outcome<PyRef> full_update(const Self& self) {
  const Semiring semiring = self.get().tag();
  return values_dict(call_locked(self.get().circuit, [&](ReactiveCircuit& circuit) {
    circuit.invalidate_all();
    return circuit.update(semiring);
  }));
}

// --- gradients and fitting ----------------------------------------------------

// The semiring is tested before the circuit lock is taken: a refused call
// takes no lock and changes nothing.
Outcome<PyRef> gradients_of_update(const Self& self, const char* operation, bool invalidate) {
  if (Status gradient = require_prob_gradient(self.get().tag(), operation); !gradient) {
    return PyError::from_refusal(gradient.refusal());
  }
  Result<TargetGradients> targets =
      call_locked(self.get().circuit, [&](ReactiveCircuit& circuit) -> Result<TargetGradients> {
        if (invalidate) circuit.invalidate_all();
        Result<TargetValues> values = circuit.update(Semiring::ProbGradient);
        if (!values) return values.refusal();
        // Read under the lock: the names and the count of the leaves.
        return gradient_result_maps(values.value(), circuit.leafs());
      });
  if (!targets) return PyError::from_refusal(targets.refusal());
  return target_gradients_dict(targets.value());
}

Outcome<PyRef> gradient_update(const Self& self) { return gradients_of_update(self, "gradient_update", false); }

Outcome<PyRef> full_gradient_update(const Self& self) {
  return gradients_of_update(self, "full_gradient_update", true);
}

Outcome<NoneResult> fit(const Self& self, Gradients gradients, double lr, double loss,
                        std::optional<std::vector<std::string>> atoms, Timestamp timestamp) {
  if (Status gradient = require_prob_gradient(self.get().tag(), "fit"); !gradient) {
    return PyError::from_refusal(gradient.refusal());
  }
  call_locked(self.get().circuit,
              [&](ReactiveCircuit& circuit) { circuit.fit(gradients, lr, loss, atoms, timestamp.seconds); });
  return NoneResult{};
}

// --- restructuring -------------------------------------------------------------

// One lift or drop of the leaf; an index out of range is refused before the
// circuit changes, so the lock stays usable.
Outcome<NoneResult> move_leaf(const Self& self, size_t index, bool lift) {
  const Semiring semiring = self.get().tag();
  Status status = call_locked(self.get().circuit, [&](ReactiveCircuit& circuit) {
    return lift ? circuit.lift_leaf(semiring, index) : circuit.drop_leaf(semiring, index);
  });
  if (!status) return PyError::from_refusal(status.refusal());
  return NoneResult{};
}

Outcome<NoneResult> lift_leaf(const Self& self, size_t index) { return move_leaf(self, index, true); }

Outcome<NoneResult> drop_leaf(const Self& self, size_t index) { return move_leaf(self, index, false); }

Outcome<NoneResult> adapt(const Self& self, double bin_size, size_t number_bins) {
  const Semiring semiring = self.get().tag();
  Status status = [&, record = self.get().circuit]() mutable -> Status {
    // As call_locked, with the thresholds built before the circuit lock is
    // taken: running out of memory for them leaves the circuit as it was.
    ReleaseGil released;
    SharedCircuit held = std::move(record);
    const std::vector<double> thresholds = adapt_thresholds(bin_size, number_bins);
    auto circuit = held->lock();
    return circuit->adapt(semiring, thresholds);
  }();
  if (!status) return PyError::from_refusal(status.refusal());
  return NoneResult{};
}

// --- export -------------------------------------------------------------------
// Exports of one circuit take turns under the circuit's export lock, held
// from before the picture is taken until the last file is written: two of
// them to one path would otherwise write the file and run the programs on
// it at once, and leave a broken picture. Only the picture is taken under
// the circuit lock; the files are written and the Graphviz programs run
// after it is released, so listeners and updates go on meanwhile and a
// program that fails or never ends leaves the circuit usable. The
// interpreter lock stays released throughout.
//
// A signal that interrupts the open of a file is handled as Python's own
// open() handles it: the signal handlers run, and the export ends with the
// exception one of them raises (KeyboardInterrupt, for Ctrl-C) or, when
// none does, goes on. The handlers run with the export lock released, as no
// lock is held while the interpreter lock is waited for, so the export
// starts again from a new picture.

template <typename Write>
Outcome<NoneResult> export_picture(const Self& self, const FsPath& path, DotPicture (*take)(const ReactiveCircuit&),
                                   Write write) {
  for (;;) {
    SharedCircuit circuit = self.get().circuit;
    const Status status = [&] {
      ReleaseGil released;
      SharedCircuit held = std::move(circuit);
      auto turn = held->exports().lock();
      const DotPicture picture = [&] {
        auto guard = held->lock();
        return take(*guard);
      }();
      return write(picture, OnSignal::Stop);
    }();
    if (status) return NoneResult{};
    if (!interrupted_by_signal(status.refusal())) {
      return PyError::from_refusal(status.refusal(), path.file_name);
    }
    if (PyErr_CheckSignals() != 0) return PyError::fetch();
  }
}

Outcome<NoneResult> to_dot(const Self& self, FsPath path) {
  return export_picture(self, path, circuit_picture, [&](const DotPicture& picture, OnSignal on_signal) {
    return write_dot_file(picture.text, path.bytes, on_signal);
  });
}

Outcome<NoneResult> to_svg(const Self& self, FsPath path, bool keep_dot) {
  return export_picture(self, path, circuit_picture, [&](const DotPicture& picture, OnSignal on_signal) {
    return write_svg(picture, path.bytes, keep_dot, on_signal);
  });
}

Outcome<NoneResult> to_combined_svg(const Self& self, FsPath path) {
  return export_picture(self, path, circuit_graphs_picture, [&](const DotPicture& picture, OnSignal on_signal) {
    return write_combined_svg(picture, path.bytes, on_signal);
  });
}

// --- the class table ----------------------------------------------------------

constexpr const char* kNewParams[] = {"value_size"};
constexpr MethodDesc kNew{"ReactiveCircuit", "__new__", "ReactiveCircuit(value_size)", kNewParams, 1};

constexpr const char* kFromSumProductParams[] = {"value_size", "sum_product", "target_token"};
constexpr MethodDesc kFromSumProduct{"ReactiveCircuit", "from_sum_product",
                                     "from_sum_product(value_size, sum_product, target_token)",
                                     kFromSumProductParams, 3};

constexpr const char* kAddLeafParams[] = {"initial_value", "initial_timestamp", "token"};
constexpr MethodDesc kAddLeaf{"ReactiveCircuit", "add_leaf",
                              "add_leaf($self, initial_value, initial_timestamp, token)", kAddLeafParams, 3};

constexpr const char* kUpdateLeafParams[] = {"leaf_index", "new_value", "timestamp"};
constexpr MethodDesc kUpdateLeaf{"ReactiveCircuit", "update_leaf",
                                 "update_leaf($self, leaf_index, new_value, timestamp)", kUpdateLeafParams, 3};

constexpr const char* kAddSumProductParams[] = {"sum_product", "target_token"};
constexpr MethodDesc kAddSumProduct{"ReactiveCircuit", "add_sum_product",
                                    "add_sum_product($self, sum_product, target_token)", kAddSumProductParams, 2};

constexpr MethodDesc kUpdate{"ReactiveCircuit", "update", "update($self)", {}, 0};
constexpr MethodDesc kFullUpdate{"ReactiveCircuit", "full_update", "full_update($self)", {}, 0};

constexpr MethodDesc kGradientUpdate{"ReactiveCircuit", "gradient_update", "gradient_update($self)", {}, 0,
                                     "Reactive update with gradients unpacked by leaf name.\n"
                                     "Raises `RuntimeError` if the semiring is not `ProbGradient`."};
constexpr MethodDesc kFullGradientUpdate{"ReactiveCircuit", "full_gradient_update", "full_gradient_update($self)",
                                         {}, 0,
                                         "Full (invalidating) update with gradients unpacked by leaf name.\n"
                                         "Raises `RuntimeError` if the semiring is not `ProbGradient`."};

constexpr const char* kFitParams[] = {"gradients", "lr", "loss", "atoms", "timestamp"};
constexpr MethodDesc kFit{"ReactiveCircuit", "fit", "fit($self, gradients, lr, loss, atoms, timestamp)", kFitParams,
                          5,
                          "One gradient-descent step over leaf probabilities.\n"
                          "Raises `RuntimeError` if the semiring is not `ProbGradient`."};

constexpr const char* kAdaptParams[] = {"bin_size", "number_bins"};
constexpr MethodDesc kAdapt{"ReactiveCircuit", "adapt", "adapt($self, bin_size, number_bins)", kAdaptParams, 2};

constexpr const char* kMoveLeafParams[] = {"index"};
constexpr MethodDesc kLiftLeaf{"ReactiveCircuit", "lift_leaf", "lift_leaf($self, index)", kMoveLeafParams, 1};
constexpr MethodDesc kDropLeaf{"ReactiveCircuit", "drop_leaf", "drop_leaf($self, index)", kMoveLeafParams, 1};

constexpr const char* kToDotParams[] = {"path"};
constexpr MethodDesc kToDot{"ReactiveCircuit", "to_dot", "to_dot($self, path)", kToDotParams, 1};

constexpr const char* kToSvgParams[] = {"path", "keep_dot"};
constexpr MethodDesc kToSvg{"ReactiveCircuit", "to_svg", "to_svg($self, path, keep_dot)", kToSvgParams, 2};

constexpr const char* kToCombinedSvgParams[] = {"path"};
constexpr MethodDesc kToCombinedSvg{"ReactiveCircuit", "to_combined_svg", "to_combined_svg($self, path)",
                                    kToCombinedSvgParams, 1};

const MethodRow kMethods[] = {
    method_row<kFromSumProduct, &from_sum_product>(),
    method_row<kAddLeaf, &add_leaf>(),
    method_row<kUpdateLeaf, &update_leaf>(),
    method_row<kAddSumProduct, &add_sum_product>(),
    method_row<kAdapt, &adapt>(),
    method_row<kUpdate, &update>(),
    method_row<kFullUpdate, &full_update>(),
    method_row<kGradientUpdate, &gradient_update>(),
    method_row<kFullGradientUpdate, &full_gradient_update>(),
    method_row<kFit, &fit>(),
    method_row<kLiftLeaf, &lift_leaf>(),
    method_row<kDropLeaf, &drop_leaf>(),
    method_row<kToDot, &to_dot>(),
    method_row<kToSvg, &to_svg>(),
    method_row<kToCombinedSvg, &to_combined_svg>(),
};

}  // namespace

ClassSpec& reactive_circuit_class() {
  static ClassSpec spec = class_spec<CircuitPayload>("ReactiveCircuit", "ReactiveCircuit(value_size)\n--\n\n",
                                                     kMethods, &constructor<kNew, &construct>);
  return spec;
}

Outcome<PyRef> new_reactive_circuit_object(Semiring semiring, SharedCircuit circuit) {
  return new_object(CircuitPayload{static_cast<uint32_t>(semiring), std::move(circuit)});
}

}  // namespace tavix::py
