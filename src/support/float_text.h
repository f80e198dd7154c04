// A double written into a message as a Python user reads a float: the
// formatting libraries write a NaN whose sign bit is set as "-nan", and the
// NaN that an invalid operation (inf - inf, 0 * inf) makes has that bit set
// on x86-64, while Python writes every NaN as "nan".
#pragma once

#include <string>

namespace tavix {

// "nan" for every NaN, "inf" and "-inf" for the infinities; a finite value
// in the shortest form that reads back as the same double ("0.5", "1e+20").
std::string float_text(double value);

}  // namespace tavix
