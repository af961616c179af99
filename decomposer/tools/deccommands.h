// dectool's decomposer commands: walk, trace, rebuild, extract and cfg.
#pragma once

// argv[0] is the command word; the exit status, 2 for a usage error.
int RunDecCommand(int argc, char** argv);
