#include <string>

#include <gtest/gtest.h>

#include "channels/guarded_thread.h"
#include "language/tavix.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

// The compile has no ordinary error: a listener thread that cannot start
// stops it with the fatal error, whose text is the fixed one (the system's
// reason goes only to standard error).
TEST(CompileThreadStart, AListenerThatCannotStartIsFatalWithTheFixedText) {
  struct Case {
    const char* what;
    const char* model;
  };
  const Case cases[] = {
      {"probability source", "rain <- source(\"/rain\", Probability).\n"},
      {"comparison", "t <- source(\"/t\", Number).\nhot if t > 30.\nhot -> target(\"/hot\").\n"},
      {"categorical source", "{low, high} <- source(\"/load\", Categorical).\n"},
  };
  for (const Case& c : cases) {
    std::string message = "compiled";
    fail_thread_starts_for_testing(1);
    try {
      compile_for_semiring(Semiring::LogProb, c.model, 1, false);
    } catch (const FatalError& error) {
      message = error.message();
    }
    fail_thread_starts_for_testing(0);
    EXPECT_EQ(message, "failed to spawn thread") << c.what;
    // Nothing of the system is left broken: the same model compiles now.
    EXPECT_NO_THROW(compile_for_semiring(Semiring::LogProb, c.model, 1, false)) << c.what;
  }
}

}  // namespace
}  // namespace tavix
