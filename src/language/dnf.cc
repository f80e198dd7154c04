/*
 * Strips at most one leading "-" from a literal, so "--a" yields "-a".
 */
#include "language/dnf.h"

namespace tavix {

std::string_view dnf_literal_atom(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  return literal;
}

}  // namespace tavix
