#include "circuit/semiring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNegInf = -kInf;

template <typename Op>
Vector map_each(const Vector& v, Op op) {
  Vector out(v.size());
  double* o = out.mutable_data();
  const double* in = v.data();
  for (size_t i = 0; i < v.size(); ++i) o[i] = op(in[i]);
  return out;
}

// The larger and smaller of the accumulated entry a and the new entry b: a
// NaN on one side yields the other side, and ties keep a (of 0.0 and -0.0,
// the one that came first). A NaN a would yield b, but no accumulator is ever
// NaN: each starts from a number (a product's one, a sum's zero, the running
// maximum's -inf) and a NaN b never replaces it. So the one ordered
// comparison decides, a branch-free select (minsd / maxsd on x86); testing a
// for NaN as well would put a branch into the innermost loop.
inline double larger(double a, double b) { return b > a ? b : a; }
inline double smaller(double a, double b) { return b < a ? b : a; }

// Sets acc[i] = op(acc[i], f[i]) for every i in [begin, end); f never
// overlaps acc. Four entries at a time, then two: independent operations side
// by side are what the compiler turns into SIMD instructions even at -O2,
// where it leaves a loop over a count known only at run time scalar. Each
// entry's arithmetic is exactly what it is alone.
template <typename Op>
inline void each_pair(double* __restrict acc, const double* __restrict f, size_t begin, size_t end,
                      Op op) {
  size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    for (size_t j = 0; j < 4; ++j) acc[i + j] = op(acc[i + j], f[i + j]);
  }
  if (i + 2 <= end) {
    for (size_t j = 0; j < 2; ++j) acc[i + j] = op(acc[i + j], f[i + j]);
    i += 2;
  }
  if (i < end) acc[i] = op(acc[i], f[i]);
}

// Sets acc[i] = op(acc[i]) for every i in [begin, end), likewise.
template <typename Op>
inline void each_entry(double* __restrict acc, size_t begin, size_t end, Op op) {
  size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    for (size_t j = 0; j < 4; ++j) acc[i + j] = op(acc[i + j]);
  }
  if (i + 2 <= end) {
    for (size_t j = 0; j < 2; ++j) acc[i + j] = op(acc[i + j]);
    i += 2;
  }
  if (i < end) acc[i] = op(acc[i]);
}

// ---- products: multiply the factor f (width fw) into the row acc (width w),
// which never overlaps f; `times` is the same for one entry, the case of
// value_size 1. A factor of one entry stands for every batch slot.

// Every batch slot set to x, in the same blocks as each_entry, so that the
// first product reads whole blocks back from stores of the same shape.
inline void fill_slots(double* acc, size_t w, double x) {
  each_entry(acc, 0, w, [x](double) { return x; });
}

// Product::times applied to every batch slot.
template <typename Product>
void multiply_slots(double* acc, size_t w, const double* f, size_t fw) {
  if (fw == w) {
    each_pair(acc, f, 0, w, [](double a, double x) { return Product::times(a, x); });
  } else {
    const double f0 = f[0];
    each_entry(acc, 0, w, [f0](double a) { return Product::times(a, f0); });
  }
}

// LogProb, MaxProduct: acc + f.
struct AddProduct {
  static constexpr double one = 0.0;
  static double times(double acc, double f) { return acc + f; }
  static void fill_one(double* acc, size_t w) { fill_slots(acc, w, 0.0); }
  static void multiply(double* acc, size_t w, const double* f, size_t fw) {
    multiply_slots<AddProduct>(acc, w, f, fw);
  }
};

// Fuzzy: the smaller of acc and f.
struct MinProduct {
  static constexpr double one = 1.0;
  static double times(double acc, double f) { return smaller(acc, f); }
  static void fill_one(double* acc, size_t w) { fill_slots(acc, w, 1.0); }
  static void multiply(double* acc, size_t w, const double* f, size_t fw) {
    multiply_slots<MinProduct>(acc, w, f, fw);
  }
};

// Boolean: acc × f.
struct TimesProduct {
  static constexpr double one = 1.0;
  static double times(double acc, double f) { return acc * f; }
  static void fill_one(double* acc, size_t w) { fill_slots(acc, w, 1.0); }
  static void multiply(double* acc, size_t w, const double* f, size_t fw) {
    multiply_slots<TimesProduct>(acc, w, f, fw);
  }
};

// ProbGradient: the product rule on [probability, derivatives...]. Entries of
// f beyond w are ignored; a one-entry f has no derivative entries, which
// count as 0. With one entry only the probability is left: acc × f.
struct DualProduct {
  static constexpr double one = 1.0;
  static double times(double acc, double f) { return acc * f; }
  static void fill_one(double* acc, size_t w) {
    if (w == 0) return;
    acc[0] = 1.0;
    std::fill(acc + 1, acc + w, 0.0);
  }
  static void multiply(double* acc, size_t w, const double* f, size_t fw) {
    if (w == 0) return;
    const double a0 = acc[0];
    const double f0 = f[0];
    if (w > 1) {
      const size_t present = std::min(fw, w);
      for (size_t i = 1; i < present; ++i) acc[i] = acc[i] * f0 + f[i] * a0;
      for (size_t i = present; i < w; ++i) acc[i] = acc[i] * f0 + 0.0 * a0;
    }
    acc[0] = a0 * f0;
  }
};

// ---- sums over rows: one entry's running state, added to row by row;
// add_row adds a row of w entries to the states of w entries, which never
// overlap the row.

// LogProb: log-sum-exp with a running maximum m and a scaled sum t, the
// value being m + ln t. Where the maximum stays the same finite number,
// exp(m - m') is exp(0) = 1 exactly and t × 1 is t, so neither is computed;
// likewise exp(r - m') is 1 when the row is the maximum.
struct LogSumExp {
  static constexpr size_t state = 2;  // m, t
  static void start(double* s) {
    s[0] = kNegInf;
    s[1] = 0.0;
  }
  static void add(double* s, double r) {
    const double old_max = s[0];
    const double new_max = larger(old_max, r);
    if (old_max == kNegInf) {
      s[1] *= 0.0;
    } else if (old_max != new_max || old_max == kInf) {
      s[1] *= std::exp(old_max - new_max);
    }
    s[0] = new_max;
    if (new_max != kNegInf && !std::isnan(new_max)) {
      s[1] += r == new_max && r != kInf ? 1.0 : std::exp(r - new_max);
    }
  }
  static void add_row(double* s, const double* row, size_t w) {
    for (size_t i = 0; i < w; ++i) add(s + i * state, row[i]);
  }
  static double finish(const double* s) { return s[0] + std::log(s[1]); }
};

template <double Start>
struct MaxSum {
  static constexpr size_t state = 1;
  static void start(double* s) { s[0] = Start; }
  static void add(double* s, double r) { s[0] = larger(s[0], r); }
  static void add_row(double* s, const double* row, size_t w) { each_pair(s, row, 0, w, larger); }
  static double finish(const double* s) { return s[0]; }
};

struct AddSum {
  static constexpr size_t state = 1;
  static void start(double* s) { s[0] = 0.0; }
  static void add(double* s, double r) { s[0] += r; }
  // ProbGradient's rows are written one entry at a time by the product rule;
  // read back in blocks of two, each block would wait for both its stores.
  static void add_row(double* s, const double* row, size_t w) {
    for (size_t i = 0; i < w; ++i) s[i] += row[i];
  }
  static double finish(const double* s) { return s[0]; }
};

// Every fact that differs between the semirings, one specialisation each.
// Stored form: how probabilities are kept in leaves; output: how a stored
// value is handed out; complement: the stored form of 1 - p.
template <Semiring S>
struct Policy;
template <>
struct Policy<Semiring::LogProb> {
  using Product = AddProduct;
  using Sum = LogSumExp;
  static constexpr const char* name = "LogProb";
  static constexpr double zero = kNegInf;
  static constexpr bool wide_factors = false;
  static constexpr bool one_entry_comparisons = true;
  static constexpr bool derivatives = false;
  static Result<Vector> stored(const Vector& p, uint32_t, size_t) { return map_ln(p); }
  static Vector complement(const Vector& p) { return map_log_complement(p); }
  static Vector output(const Vector& stored) { return map_exp(stored); }
};
template <>
struct Policy<Semiring::MaxProduct> {
  using Product = AddProduct;
  using Sum = MaxSum<kNegInf>;
  static constexpr const char* name = "MaxProduct";
  static constexpr double zero = kNegInf;
  static constexpr bool wide_factors = false;
  static constexpr bool one_entry_comparisons = false;
  static constexpr bool derivatives = false;
  static Result<Vector> stored(const Vector& p, uint32_t, size_t) { return map_ln(p); }
  static Vector complement(const Vector& p) { return map_log_complement(p); }
  static Vector output(const Vector& stored) { return map_exp(stored); }
};
template <>
struct Policy<Semiring::Fuzzy> {
  using Product = MinProduct;
  using Sum = MaxSum<0.0>;
  static constexpr const char* name = "Fuzzy";
  static constexpr double zero = 0.0;
  static constexpr bool wide_factors = false;
  static constexpr bool one_entry_comparisons = false;
  static constexpr bool derivatives = false;
  static Result<Vector> stored(const Vector& p, uint32_t, size_t) { return Vector(p.span()); }
  static Vector complement(const Vector& p) { return map_complement(p); }
  static Vector output(const Vector& stored) { return Vector(stored.span()); }
};
template <>
struct Policy<Semiring::Boolean> {
  using Product = TimesProduct;
  using Sum = MaxSum<0.0>;
  static constexpr const char* name = "Boolean";
  static constexpr double zero = 0.0;
  static constexpr bool wide_factors = false;
  static constexpr bool one_entry_comparisons = false;
  static constexpr bool derivatives = false;
  static Result<Vector> stored(const Vector& p, uint32_t, size_t) { return map_indicator(p); }
  static Vector complement(const Vector& p) { return map_complement(map_indicator(p)); }
  static Vector output(const Vector& stored) { return Vector(stored.span()); }
};
// Carries [probability, derivatives...]: a leaf's stored form holds its own
// derivative entry, at least min_width entries wide.
template <>
struct Policy<Semiring::ProbGradient> {
  using Product = DualProduct;
  using Sum = AddSum;
  static constexpr const char* name = "ProbGradient";
  static constexpr double zero = 0.0;
  static constexpr bool wide_factors = true;
  static constexpr bool one_entry_comparisons = true;
  static constexpr bool derivatives = true;
  static Result<Vector> stored(const Vector& p, uint32_t index, size_t min_width) {
    if (p.empty()) return Refusal::value("ProbGradient needs at least one entry in a leaf value");
    Vector out(std::max(p.size(), min_width), 0.0);
    double* o = out.mutable_data();
    o[0] = p[0];
    if (static_cast<size_t>(index) + 1 < out.size()) o[index + 1] = 1.0;
    return out;
  }
  static Vector complement(const Vector& p) { return map_complement(p); }
  static Vector output(const Vector& stored) { return Vector(stored.span()); }
};

template <Semiring S>
bool width_fits(size_t width, size_t value_size) {
  return width == value_size || width == 1 || (Policy<S>::wide_factors && width > value_size);
}

}  // namespace

const char* semiring_name(Semiring semiring) {
  return with_semiring(semiring, [](auto tag) { return Policy<decltype(tag)::value>::name; });
}

std::optional<Semiring> semiring_from_name(std::string_view lowered) {
  if (lowered == "logprob" || lowered == "log_prob") return Semiring::LogProb;
  if (lowered == "maxproduct" || lowered == "max_product") return Semiring::MaxProduct;
  if (lowered == "fuzzy") return Semiring::Fuzzy;
  if (lowered == "boolean") return Semiring::Boolean;
  if (lowered == "probgradient" || lowered == "prob_gradient") return Semiring::ProbGradient;
  return std::nullopt;
}

Vector map_ln(const Vector& v) {
  return map_each(v, [](double x) { return std::log(x); });
}

Vector map_exp(const Vector& v) {
  return map_each(v, [](double x) { return std::exp(x); });
}

Vector map_indicator(const Vector& v) {
  return map_each(v, [](double x) { return x > 0.0 ? 1.0 : 0.0; });
}

Vector map_complement(const Vector& v) {
  return map_each(v, [](double x) { return 1.0 - x; });
}

Vector map_log_complement(const Vector& v) {
  return map_each(v, [](double x) {
    const double ln_x = std::log(x);
    const double back = std::exp(ln_x);
    return std::log(1.0 - back);
  });
}

Vector to_output(Semiring semiring, const Vector& stored) {
  return with_semiring(semiring,
                       [&](auto tag) { return Policy<decltype(tag)::value>::output(stored); });
}

Vector to_output(Semiring semiring, Vector&& stored) {
  if (stored.use_count() != 1) return to_output(semiring, std::as_const(stored));
  if (semiring == Semiring::LogProb || semiring == Semiring::MaxProduct) {
    for (double& x : stored.mutable_span()) x = std::exp(x);
  }
  return std::move(stored);
}

Result<Vector> stored_from_probability(Semiring semiring, const Vector& p, uint32_t index,
                                       size_t min_width) {
  return with_semiring(semiring, [&](auto tag) {
    return Policy<decltype(tag)::value>::stored(p, index, min_width);
  });
}

Vector complement_from_probability(Semiring semiring, const Vector& p) {
  return with_semiring(semiring,
                       [&](auto tag) { return Policy<decltype(tag)::value>::complement(p); });
}

bool carries_derivatives(Semiring semiring) {
  return with_semiring(semiring, [](auto tag) { return Policy<decltype(tag)::value>::derivatives; });
}

size_t comparison_start_width(Semiring semiring, size_t value_size) {
  return with_semiring(semiring, [&](auto tag) -> size_t {
    return Policy<decltype(tag)::value>::one_entry_comparisons ? 1 : value_size;
  });
}

double semiring_zero(Semiring semiring) {
  return with_semiring(semiring, [](auto tag) { return Policy<decltype(tag)::value>::zero; });
}

bool factor_width_fits(Semiring semiring, size_t width, size_t value_size) {
  return with_semiring(semiring,
                       [&](auto tag) { return width_fits<decltype(tag)::value>(width, value_size); });
}

Refusal factor_width_refusal(Semiring semiring, size_t width, size_t value_size) {
  return Refusal::value(fmt::format("a factor of width {} cannot be combined at value_size {} under {}",
                                    width, value_size, semiring_name(semiring)));
}

namespace {

[[noreturn]] void factor_out_of_range(uint32_t f, size_t factors) {
  fatal(fmt::format("factor index {} is out of range for {} factors", f, factors));
}

// Whether every factor fits, used or not: decided once per evaluation, so
// that the row loop is left with checking indices alone.
template <Semiring S>
bool all_factors_fit(size_t w, std::span<const std::span<const double>> factors) {
  for (std::span<const double> f : factors) {
    if (!width_fits<S>(f.size(), w)) return false;
  }
  return true;
}

// Every index of every row names a factor that fits, checked in row order so
// that the first fault is the one reported.
template <Semiring S>
void check_rows(size_t w, std::span<const std::vector<uint32_t>> rows,
                std::span<const std::span<const double>> factors) {
  for (const std::vector<uint32_t>& factor_indices : rows) {
    for (uint32_t f : factor_indices) {
      if (f >= factors.size()) factor_out_of_range(f, factors.size());
      if (!width_fits<S>(factors[f].size(), w)) {
        fatal(factor_width_refusal(S, factors[f].size(), w).message);
      }
    }
  }
}

// Room for a few doubles on the stack, on the heap beyond that: small nodes,
// the common case, allocate nothing here.
class Scratch {
 public:
  explicit Scratch(size_t n) {
    if (n > kInline) heap_.reset(new double[n]);
    data_ = heap_ ? heap_.get() : inline_;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  double* get() { return data_; }

 private:
  static constexpr size_t kInline = 64;
  double inline_[kInline];
  std::unique_ptr<double[]> heap_;
  double* data_;
};

// The product of one row's factors at value_size 1, in row order, from the
// gathered entries v of `count` factors. Four factors per step, so that the
// loop's own counting is shared by four factors that cost one add or one
// compare each; every index is still checked before its entry is read, in
// order, so the first index out of range is the one reported.
template <typename Product>
inline double row_product_one_entry(const uint32_t* indices, size_t n, const double* v,
                                    size_t count) {
  const auto times = [&](double acc, uint32_t f) {
    if (f >= count) [[unlikely]] factor_out_of_range(f, count);
    return Product::times(acc, v[f]);
  };
  double acc = Product::one;
  const uint32_t* p = indices;
  const uint32_t* const blocks_end = indices + (n & ~size_t{3});
  for (; p != blocks_end; p += 4) {
    acc = times(acc, p[0]);
    acc = times(acc, p[1]);
    acc = times(acc, p[2]);
    acc = times(acc, p[3]);
  }
  for (; p != indices + n; ++p) acc = times(acc, *p);
  return acc;
}

// value_size 1: every factor's one entry gathered once into a flat array, a
// row's product and the sum kept in registers. The sum goes to *out before
// anything else is called: a value live across a call stays in memory for the
// whole loop, since no floating-point register survives a call.
template <Semiring S>
bool sum_rows_one_entry(std::span<const std::vector<uint32_t>> rows,
                        std::span<const std::span<const double>> factors, double* out) {
  using P = Policy<S>;
  const size_t count = factors.size();
  Scratch values(count);
  double* v = values.get();
  for (size_t f = 0; f < count; ++f) {
    // A factor that does not fit leaves the reporting to the checked path.
    if (!width_fits<S>(factors[f].size(), 1)) return false;
    v[f] = factors[f][0];
  }
  double state[P::Sum::state];
  P::Sum::start(state);
  for (const std::vector<uint32_t>& factor_indices : rows) {
    P::Sum::add(state, row_product_one_entry<typename P::Product>(
                           factor_indices.data(), factor_indices.size(), v, count));
  }
  *out = P::Sum::finish(state);
  return true;
}

}  // namespace

template <Semiring S>
Vector evaluate_rows(size_t value_size, std::span<const std::vector<uint32_t>> rows,
                     std::span<const std::span<const double>> factors) {
  using P = Policy<S>;
  const size_t w = value_size;
  Vector result(w, P::zero);
  if (rows.empty()) return result;
  if (w == 1 && sum_rows_one_entry<S>(rows, factors, result.mutable_data())) return result;
  // With every factor fitting, an index out of range is the only fault left,
  // and the row loop meets the first one first. Otherwise every used factor is
  // checked before any arithmetic, since an unused misfit is no fault.
  if (w == 0 || !all_factors_fit<S>(w, factors)) check_rows<S>(w, rows, factors);
  if (w == 0) return result;
  const size_t count = factors.size();
  constexpr size_t k = P::Sum::state;
  // One buffer: the row's product (w entries), then the sum's state per entry.
  Scratch scratch(w * (1 + k));
  double* row = scratch.get();
  double* state = row + w;
  for (size_t i = 0; i < w; ++i) P::Sum::start(state + i * k);
  for (const std::vector<uint32_t>& factor_indices : rows) {
    P::Product::fill_one(row, w);
    for (uint32_t f : factor_indices) {
      if (f >= count) [[unlikely]] factor_out_of_range(f, count);
      P::Product::multiply(row, w, factors[f].data(), factors[f].size());
    }
    P::Sum::add_row(state, row, w);
  }
  double* sum = result.mutable_data();
  for (size_t i = 0; i < w; ++i) sum[i] = P::Sum::finish(state + i * k);
  return result;
}

template Vector evaluate_rows<Semiring::LogProb>(size_t, std::span<const std::vector<uint32_t>>,
                                                 std::span<const std::span<const double>>);
template Vector evaluate_rows<Semiring::MaxProduct>(size_t, std::span<const std::vector<uint32_t>>,
                                                    std::span<const std::span<const double>>);
template Vector evaluate_rows<Semiring::Fuzzy>(size_t, std::span<const std::vector<uint32_t>>,
                                               std::span<const std::span<const double>>);
template Vector evaluate_rows<Semiring::Boolean>(size_t, std::span<const std::vector<uint32_t>>,
                                                 std::span<const std::span<const double>>);
template Vector evaluate_rows<Semiring::ProbGradient>(size_t,
                                                      std::span<const std::vector<uint32_t>>,
                                                      std::span<const std::span<const double>>);

}  // namespace tavix
