// The order in which orbd brings its management side up and takes it down:
// a table of start-up steps, each with its failure kind (fatal: the start
// ends; logged: an error line and the start goes on; none: the result is not
// looked at), and the shutdown steps, each of which works on whatever exists.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orb {

enum class FailureKind { Fatal, Logged, None };

struct StartStep {
  int number;
  FailureKind kind;
  const char* message;  // logged at ERROR when the step fails
  std::function<bool()> run;
};

// The start-up steps of this build, in order.
std::vector<StartStep> StartSteps();

// Runs the start-up steps: 0 when the service is up, -1 otherwise. Never
// throws. On -1, `failure` (when given) receives what was logged: the
// failing step's message or the exception's text.
int CmdStartService(std::string* failure = nullptr);
int RunStartSteps(const std::vector<StartStep>& steps, std::string* failure = nullptr);

// Runs every shutdown step in order; true when one of them failed.
bool StopService();

inline constexpr char kOrbCategory[] = "orb.ORB";

}  // namespace orb
