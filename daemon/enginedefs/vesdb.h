// The definitions container ("SDB "): a file of named sections, each a
// 52-byte section header followed by its data, after a 16-byte file header;
// the list ends with a section header whose two tags are 0. All numbers are
// little-endian.
//
//   file header     0 "SDB "  4 u32 header size (16)  8 u32 creator's value
//                   12 u16 1  14 u16 1
//   section header  0 "SDBH"  4 tag (4 bytes)  8 tag (4 bytes)
//                   12 u32 header size (52)  16 u32 data size  20 name (32 bytes)
//
// Extraction never trusts a section's name: it must be terminated within its
// 32 bytes and is reduced to one safe name component, created afresh
// (never over an existing file or through a link) inside the target
// directory.
#pragma once

#include <cstdint>
#include <string>

// Error words.
inline constexpr int kSdbOk = 0;
inline constexpr int kSdbOpen = 1;
inline constexpr int kSdbRead = 2;    // read or seek
inline constexpr int kSdbWrite = 3;
inline constexpr int kSdbBadSignature = 4;  // also a section whose name is unusable
inline constexpr int kSdbHeaderSize = 5;
inline constexpr int kSdbEnd = 6;     // sections end early, or a header size of 0

inline constexpr uint32_t kSdbFileHeaderSize = 16;
inline constexpr uint32_t kSdbSectionHeaderSize = 52;
inline constexpr size_t kSdbNameSize = 32;

struct SdbSection {
  char tag1[4];
  char tag2[4];
  uint32_t headerSize;
  uint32_t dataSize;
  char name[kSdbNameSize];
  bool IsEnd() const;
};

// Creates an empty container (a container that cannot be completed is removed).
int SdbCreate(const char* path, uint32_t creator);
// Appends a file as a section named after its base name (cut to 31
// characters) with the two tags; the container is removed when the append
// cannot be completed.
int SdbAppend(const char* container, const char* file, const char tag1[4], const char tag2[4]);
// Lists every section (extractDir null) or extracts each section's data into
// a file named after the section in extractDir. 0 when the walk ends at the
// end header.
int SdbWalk(const char* container, const char* extractDir);

// Reading from the current position of an open container.
int SdbReadFileHeader(int fd);
int SdbReadSectionHeader(int fd, SdbSection* section);
int SdbSkipSection(int fd, const SdbSection& section);
// Writes the section's data into a new file named by name in the directory
// dirFd (the name reduced to a safe single component).
int SdbExtractSection(int fd, const SdbSection& section, int dirFd, const char* name);

// The safe single component of a section name; "" when there is none (not
// terminated, empty, "." or "..").
std::string SdbSafeName(const char name[kSdbNameSize]);
