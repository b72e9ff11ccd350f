#pragma once

// The session's checks, each said the way a good session goes, and the
// verdict over all of them.

#include <string>
#include <vector>

namespace hostsim {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCrashed = 3;

class Judge {
 public:
  // `what` says what a good session does.
  bool Expect(bool ok, const std::wstring& what);
  // The session cannot go on; what was found so far still counts.
  void Fatal(const std::wstring& why);
  // A step the rest of the session needs.
  bool Require(bool ok, const std::wstring& what, const std::wstring& whyNot);
  bool stopped() const { return m_stopped; }
  // Prints every check and the verdict line; the exit code.
  int Verdict() const;

 private:
  struct Check {
    bool ok;
    std::wstring what;
  };
  std::vector<Check> m_checks;
  bool m_stopped = false;
};

}  // namespace hostsim
