// The host-protocol fuzzer: a fixed budget of random host sequences against
// the shipped plug-in, and checks that the fuzzer itself finds, shrinks and
// replays a failure, and survives what would end the process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/crash_guard.h"
#include "testing/fuzz_driver.h"

namespace {

// The 64-bit lane runs each case as a process of its own: about a minute. The
// 32-bit lane runs everything in one slow process under emulation: a taste.
#if defined(_WIN64)
constexpr double kBudgetSeconds = 55;
#else
constexpr double kBudgetSeconds = 15;
#endif

// DWL_FUZZ_SECONDS, when set, is the budget instead: a few seconds for the
// quick suite. A value that is not a number of seconds is 0, which the case
// refuses rather than run another budget than the one asked for.
double BudgetSeconds() {
  const char* value = std::getenv("DWL_FUZZ_SECONDS");
  if (value == nullptr) return kBudgetSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  return end != value && *end == '\0' && seconds > 0 ? seconds : 0;
}

// Fixed, so a failure in CI names sequences anyone can replay.
constexpr uint64_t kFirstSeed = 20240601;

struct Collected {
  std::string lines;
  std::function<void(const std::string&)> Printer() {
    return [this](const std::string& line) { lines += line + "\n"; };
  }
};

TEST(HostProtocolFuzz, NoSequenceBreaksTheContract) {
  Collected output;
  fuzz::Options options;
  options.seed = kFirstSeed;
  options.seconds = BudgetSeconds();
  ASSERT_GT(options.seconds, 0) << "DWL_FUZZ_SECONDS is '" << std::getenv("DWL_FUZZ_SECONDS")
                                << "', not a number of seconds";
  options.print = output.Printer();
  const fuzz::Result result = fuzz::Run(options);
  printf("%s\n%s\n", fuzz::Coverage(result).c_str(), fuzz::Summary(result).c_str());
  EXPECT_EQ(result.violations, 0) << output.lines;
  EXPECT_GT(result.starts, 0) << "no sequence got as far as starting the delivery application";
  EXPECT_GT(result.sequences, 0);
  EXPECT_GT(result.steps, 2 * result.sequences) << "sequences of nothing but their start and end";
}

TEST(HostProtocolFuzz, ShrinksAFailureToTheStepsThatCauseItAndReplaysItBySeed) {
  // A rule the plug-in does not have: no Deactivate while the host holds a
  // second reference. Breaking it takes one step that adds a reference and a
  // Deactivate after it, whatever else the sequence held.
  const auto rule = [](const std::string& step, long hostReferences) -> std::string {
    return step.compare(0, 10, "Deactivate") == 0 && hostReferences >= 2 ? "deactivated while shared" : "";
  };
  Collected output;
  fuzz::Options options;
  options.seed = kFirstSeed;
  options.sequences = 400;
  options.reports = 1;
  options.print = output.Printer();
  options.extraRule = rule;
  const fuzz::Result result = fuzz::Run(options);
  ASSERT_GT(result.violations, 0) << "the planted rule never broke in " << result.sequences << " sequences";
  ASSERT_EQ(result.findings.size(), 1u);
  const fuzz::Finding& finding = result.findings[0];
  EXPECT_EQ(finding.rule, "extra rule");
  ASSERT_EQ(finding.shrunk.size(), 2u) << output.lines;
  EXPECT_TRUE(finding.shrunk[0] == "1. AddRef" || finding.shrunk[0].find("1. QueryInterface(I") == 0)
      << finding.shrunk[0];
  EXPECT_EQ(finding.shrunk[1], "2. Deactivate");
  EXPECT_GT(finding.drawn, finding.shrunk.size());
  EXPECT_NE(output.lines.find("--seed " + std::to_string(finding.seed)), std::string::npos) << output.lines;

  // The seed alone brings back the same sequence, failure and shrink.
  Collected replayOutput;
  fuzz::Options replay = options;
  replay.seed = finding.seed;
  replay.sequences = 1;
  replay.trace = true;
  replay.print = replayOutput.Printer();
  const fuzz::Result again = fuzz::Run(replay);
  ASSERT_EQ(again.findings.size(), 1u);
  EXPECT_EQ(again.findings[0].detail, finding.detail);
  EXPECT_EQ(again.findings[0].shrunk, finding.shrunk);
  EXPECT_NE(replayOutput.lines.find("step 2: "), std::string::npos) << "no step-by-step trace";
}

// Only the 64-bit guard comes back from a crash; in the 32-bit lane a crash
// ends the one test process.
#if defined(_WIN64)
TEST(CrashGuard, WhatWouldEndTheProcessComesBackAndTheProcessGoesOn) {
  for (int round = 0; round < 2; ++round) {
    testing_support::Crash crash;
    const bool finished = testing_support::CrashGuard::Run(
        [](void*) {
          // The address comes through a volatile, so the compiler neither
          // judges the write nor leaves it out.
          int* volatile target = reinterpret_cast<int*>(0x18);
          *target = 1;
        },
        nullptr, &crash);
    EXPECT_FALSE(finished);
    EXPECT_EQ(crash.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(crash.data[0], 1u) << "a write";
    EXPECT_EQ(crash.data[1], 0x18u);
  }
  int ran = 0;
  EXPECT_TRUE(testing_support::CrashGuard::Run([](void* context) { ++*static_cast<int*>(context); }, &ran, nullptr));
  EXPECT_EQ(ran, 1);
}
#endif

}  // namespace
