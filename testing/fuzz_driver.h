#pragma once

// A stateful fuzzer of the host protocol: random sequences of everything a
// host can do to the plug-in (calls in any order, events of any shape, its
// drawings, bars, environment and failures changing in between, users acting
// while boxes are open), on the fake host, with the plug-in's contract checked
// after every step. Seeded and reproducible: sequence i of a run has the seed
// `seed + i`, and a failing one is shrunk to the fewest steps that still fail.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace fuzz {

struct Options {
  uint64_t seed = 1;     // the first sequence's seed
  long sequences = 0;    // how many sequences; 0: as many as `seconds` allows
  double seconds = 0;    // time limit; 0: none
  bool trace = false;    // print every step as it runs (for a replay)
  int reports = 3;       // findings printed and kept in full; the rest are counted
  // Where lines go; standard output when empty.
  std::function<void(const std::string& line)> print;
  // One more rule, for testing the fuzzer itself: given the text of a step
  // that just ran and the references the host then holds on the plug-in, a
  // complaint, or "" when there is none.
  std::function<std::string(const std::string& step, long hostReferences)> extraRule;
};

struct Finding {
  uint64_t seed = 0;
  std::string rule;    // the invariant that broke
  std::string detail;  // what was seen, in the sequence as drawn
  size_t drawn = 0;    // steps of the sequence as drawn
  std::vector<std::string> shrunk;  // the fewest steps that still break `rule`
};

struct Result {
  long sequences = 0;
  long steps = 0;
  long violations = 0;  // sequences that broke an invariant
  double seconds = 0;
  std::vector<Finding> findings;  // the first `reports` of them, shrunk
  // How far the sequences got, to judge what a budget covered. Host actions
  // are those behind boxes and inside the host's own calls.
  long boxes = 0, hostActions = 0, quits = 0, saves = 0, copies = 0, starts = 0;
};

Result Run(const Options& options);

// What the sequences reached: boxes, actions behind them, saves, processes.
std::string Coverage(const Result& result);

// fuzz: <sequences> sequences, <steps> steps, <violations> violations, <steps/s> steps/s
std::string Summary(const Result& result);

}  // namespace fuzz
