// Grouping leaves by their estimated change rate into levels for adapt: the
// fastest group keeps level 0 and every slower occupied group lies one level
// deeper. Pure functions; they read their inputs and touch no circuit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavix {

// One level per value, in the order of the values. The bounds are the
// thresholds in the order given (not sorted) and then the largest finite
// double; a value's bin is the position of the first bound at or above it,
// and a value that no bound catches (NaN, +inf) falls into that last bin.
// Occupied bins are numbered from 0 in ascending position; a value's level is
// the highest number less its bin's number. No values give no levels.
std::vector<size_t> frequency_clustering(std::span<const double> values,
                                         std::span<const double> thresholds);

// The thresholds of adapt: bin_size * k for k = 1 .. number_bins (none for 0).
std::vector<double> adapt_thresholds(double bin_size, size_t number_bins);

}  // namespace tavix
