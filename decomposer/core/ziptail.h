// Whether a file that its type gives to another engine ends in a ZIP, as
// unzip and Python's zipfile find one: an end of central directory record
// in the last 65,557 bytes (the record and the longest comment) whose
// directory lies inside the file and starts with a central record, where
// the record says or right before it (data put in front of the archive).
// A script, a PDF or a TAR with a ZIP appended is then walked as both.
#pragma once

#include <cstdint>

class IDecContainerObjectEx;

// Reads through the object's cached stream; false when it cannot be read.
// `after` gets the bytes that follow the end record and its comment (0 for
// a ZIP that ends the file; a ZIP stored as a TAR's last member has the
// TAR's padding after it).
bool DecEndsInZip(IDecContainerObjectEx* object, const char* path, uint32_t* after);
// The same test over the last `length` bytes of a file of `fileSize`
// bytes, with `readAt` for a 4-byte read before them (false on failure).
bool DecTailHoldsZip(const uint8_t* tail, uint32_t length, uint64_t fileSize,
                     bool (*readAt)(void* context, uint64_t offset, uint8_t out[4]), void* context,
                     uint32_t* after);
