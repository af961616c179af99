// The commands of sblogctl.
#pragma once

namespace kor::sblogctl {

// drain DIR [--count N] [--period S] [--now T] [--forward ID]... [--quiet]
int RunDrain(int argc, char** argv);
// state FILE
int RunStateDump(int argc, char** argv);

}  // namespace kor::sblogctl
