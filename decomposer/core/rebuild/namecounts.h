// How many members of each name a container showed so far. A walk keeps
// one per open container, and a container may hold a hundred thousand
// members: each name lies once in a block arena with its count, and an
// open-addressed table of pointers finds it.
//
// An engine that holds its members' names for its whole walk (the ZIP
// directory) keeps them in the table of the container it walks (Keep), so
// that every name lies once: the engine reads its names from the table,
// and the walk counts the members handed over against the same bytes. The
// table lives as long as the record's place for the container, which
// covers the engine's walk and what comes after it in the same container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "decomposer/core/blockarena.h"

class DecNameCounts {
 public:
  // The number of times `name` was met before this call; counts it.
  uint32_t Next(std::string_view name);
  // `name` as a C string (its bytes up to its first NUL, then a NUL) that
  // stays where it is for the table's life, without counting it: a later
  // Next of the same bytes finds it and copies nothing. The same bytes for
  // the same name.
  const char* Keep(std::string_view name);
  // Room for `more` names past those held, so that a table filled from a
  // count known ahead (a directory's) is made once, never grown by
  // doubling (the old and the new slots held together).
  void Reserve(size_t more);
  // The names held.
  size_t Size() const;

 private:
  // An entry: its count (4 bytes), its bytes, a NUL. A name with a NUL in
  // it (none of a member object's, whose names are C strings) is counted
  // apart.
  static const char* TextOf(const char* entry);
  static bool Holds(const char* entry, std::string_view name);
  char* Place(std::string_view name, uint32_t count);
  // The slot of `name` (of hash `hash`): its entry's, else the empty one
  // where it goes.
  size_t Find(std::string_view name, size_t hash) const;
  // The slot of `name`, placed with `count` when it is new.
  size_t SlotOf(std::string_view name, uint32_t count);
  void Rehash(size_t slots);

  DecBlockArena names_;
  // Each name's entry, or null. Any count of slots, not a power of two:
  // the table is sized to three quarters full from a known count, and a
  // power of two would round a hundred thousand names up to twice that.
  std::vector<char*> slots_;
  size_t used_ = 0;
  std::map<std::string, uint32_t> withNul_;
};
