// The options a text engine call reads for every container (the host's,
// the reader's and the identifiers'), kept while the decomposer's option
// stamp stays the same: otherwise some sixteen calls through the
// decomposer's table a member, most of them for a text no lexer takes.
#pragma once

#include <cstdint>

#include "decomposer/core/decomposer.h"

inline constexpr uint32_t kTextOptionBase = 1000;
// 1006 the mailbox's threshold, 1011-1015 the formats, warnings and scan
// limit, 1016 the sink's version, 1018 the text flags, 1020-1022 the
// BinHex and uuencode thresholds and the MIME floor, 1023 the mailbox,
// 1024 the MIME strength, 1030, 1031 and 1035 the ratio test.
inline constexpr uint32_t kTextOptionIds[] = {1006, 1011, 1012, 1013, 1014, 1015, 1016, 1018,
                                              1020, 1021, 1022, 1023, 1024, 1030, 1031, 1035};
constexpr uint64_t TextOptionsKept() {
  uint64_t mask = 0;
  for (const uint32_t id : kTextOptionIds) mask |= uint64_t(1) << (id - kTextOptionBase);
  return mask;
}

class TextOptionCache {
 public:
  // Brings the values up to the decomposer's options: they are read again
  // when its stamp moved, for another decomposer, or when it gives no
  // stamp (every time then, as before the cache).
  void Refresh(IDecomposerEx* decomposer) {
    const uint64_t stamp = decomposer->OptionStamp();
    if (stamp == 0 || decomposer != owner_ || stamp != stamp_) Reread(decomposer, stamp);
  }
  // What decomposer->GetOption(id, value) >= 0 answered at the last
  // Refresh, *value set only then; an id not kept is asked of the
  // decomposer itself.
  bool Get(uint32_t id, uint32_t* value) const {
    const uint32_t at = id - kBase;
    if (at < 64 && ((kKept >> at) & 1)) {
      if (!((set_ >> at) & 1)) return false;
      *value = values_[at];
      return true;
    }
    return owner_ && owner_->GetOption(id, value) >= 0;
  }
  bool On(uint32_t id) const {
    uint32_t value = 0;
    return Get(id, &value) && value != 0;
  }

 private:
  static constexpr uint32_t kBase = kTextOptionBase;
  static constexpr uint64_t kKept = TextOptionsKept();

  __attribute__((noinline)) void Reread(IDecomposerEx* decomposer, uint64_t stamp) {
    owner_ = decomposer;
    stamp_ = stamp;
    set_ = 0;
    for (const uint32_t id : kTextOptionIds) {
      uint32_t value = 0;
      if (decomposer->GetOption(id, &value) >= 0) {
        set_ |= uint64_t(1) << (id - kBase);
        values_[id - kBase] = value;
      }
    }
  }

  IDecomposerEx* owner_ = nullptr;
  uint64_t stamp_ = 0;
  uint64_t set_ = 0;
  uint32_t values_[64] = {};
};
