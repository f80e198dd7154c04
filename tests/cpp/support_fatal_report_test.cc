// Fatal-error reports name the place of the fault relative to the source
// tree, whatever folder the module was built in.
#include <string>

#include <gtest/gtest.h>

#include "support/fatal_error.h"
#include "support/stable_graph.h"

namespace tavix {
namespace {

// Runs body and returns the FatalError it throws. If none is thrown, it records a test failure and
// returns an error with message "none" so the loop can go on.
FatalError caught(void (*body)()) {
  try {
    body();
  } catch (const FatalError& error) {
    return error;
  }
  ADD_FAILURE() << "no fatal error was raised";
  return FatalError("none");
}

TEST(FatalReport, LocationIsRelativeToTheSourceTree) {
  struct Case {
    const char* where_raised;
    void (*body)();
    const char* file;
  };
  const Case cases[] = {
      {"a source file", [] { fatal("boom"); }, "tests/cpp/support_fatal_report_test.cc"},
      {"a header of a layer",
       [] {
         StableGraph<int, int> graph;
         // add_edge raises inside the header, so the reported file is the header's path under the
         // source tree.
         graph.add_edge(0, 1, 2);  // no nodes yet
       },
       "src/support/stable_graph.h"},
  };
  for (const Case& c : cases) {
    FatalError error = caught(c.body);
    EXPECT_EQ(std::string(error.where().file_name()), c.file) << c.where_raised;
  }
}

TEST(FatalReport, ReportNamesThreadPlaceAndMessage) {
  int line = 0;
  try {
    // Records the line of the fatal call below, which the report must name.
    line = __LINE__ + 1;
    fatal("the message");
  } catch (const FatalError& error) {
    // report writes to stderr, which is captured to compare the exact text; the test body runs on
    // the thread the report names "main".
    testing::internal::CaptureStderr();
    error.report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "thread 'main' hit a fatal error at tests/cpp/support_fatal_report_test.cc:" +
                  std::to_string(line) + ":\nthe message\n");
  }
}

}  // namespace
}  // namespace tavix
