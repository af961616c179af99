// Whether this copy of the base library is part of the program itself or of
// a shared object the program loaded (a library opened by name, a plug-in):
// the base library is linked into both.
//
// The base keeps some objects for the life of the process, never destroyed,
// because detached threads may still use them while the process exits. In a
// shared object that is unloaded and loaded again, such objects would be left
// behind at every unload; there they go with the object's other statics.
#pragma once

namespace kor {

// True when this code was loaded as a shared object.
bool InSharedObject();

// The destructor priority of the functions that free those objects when the
// shared object goes: they run after the object's C++ statics are destroyed
// (a larger number runs earlier), the thread table last.
inline constexpr int kUnloadFreePriority = 102;
inline constexpr int kUnloadFreeTablePriority = 101;

}  // namespace kor
