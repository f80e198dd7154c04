// The writers of a compiled model's sources, found by the source's atom or
// by its channel. Each lookup takes no lock: the caller holds the lock of the
// state that owns the runtime.
#pragma once

#include <string_view>

#include "channels/writers.h"
#include "language/runtime.h"
#include "support/result.h"

namespace tavix {

// The writer of the first source, in program order, whose atom equals `name`
// byte for byte. A Probability or Boolean source gets a writer holding the
// sender registered under its topic (registering a channel that nobody reads
// when there is none). A Number or Density source gets one sink per entry of
// its comparison_channels list, in list order, holding the threshold, the
// direction and a clone of the sender registered under the comparison's name;
// an entry whose name has no sender is left out. Refused (Runtime) "Source
// '<name>' not found".
Result<Writer> writer_for_source(TavixRuntime& runtime, std::string_view name);

// The writer of the first source, in program order, whose topic equals
// `channel`, as writer_for_source builds it for that source's atom. Refused
// (Runtime) "No source with channel '<channel>' found".
Result<Writer> writer_for_channel(TavixRuntime& runtime, std::string_view channel);

// The writer of the first categorical source whose topic equals `channel`:
// the sender registered under the topic, the number of categories and the
// circuit's value_size now (taking the circuit lock briefly). Refused
// (Runtime) "No categorical source with channel '<channel>' found".
Result<Writer> categorical_writer_for_channel(TavixRuntime& runtime, std::string_view channel);

}  // namespace tavix
