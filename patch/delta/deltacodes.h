// Result codes of the delta library (32-bit, negative = failure) and the
// limits every engine applies to sizes read from a delta.
#pragma once

#include <cstdint>

namespace KorDelta {

inline constexpr int32_t kS_OK = 0;
inline constexpr int32_t kS_FALSE = 1;
inline constexpr int32_t kE_NOTIMPL = static_cast<int32_t>(0x80004001u);
inline constexpr int32_t kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kE_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
inline constexpr int32_t kE_FAIL = -1;
inline constexpr int32_t kE_XD3_CONFIG = static_cast<int32_t>(0x8004012Cu);
inline constexpr int32_t kE_XD3_SOURCE = static_cast<int32_t>(0x8004012Eu);
inline constexpr int32_t kE_XD3_DECODE = static_cast<int32_t>(0x8004013Au);
inline constexpr int32_t kE_GET_AVAILSOURCESIZE = static_cast<int32_t>(0x80040190u);
inline constexpr int32_t kE_READ_SOURCE_FILE_TO_CACHE = static_cast<int32_t>(0x80040191u);
inline constexpr int32_t kE_SOURCE_CACHE_EMPTY = static_cast<int32_t>(0x80040192u);
inline constexpr int32_t kE_SOURCE_BLOCK_NULL = static_cast<int32_t>(0x80040193u);
inline constexpr int32_t kE_GET_AVAILINPUTSIZE = static_cast<int32_t>(0x80040195u);
inline constexpr int32_t kE_READ_INPUT_STREAM = static_cast<int32_t>(0x80040196u);
inline constexpr int32_t kE_WRITE_TARGET = static_cast<int32_t>(0x80040197u);
inline constexpr int32_t kE_BSDIFF = static_cast<int32_t>(0x80040277u);

// The largest target either engine builds (1 GiB): a delta that declares
// more is refused before anything is allocated.
inline constexpr uint64_t kMaxTargetSize = uint64_t{1} << 30;
// The largest VCDIFF target window (xdelta3's own hard limit, 16 MiB).
inline constexpr uint64_t kMaxWindowSize = uint64_t{1} << 24;

}  // namespace KorDelta
