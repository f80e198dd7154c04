// A circuit source that reaches above its layer, for the layering check to
// refuse: it must name the last two includes and neither of the first two.
#include "support/fatal_error.h"
#include "circuit/semiring.h"
#include "../language/dnf.h"
#include "language/dnf.h"
