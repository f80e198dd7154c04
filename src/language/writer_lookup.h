// The writer of a compiled model's source, found by the source's atom.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "channels/writers.h"
#include "language/runtime.h"

namespace tavix {

// No source bears the name; `message` is the text the caller raises
// (as RuntimeError): "Source '<name>' not found".
struct SourceNotFound {
  std::string message;
};

// The writer of the first source, in program order, whose atom equals `name`
// byte for byte. A Probability or Boolean source gets a writer holding the
// sender registered under its topic (registering a channel that nobody reads
// when there is none). A Number or Density source gets one sink per entry of
// its comparison_channels list, in list order, holding the threshold, the
// direction and a clone of the sender registered under the comparison's name;
// an entry whose name has no sender is left out. Takes no lock: the caller
// holds the lock of the state that owns the runtime.
std::variant<Writer, SourceNotFound> writer_for_source(TavixRuntime& runtime,
                                                       std::string_view name);

}  // namespace tavix
