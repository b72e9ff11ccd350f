// The host-protocol fuzzer from the command line:
//   fuzz [--seed N] [--sequences N | --minutes M]
// Runs for a minute when given no budget. With only --seed, replays that one
// sequence step by step (and, when it breaks a rule, the shrunk sequence
// too). Ends with one line:
//   fuzz: <sequences> sequences, <steps> steps, <violations> violations, <steps/s> steps/s
// Exit code 0 only when no rule broke; 2 for bad options.

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testing/fuzz_driver.h"

int main(int argc, char** argv) {
  fuzz::Options options;
  options.seed = GetTickCount64() * 1000003ull;  // a fresh start unless told
  bool seedGiven = false, budgetGiven = false;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (strcmp(argv[i], "--seed") == 0 && hasValue) {
      options.seed = strtoull(argv[++i], nullptr, 10);
      seedGiven = true;
    } else if (strcmp(argv[i], "--sequences") == 0 && hasValue) {
      options.sequences = strtol(argv[++i], nullptr, 10);
      budgetGiven = true;
    } else if (strcmp(argv[i], "--minutes") == 0 && hasValue) {
      options.seconds = 60 * strtod(argv[++i], nullptr);
      budgetGiven = true;
    } else {
      fprintf(stderr, "usage: fuzz [--seed N] [--sequences N | --minutes M]\n");
      return 2;
    }
  }
  if (seedGiven && !budgetGiven) {
    options.sequences = 1;
    options.trace = true;
  } else if (!budgetGiven) {
    options.seconds = 60;
  }
  printf("seeds from %llu\n", static_cast<unsigned long long>(options.seed));
  fflush(stdout);
  const fuzz::Result result = fuzz::Run(options);
  printf("%s\n", fuzz::Coverage(result).c_str());
  printf("%s\n", fuzz::Summary(result).c_str());
  fflush(stdout);
  return result.violations == 0 ? 0 : 1;
}
