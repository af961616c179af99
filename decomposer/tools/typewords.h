// dectool's words of the typer: "typer" (its built-in definitions, an image
// file loaded) and "type" (files typed from their first bytes), their
// operands checked and their input files looked at before the typer reads.
#pragma once

// argv[0] is the word after "typer"; the exit status.
int RunTyper(int argc, char** argv);
// argv holds the files; the exit status.
int RunType(int argc, char** argv);
