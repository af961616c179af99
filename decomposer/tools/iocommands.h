// dectool's "io" commands: file copies, ranges and stat through the dec_*
// calls.
#pragma once

// argv[0] is the word after "io"; the exit status.
int RunIoCommand(int argc, char** argv);
