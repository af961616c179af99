#include "decomposer/core/rebuild/namecounts.h"

#include <cstring>
#include <functional>

namespace {

// The slot a hash starts at, of `slots`: the hash's high bits scaled to
// the count (no division).
size_t StartOf(size_t hash, size_t slots) {
  return size_t((unsigned __int128)(uint64_t(hash)) * slots >> 64);
}

// The slots for `names` names at most three quarters full.
size_t SlotsFor(size_t names) { return names + names / 3 + 1; }

}  // namespace

std::string_view DecNameCounts::NameAt(const char* entry) {
  uint32_t length = 0;
  memcpy(&length, entry, sizeof length);
  return std::string_view(entry + 8, length);
}

char* DecNameCounts::Place(std::string_view name, uint32_t count) {
  char* entry = names_.Take(8 + name.size() + 1);
  const uint32_t length = uint32_t(name.size());
  memcpy(entry, &length, sizeof length);
  memcpy(entry + 4, &count, sizeof count);
  memcpy(entry + 8, name.data(), name.size());
  entry[8 + name.size()] = '\0';
  return entry;
}

size_t DecNameCounts::Find(std::string_view name, size_t hash) const {
  const size_t n = slots_.size();
  size_t i = StartOf(hash, n);
  while (slots_[i] && NameAt(slots_[i]) != name) i = i + 1 == n ? 0 : i + 1;
  return i;
}

void DecNameCounts::Rehash(size_t slots) {
  std::vector<char*> old = std::move(slots_);
  slots_.assign(slots, nullptr);
  for (char* entry : old) {
    if (!entry) continue;
    const std::string_view name = NameAt(entry);
    slots_[Find(name, std::hash<std::string_view>{}(name))] = entry;
  }
}

void DecNameCounts::Reserve(size_t more) {
  const size_t slots = SlotsFor(used_ + more);
  if (slots > slots_.size()) Rehash(slots);
}

size_t DecNameCounts::SlotOf(std::string_view name, uint32_t count) {
  const size_t hash = std::hash<std::string_view>{}(name);
  size_t i = slots_.empty() ? 0 : Find(name, hash);
  if (!slots_.empty() && slots_[i]) return i;
  // A new name. At most three quarters full, so that a probe ends soon; a
  // table reserved for its names is full to that point with the last one.
  if ((used_ + 1) * 4 > slots_.size() * 3) {
    Rehash(slots_.empty() ? 64 : slots_.size() * 2);
    i = Find(name, hash);
  }
  slots_[i] = Place(name, count);
  ++used_;
  return i;
}

uint32_t DecNameCounts::Next(std::string_view name) {
  const size_t before = used_;
  const size_t i = SlotOf(name, 1);
  if (used_ != before) return 0;
  char* counted = slots_[i] + 4;
  uint32_t count = 0;
  memcpy(&count, counted, sizeof count);
  const uint32_t next = count + 1;
  memcpy(counted, &next, sizeof next);
  return count;
}

const char* DecNameCounts::Keep(std::string_view name) {
  const size_t end = name.find('\0');
  if (end != std::string_view::npos) name = name.substr(0, end);
  return slots_[SlotOf(name, 0)] + 8;
}
