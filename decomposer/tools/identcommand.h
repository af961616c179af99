// dectool ident: the decomposer with the identification engine as engine 0
// over each file; prints what the identification decided (content type,
// archive offset, 7z marker, candidates, malformed type and reason, whether
// further engines would see the object, and the result).
#pragma once

int RunIdentCommand(int argc, char** argv);
