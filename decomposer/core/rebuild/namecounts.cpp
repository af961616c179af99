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

constexpr size_t kQuadrupleBelow = 65536;

size_t HashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

const char* DecNameCounts::TextOf(const char* entry) { return entry + 4; }

bool DecNameCounts::Holds(const char* entry, std::string_view name) {
  // `name` has no NUL: the comparison stops at the entry's end at the
  // latest, and then the entry is as long as the name only if its NUL
  // comes next.
  const char* text = TextOf(entry);
  return strncmp(text, name.data(), name.size()) == 0 && text[name.size()] == '\0';
}

char* DecNameCounts::Place(std::string_view name, uint32_t count) {
  char* entry = names_.Take(4 + name.size() + 1);
  memcpy(entry, &count, sizeof count);
  memcpy(entry + 4, name.data(), name.size());
  entry[4 + name.size()] = '\0';
  return entry;
}

size_t DecNameCounts::Find(std::string_view name, size_t hash) const {
  const size_t n = slots_.size();
  size_t i = StartOf(hash, n);
  while (slots_[i] && !Holds(slots_[i], name)) i = i + 1 == n ? 0 : i + 1;
  return i;
}

void DecNameCounts::Rehash(size_t slots) {
  std::vector<char*> old = std::move(slots_);
  slots_.assign(slots, nullptr);
  for (char* entry : old) {
    if (!entry) continue;
    const std::string_view name(TextOf(entry));
    slots_[Find(name, HashOf(name))] = entry;
  }
}

void DecNameCounts::Reserve(size_t more) {
  const size_t slots = SlotsFor(used_ + more);
  if (slots > slots_.size()) Rehash(slots);
}

size_t DecNameCounts::SlotOf(std::string_view name, uint32_t count) {
  const size_t hash = HashOf(name);
  size_t i = slots_.empty() ? 0 : Find(name, hash);
  if (!slots_.empty() && slots_[i]) return i;
  // A new name. At most three quarters full, so that a probe ends soon; a
  // table reserved for its names is full to that point with the last one.
  // A table that grows as it goes (a TAR's members, not counted ahead)
  // grows fourfold while small, where every name hashed again at each
  // doubling cost about as much as placing it, and by doubling past
  // kQuadrupleBelow slots (512 KiB), where its memory counts.
  if ((used_ + 1) * 4 > slots_.size() * 3) {
    Rehash(slots_.empty() ? 64 : slots_.size() * (slots_.size() < kQuadrupleBelow ? 4 : 2));
    i = Find(name, hash);
  }
  slots_[i] = Place(name, count);
  ++used_;
  return i;
}

uint32_t DecNameCounts::Next(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return withNul_[std::string(name)]++;
  const size_t before = used_;
  const size_t i = SlotOf(name, 1);
  if (used_ != before) return 0;
  char* counted = slots_[i];
  uint32_t count = 0;
  memcpy(&count, counted, sizeof count);
  const uint32_t next = count + 1;
  memcpy(counted, &next, sizeof next);
  return count;
}

const char* DecNameCounts::Keep(std::string_view name) {
  const size_t end = name.find('\0');
  if (end != std::string_view::npos) name = name.substr(0, end);
  return TextOf(slots_[SlotOf(name, 0)]);
}

size_t DecNameCounts::Size() const { return used_ + withNul_.size(); }
