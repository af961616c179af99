// dectool's decomposer commands: walk, trace, rebuild, extract and cfg.
#pragma once

// argv[0] is one of those words; the exit status, 2 for a usage error
// (said on standard error with the usage, as every error is).
int RunDecCommand(int argc, char** argv);
