// The typer's commands of dectool:
//   typer dump-image OUT   writes the built-in definitions image
//   typer stats            counts and section offsets of the built-in image
//   typer list             the distinct content types it knows, in order
//   typer load IMG         loads an image file; prints the failure chain
//   type FILE...           the typer's answer over each file's first 1,024
//                          bytes, as the identification hands them over
#pragma once

#include <cstdio>

namespace DecTyper {

// argv[0] is the word after "typer"; the exit status (2: usage).
int RunTyperCommand(int argc, char** argv, FILE* out, FILE* err);
// argv holds the files; the exit status (1 when a file cannot be read).
int RunTypeCommand(int argc, char** argv, FILE* out, FILE* err);

}  // namespace DecTyper
