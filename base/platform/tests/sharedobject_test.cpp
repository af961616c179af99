#include "base/platform/sharedobject.h"

#include <gtest/gtest.h>

// The program's own copy of the base keeps its objects for the life of the
// process (detached threads may use them while it exits): it is never taken
// for a copy in a shared object opened later, whose objects go at unload.
// (The libraries opened by name are covered where they are unloaded: under
// AddressSanitizer every unload that left them behind ends in a leak report.)
TEST(LoadedAfterStart, NeverTheProgramItself) { EXPECT_FALSE(kor::LoadedAfterStart()); }
