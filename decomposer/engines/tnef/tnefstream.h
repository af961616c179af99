// A TNEF stream in memory: its attributes (Item), the attachments they form
// (Attachment) in the two groupings (one lists the children, one rewrites
// the stream), the MAPI property lists inside attMsgProps and attAttachment,
// and the reading and writing of the whole stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/io/deccalls.h"

namespace tnef {

// Internal results; the engine maps them to DECERR codes.
enum : int {
  kEnd = 0,
  kRead = 1,
  kMalformed = 26,
  kNoMemory = 27,
  kCrLfLevel = 28,
  kNoAttachment = 29,
  kOpenFailed = 30,
  kNoStream = 31,
  kIoFailed = 32,
  kSizeLimit = 33,
  kAborted = 34,
};

constexpr uint32_t kSignature = 0x223E9F78;
constexpr uint16_t kAttBody = 0x800C;
constexpr uint16_t kAttAttachData = 0x800F;
constexpr uint16_t kAttAttachTitle = 0x8010;
constexpr uint16_t kAttAttachMetaFile = 0x8011;
constexpr uint16_t kAttAttachRenddata = 0x9002;
constexpr uint16_t kAttMsgProps = 0x9003;
constexpr uint16_t kAttAttachment = 0x9005;

// The limit and abort flag that copies of values obey.
struct CopyLimits {
  uint64_t sizeLimit = 0;  // 0: none
  const std::atomic<uint8_t>* abort = nullptr;
};

bool AcceptedId(uint16_t id);

class Item {
 public:
  uint16_t checksum = 0;
  std::vector<uint8_t> data;
  bool held = false;  // the value is in `data`
  uint32_t length = 0;
  int64_t offset = -1;  // the value's position in the input when not held
  std::string path;     // a file holding the value (after a replacement)
  uint16_t type = 0xFFFF;
  uint8_t level = 0;
  uint16_t id = 0xFFFF;
  int64_t at = -1;  // the attribute's own position in the stream

  // kEnd, kRead or an error.
  int Read(DecFile in, uint32_t threshold, uint64_t fileSize);
  // kRead or an error.
  int Write(DecFile out, DecFile in, const CopyLimits& limits) const;
  void ComputeChecksum(DecFile in);
  void SetDataFromFile(const char* file, int64_t from, uint32_t size);
  void SetValue(std::vector<uint8_t> value);
};

class Attachment {
 public:
  std::vector<uint8_t> data;
  bool held = false;
  bool tooLarge = false;  // compressed RTF claiming more than may be decoded
  uint32_t length = 0;
  uint32_t index = 0;
  int64_t offset = -1;
  char title[65] = "";
  std::vector<std::unique_ptr<Item>> items;
  // Stream positions of the first and last attribute it was made of.
  int64_t firstAt = -1, lastAt = -1;

  // The listing grouping: what the attachment takes of an attribute that
  // stays with the caller.
  void TakeItem(Item& item, DecFile in, uint64_t sizeLimit);
  // The rewriting grouping: the attachment owns the attribute.
  void AddItem(std::unique_ptr<Item> item, uint64_t sizeLimit);

  static uint32_t PropertySize(const uint8_t* property, uint32_t available, bool* bad);
  int ReadMapiProperties(const Item& item, uint64_t sizeLimit);

  void SetTitle(const char* name);
  void SetLongFileName(const char* name);
  // false when the replacement cannot be read or written into the lists.
  bool SetData(const char* file, uint32_t size);

  // 0, kNoStream (no path), kIoFailed, kSizeLimit, kAborted.
  int WriteData(const char* file, DecFile in, const CopyLimits& limits) const;

 private:
  void ReplaceLongFileName(Item& item, const char* name);
  // 1 done (replaced or nothing to replace), 0 walk failed, -1 failure.
  int ReplaceMapiData(Item& item, const char* file, uint32_t size);
  void Note(const Item& item);
};

class TNEFObject {
 public:
  std::vector<std::unique_ptr<Attachment>> attachments;
  std::vector<std::unique_ptr<Item>> attributes;
  uint32_t threshold = 0xFFFFFFFF;
  uint64_t sizeLimit = 0;

  int ReadAttachments(DecFile in, std::vector<std::unique_ptr<Attachment>>* out);
  int ReadAll(DecFile in);
  void GroupAttachments();
  // The rewriting grouping's attachment that begins inside the listed
  // attachment's run of attributes [firstAt, lastAt].
  Attachment* FindAttachment(int64_t firstAt, int64_t lastAt, size_t* position);
  void Delete(size_t position);
  int Write(DecFile out, DecFile in, const CopyLimits& limits);
};

class TNEFStream {
 public:
  uint16_t key = 0;
  TNEFObject object;

  int ReadHeader(DecFile in);
  int Write(DecFile out, DecFile in, const CopyLimits& limits);
};

}  // namespace tnef
