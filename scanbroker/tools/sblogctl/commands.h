// The commands of sblogctl.
#pragma once

#include <string>

#include "base/files/toolcli.h"

namespace kor::sblogctl {

// The tool's name and usage, for its messages.
extern const kor::cli::Tool kTool;

// A result code of the pipeline by name and meaning.
std::string ResultText(int code);

// drain DIR [--count N] [--period S] [--now T] [--forward ID]... [--quiet] [--commit]
int RunDrain(int argc, char** argv);
// state FILE
int RunStateDump(int argc, char** argv);

}  // namespace kor::sblogctl
