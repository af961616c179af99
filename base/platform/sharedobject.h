// Whether this copy of the base library is part of a shared object the
// program opened by name after it started (a library loaded by name, a
// plug-in): one it may unload again. The base library is linked into the
// programs, into the libraries they need from the start and into those.
//
// The base keeps some objects for the life of the process, never destroyed,
// because detached threads may still use them while the process exits. In a
// shared object that is unloaded and loaded again, such objects would be left
// behind at every unload; there they go with the object's other statics.
// Copies in the program and in the libraries loaded with it are never
// unloaded, and keep them as before.
#pragma once

namespace kor {

// True when this code was loaded by dlopen after the program started.
bool LoadedAfterStart();

// The destructor priority of the functions that free those objects when the
// shared object goes: they run after the object's C++ statics are destroyed
// (a larger number runs earlier), the thread table last.
inline constexpr int kUnloadFreePriority = 102;
inline constexpr int kUnloadFreeTablePriority = 101;

}  // namespace kor
