#include "circuit/clustering.h"


namespace tavix {

std::vector<size_t> frequency_clustering(std::span<const double> values,
                                         std::span<const double> thresholds) {
  const size_t last = thresholds.size();  // the bin of the largest finite double
  std::vector<size_t> bins;
  bins.reserve(values.size());
  std::vector<char> occupied(last + 1, 0);
  for (const double value : values) {
    size_t bin = last;
    for (size_t i = 0; i < thresholds.size(); ++i) {
      if (thresholds[i] >= value) {
        bin = i;
        break;
      }
    }
    // Beyond the thresholds the final bound catches every finite value;
    // whatever it misses (NaN, +inf) is put in the same bin.
    bins.push_back(bin);
    occupied[bin] = 1;
  }
  std::vector<size_t> ordinal(last + 1, 0);
  size_t count = 0;
  for (size_t bin = 0; bin <= last; ++bin) {
    if (occupied[bin]) ordinal[bin] = count++;
  }
  std::vector<size_t> levels;
  levels.reserve(bins.size());
  for (const size_t bin : bins) levels.push_back(count - 1 - ordinal[bin]);
  return levels;
}

std::vector<double> adapt_thresholds(double bin_size, size_t number_bins) {
  std::vector<double> thresholds;
  thresholds.reserve(number_bins);
  for (size_t k = 1; k <= number_bins; ++k) {
    thresholds.push_back(bin_size * static_cast<double>(k));
  }
  return thresholds;
}

}  // namespace tavix
