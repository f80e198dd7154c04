/*
 * Defines the five writer classes: each class_of specialization maps a writer payload type to its
 * ClassSpec, whose method table pairs a MethodDesc (Python signature and parameter names) with a
 * body wrapped by method_row. The bodies convert their arguments, parse a distribution where one
 * is named, and pass a vector with a timestamp converted by seconds_of to writer_send or to a
 * fan-out over sinks. Each ClassSpec is a function-local static, made on first call and kept for
 * the process, which type_object needs because it stores the built type inside the spec.
 * writer_into_object chooses the class by the alternative the Writer holds.
 */
#include "python_api/writer_classes.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "python_api/conversions.h"
#include "python_api/method_frame.h"

namespace tavix::py {

// These specializations let code templated on the payload type reach the matching class spec.
template <>
ClassSpec& class_of<ProbabilityWriterValue>() {
  return probability_writer_class();
}
template <>
ClassSpec& class_of<DensityWriterValue>() {
  return density_writer_class();
}
template <>
ClassSpec& class_of<NumberWriterValue>() {
  return number_writer_class();
}
template <>
ClassSpec& class_of<BooleanWriterValue>() {
  return boolean_writer_class();
}
template <>
ClassSpec& class_of<CategoricalWriterValue>() {
  return categorical_writer_class();
}

namespace {

// None stamps a write with the clock's time when it is sent.
using WriteTime = std::optional<Timestamp>;
using ParamLists = std::vector<std::vector<double>>;

// The distribution a density write names, from its first one or two lists;
// a ValueError for an unknown name or too few lists, before anything is sent.
Outcome<Distribution> distribution_from(const std::string& name, const ParamLists& params) {
  // Names match in any ASCII case, so "Normal" and "NORMAL" both select the normal distribution,
  // and the error for an unknown name shows the lowered form.
  const std::string lowered = ascii_lower(name);
  // too_few gives a ValueError when fewer than `needed` lists were passed. Lists past the ones
  // read are ignored, so [[0.0], [1.0], [2.0]] for "normal" uses only the first two.
  auto too_few = [&](size_t needed, const char* text) -> std::optional<PyError> {
    if (params.size() < needed) return PyError::lazy(PyExc_ValueError, text);
    return std::nullopt;
  };
  if (lowered == "normal") {
    // For example, [[0.0, 1.0], [1.0, 2.0]] gives means (0, 1) and stds (1, 2), one value for each
    // value-space slot.
    if (auto error = too_few(2, "Normal requires [[means], [stds]]")) return std::move(*error);
    return Distribution(NormalDistribution{to_vector(params[0]), to_vector(params[1])});
  }
  if (lowered == "lognormal") {
    if (auto error = too_few(2, "LogNormal requires [[log_means], [log_stds]]")) return std::move(*error);
    return Distribution(LogNormalDistribution{to_vector(params[0]), to_vector(params[1])});
  }
  if (lowered == "exponential") {
    if (auto error = too_few(1, "Exponential requires [[rates]]")) return std::move(*error);
    return Distribution(ExponentialDistribution{to_vector(params[0])});
  }
  if (lowered == "uniform") {
    if (auto error = too_few(2, "Uniform requires [[lows], [highs]]")) return std::move(*error);
    return Distribution(UniformDistribution{to_vector(params[0]), to_vector(params[1])});
  }
  return PyError::lazy(
      PyExc_ValueError,
      fmt::format("Unknown distribution '{}'. Supported: normal, lognormal, exponential, uniform",
                  lowered));
}

// --- bodies -------------------------------------------------------------------
// Writes keep the interpreter lock: a send never blocks and takes no lock.

Outcome<NoneResult> probability_write(const SharedBorrow<ProbabilityWriterValue>& self,
                                      std::vector<double> value, WriteTime timestamp) {
  // A None timestamp goes through seconds_of as well, and it stands for the clock's time at
  // sending.
  writer_send(self.get().sender, to_vector(value), seconds_of(timestamp));
  return NoneResult{};
}

Outcome<NoneResult> boolean_write(const SharedBorrow<BooleanWriterValue>& self, bool value,
                                  WriteTime timestamp) {
  // True becomes the one-element vector [1.0] and False becomes [0.0].
  writer_send(self.get().sender, Vector{value ? 1.0 : 0.0}, seconds_of(timestamp));
  return NoneResult{};
}

Outcome<NoneResult> number_write(const SharedBorrow<NumberWriterValue>& self, std::vector<double> value,
                                 WriteTime timestamp) {
  // The number writer goes to a list of sinks, not one sender, so a single call reaches every
  // registered threshold.
  number_fan_out(self.get().sinks, to_vector(value), seconds_of(timestamp));
  return NoneResult{};
}

Outcome<NoneResult> density_write(const SharedBorrow<DensityWriterValue>& self, std::string distribution,
                                  ParamLists params, WriteTime timestamp) {
  // The distribution is parsed before any sink is touched, so a bad name or too few lists raises a
  // ValueError and nothing is sent.
  Outcome<Distribution> parsed = distribution_from(distribution, params);
  if (!parsed.ok()) return std::move(parsed.error());
  density_fan_out(self.get().sinks, parsed.value(), seconds_of(timestamp));
  return NoneResult{};
}

Outcome<NoneResult> categorical_write(const SharedBorrow<CategoricalWriterValue>& self,
                                      std::vector<double> probabilities, WriteTime timestamp) {
  // The flat list is sent as given. For example, with 3 categories and a value_size of 2 it holds
  // 6 entries: three columns of 2.
  writer_send(self.get().sender, to_vector(probabilities), seconds_of(timestamp));
  return NoneResult{};
}

// Returns the count stored in the payload, without consulting the channel.
Outcome<size_t> categorical_n_categories(const SharedBorrow<CategoricalWriterValue>& self) {
  return self.get().n_categories;
}

Outcome<size_t> categorical_value_size(const SharedBorrow<CategoricalWriterValue>& self) {
  return self.get().value_size;
}

// --- the class tables -----------------------------------------------------------

constexpr const char* kValueParams[] = {"value", "timestamp"};
// Each descriptor gives the class name, the method name, the text signature for the doc string,
// and the parameter names with their count. kValueParams is shared by the three writers whose
// write takes a value and a timestamp.
constexpr MethodDesc kProbabilityWrite{"ProbabilityWriter", "write", "write($self, value, timestamp)",
                                       kValueParams, 2};
constexpr MethodDesc kBooleanWrite{"BooleanWriter", "write", "write($self, value, timestamp)", kValueParams,
                                   2};
constexpr MethodDesc kNumberWrite{"NumberWriter", "write", "write($self, value, timestamp)", kValueParams, 2};

constexpr const char* kDensityParams[] = {"distribution", "params", "timestamp"};
constexpr MethodDesc kDensityWrite{"DensityWriter", "write", "write($self, distribution, params, timestamp)",
                                   kDensityParams, 3};

constexpr const char* kCategoricalParams[] = {"probabilities", "timestamp"};
constexpr MethodDesc kCategoricalWrite{"CategoricalWriter", "write", "write($self, probabilities, timestamp)",
                                       kCategoricalParams, 2};
// A method without parameters has an empty name list and a count of 0.
constexpr MethodDesc kNCategories{"CategoricalWriter", "n_categories", "n_categories($self)", {}, 0};
constexpr MethodDesc kValueSize{"CategoricalWriter", "value_size", "value_size($self)", {}, 0};

// The ClassSpec keeps only a span over these arrays, so they need the static storage duration that
// namespace scope gives them.
const MethodRow kProbabilityMethods[] = {method_row<kProbabilityWrite, &probability_write>()};
const MethodRow kDensityMethods[] = {method_row<kDensityWrite, &density_write>()};
const MethodRow kNumberMethods[] = {method_row<kNumberWrite, &number_write>()};
const MethodRow kBooleanMethods[] = {method_row<kBooleanWrite, &boolean_write>()};
const MethodRow kCategoricalMethods[] = {
    method_row<kCategoricalWrite, &categorical_write>(),
    method_row<kNCategories, &categorical_n_categories>(),
    method_row<kValueSize, &categorical_value_size>(),
};

constexpr const char* kDensityDoc =
    "Fan-out density writer.  A single call dispatches to every comparison\n"
    "threshold registered for the source, computing CDF or SF element-wise\n"
    "across all value-space slots (e.g. particle-filter particles).\n"
    "\n"
    "Supported distributions and their `params` layout (each inner list is a\n"
    "Vector with one value per particle / value-space slot):\n"
    "- `\"normal\"`      \u2192 `[means, stds]`\n"
    "- `\"lognormal\"`   \u2192 `[log_means, log_stds]`  (natural-log space)\n"
    "- `\"exponential\"` \u2192 `[rates]`\n"
    "- `\"uniform\"`     \u2192 `[lows, highs]`";

constexpr const char* kCategoricalDoc =
    "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
    "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
    "`n_categories * value_size`.";

}  // namespace

ClassSpec& probability_writer_class() {
  // The local static is initialized once, even with concurrent first calls, and the same object is
  // returned every time, so the type cached in it is reused.
  static ClassSpec spec = class_spec<ProbabilityWriterValue>(
      "ProbabilityWriter", "Passes a probability vector straight through to the circuit.", kProbabilityMethods);
  return spec;
}

ClassSpec& density_writer_class() {
  static ClassSpec spec = class_spec<DensityWriterValue>("DensityWriter", kDensityDoc, kDensityMethods);
  return spec;
}

ClassSpec& number_writer_class() {
  static ClassSpec spec = class_spec<NumberWriterValue>(
      "NumberWriter",
      "Fan-out number writer.  Compares a value vector against every registered\n"
      "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
      kNumberMethods);
  return spec;
}

ClassSpec& boolean_writer_class() {
  static ClassSpec spec = class_spec<BooleanWriterValue>(
      "BooleanWriter", "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.",
      kBooleanMethods);
  return spec;
}

ClassSpec& categorical_writer_class() {
  static ClassSpec spec =
      class_spec<CategoricalWriterValue>("CategoricalWriter", kCategoricalDoc, kCategoricalMethods);
  return spec;
}

// std::visit dispatches on the held alternative, so a Writer holding a BooleanWriterValue becomes
// a BooleanWriter object, with the value moved into its payload.
Outcome<PyRef> writer_into_object(Writer writer) {
  return std::visit([](auto&& value) { return new_object(std::move(value)); }, std::move(writer));
}

}  // namespace tavix::py
