// Reads that hold while the configuration service is away.
//
// A daemon that acts on files (cleans, deletes, quarantines) must act as
// the administrator set it, also in the seconds in which korcfgd restarts,
// is stopped for an import, or was killed. These reads go through a key
// list as GetRegDwordFromKeys does (the first key that holds the value,
// then Common, then the default), and remember what each key gave. When a
// key cannot be read now (the service is not reachable, its session ended,
// the handle is one of an ended session), the value that key gave when it
// was last read stands in, found by the key's path, which outlives the
// handle. A value that is simply not there is "absent", which is an answer
// and gives the default, as always.
//
// When neither a live read nor a kept one answers, `*unknown` is set: the
// caller then does nothing it cannot undo.
#pragma once

#include <string>

#include "base/registry/registry.h"

namespace kor::reg {

DWORD ReadKeptDword(const HKEY* keys, const char* path, DWORD defaultValue, bool* unknown);
// A REG_SZ value, cut to `size` and terminated, or the default string.
void ReadKeptString(const HKEY* keys, const char* path, char* buffer, DWORD size, const char* defaultString,
                    bool* unknown);

// Forgets every kept value (tests).
void ForgetKeptValues();

}  // namespace kor::reg
