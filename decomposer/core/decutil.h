// Plain functions the engines share: comparisons, file copies and CRC-32
// checks through the dec_* calls, byte order, date conversions, multibyte
// steps, name cutting and engine settings' stores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "decomposer/io/fileops.h"

// Windows file time: 100-nanosecond units since 1601-01-01.
struct DecFileTime {
  uint32_t low;
  uint32_t high;
  uint64_t Value() const { return (uint64_t(high) << 32) | low; }
  static DecFileTime From(uint64_t v) { return DecFileTime{uint32_t(v), uint32_t(v >> 32)}; }
};

int DecCompareNoCase(const char* text, const char* upper, const char* lower);
int DecCompareNoCaseN(const char* text, const char* upper, const char* lower, size_t n);
int DecCompareFoldedN(const char* a, const char* b, size_t n);
char* DecToLower(char* text);
char* DecToUpper(char* text);

bool DecCopyFile(const char* source, const char* target, bool failIfExists);
// CRC-32 (zlib's crc32 value and chaining: start from 0, feed the result
// back) of n more bytes. Large buffers fold 64 bytes a step with carry-less
// multiplication where the processor has it; the result is zlib's.
uint32_t DecCRC32Update(uint32_t crc, const void* data, size_t n);
// CRC-32 of the first n bytes of the stream, read from its start.
bool DecCRC32Stream(DecFile stream, uint64_t n, uint32_t* crc);
bool DecCRC32File(const char* path, uint64_t n, uint32_t* crc);
// CRC-32 of the next n bytes of an open stream, from its current position.
bool DecCRC32File(DecFile stream, uint64_t n, uint32_t* crc);
bool DecCRC32FileCheckName(const char* path, uint64_t n, uint32_t* crc, const char* name);
char* DecFGets(char* buffer, int size, DecFile stream);

uint16_t DecReadU16BE(const uint8_t* p);
uint32_t DecReadU32BE(const uint8_t* p);
void DecWriteU16BE(uint8_t* p, uint16_t v);
void DecWriteU32BE(uint8_t* p, uint32_t v);

void DecTimeToFileTime(int64_t timeValue, DecFileTime* fileTime);
void DecFileTimeToTime(const DecFileTime& fileTime, int64_t* timeValue);
int DecDosToFileTime(uint16_t dosDate, uint16_t dosTime, DecFileTime* fileTime);
int DecFileTimeToDos(const DecFileTime& fileTime, uint16_t* dosDate, uint16_t* dosTime);

size_t DecGetDefaultTempDir(size_t size, char* buffer);
// Copies a name into a 4095-byte buffer; longer names are cut around
// "[TRUNCATED]", keeping a short extension.
void DecCopyFileName(const char* name, char* buffer);
const char* DecNextChar(const char* text);
const char* DecPrevCharStart(const char* start, const char* position);
bool DecNextToken(const char* text, const char* delimiters, size_t* position, size_t* length, char* buffer,
                  size_t maximum);
bool DecCopy64(const uint32_t* source, uint32_t* destination);
int DecGetProcessId();
uint32_t DecBlockSize(uint64_t size, uint64_t parts);

// An engine setting rewritten on every call with what is nearly always the
// value it already holds: a store that changes nothing is skipped, as a
// sequentially consistent store costs a full barrier per member.
template <typename T, typename V>
void DecStoreIfChanged(std::atomic<T>& setting, V value) {
  if (setting.load(std::memory_order_relaxed) != T(value)) setting.store(T(value));
}
