// CTARFile: one tar archive read front to back, header by header, and the
// rewrite of it that replaces or leaves out changed members while copying
// every other byte as it stood.
//
// A member is its header and data together with the extension entries in
// front of it: GNU long names ('L') and long link names ('K') and pax
// extended headers ('x', and Solaris' 'X'). They name it (a long name, a
// pax path) and may give its size (a pax size record), so they are read
// with it, never handed out on their own, left out with it when it is left
// out and kept with it (a size record rewritten) when it is written anew.
// A GNU sparse member ('S') has its sparse map continued in blocks after
// its header: its data, as stored (the data segments one after another,
// without the holes), starts after them. A pax sparse member (GNU.sparse
// records) is stored as a plain member whose data holds the segments (and,
// in format 1.0, the map before them). Either is handed out as stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/io/decstream.h"

inline constexpr DECRESULT kTarWalkFailed = DECRESULT(0x80004005u);

// An octal header field: leading blanks skipped, digits up to the field's
// width, ended by a zero byte or a blank; any other byte makes it invalid.
// A first byte with the high bit set is a base-256 number (GNU tar,
// bsdtar): 0x80 a positive one, 0xFF a negative one.
struct TarNumber {
  bool valid = true;
  bool negative = false;
  uint64_t value = 0;
};
TarNumber TarReadNumber(const uint8_t* field, size_t width, bool base256);
// The header test: the chksum field matches the unsigned sum of the block
// with the chksum as eight spaces, and that sum is above 256.
bool TarIsHeader(const uint8_t* block);
// A member's time (seconds since 1970, UTC) as its date and time of day,
// as gmtime_r gives them.
struct TarTime {
  uint32_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
TarTime TarSplitTime(int32_t when);
// Whether two member names are one, leading "./" aside: a hard link names
// its target as tar stored it.
bool TarSameName(const std::string& a, const std::string& b);

class CTARFile {
 public:
  enum : int { kMember = 0, kEnd = 1 };

  CTARFile(DecFile input, int64_t limitSize);
  ~CTARFile();
  CTARFile(const CTARFile&) = delete;
  CTARFile& operator=(const CTARFile&) = delete;

  // 0 with *valid: a member (valid clear: a skipped block); kEnd; or
  // kTarWalkFailed.
  DECRESULT ReadFirstHeader(bool* valid);
  DECRESULT ReadNextHeader(bool* valid);

  // The member's name: a pax path (or the real name of a pax sparse
  // member), else a GNU long name, else the header's name with the ustar
  // prefix before it.
  std::string MemberName() const;
  // A link's target, from the same places (pax linkpath, GNU long link
  // name, the header's link name).
  std::string LinkName() const;
  char TypeFlag() const { return char(header_[156]); }
  // A GNU or pax sparse member (its data handed out as stored).
  bool IsSparse() const { return sparse_; }
  // Whether the first block of the archive is a header (the signature
  // test), whatever follows it.
  bool FirstBlockIsHeader() const { return firstIsHeader_; }
  int64_t MemberSize() const { return memberSize_; }
  void MemberTime(uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour, uint32_t* minute,
                  uint32_t* second) const;
  uint32_t MemberMode() const;

  // The member's data into a new file at `path`.
  DECRESULT ExtractMember(const char* path, const std::atomic<uint8_t>& abort, uint64_t sizeLimit);
  // Whether ExtractMember will leave the member's bytes where they lie in
  // the archive's file (a view of them), not copy them.
  bool CanViewMember() const;

  // From now on headers and small members are read through a window of
  // the input (one read for many members); the signature test, which runs
  // on every file, reads only its block.
  void UseReadAhead();

  bool Rebuilding() const { return rebuilding_; }
  // Starts writing `path`: the bytes before the current member's header.
  DECRESULT StartRebuild(const char* path);
  // The current member anew from `dataPath`, after its extension entries
  // (a pax size record rewritten to the new size; on a rename, its long
  // name and pax path give way to the new name); false on failure (the
  // output is then removed). A sparse member is not written anew: false.
  bool WriteMember(const char* dataPath, const char* renameName);
  // The current member is left out of the new archive.
  void DropMember() { memberReplaced_ = true; }
  void MarkReplaced() { memberReplaced_ = true; }
  // Finishes a rebuild (the rest of the input copied) and forgets the
  // archive; 0, kTarWalkFailed or DECERR_CONTAINER_CLOSE.
  DECRESULT Close();

 private:
  // One extension entry in front of the current member.
  struct Extension {
    char type = 0;
    int64_t headerPos = 0;
    int64_t dataSize = 0;
    int64_t end = 0;  // after its data's padding
  };
  // The member (with its extension entries) whose first block is at
  // `position`, as ReadFirstHeader and ReadNextHeader answer.
  DECRESULT ReadMemberAt(int64_t position, bool first, bool* valid);
  // The data of the extension entry whose header is header_ (at
  // `position`): its kind, size and text kept for the member after it.
  DECRESULT ReadExtension(int64_t position, int64_t* end);
  void ClearExtensions();
  // The bytes at `position`, at most `cap` of `size`; false when fewer
  // could be read.
  bool ReadText(int64_t position, int64_t size, size_t cap, std::string* text);
  const std::string* PaxValue(const char* key) const;
  // A pax extended header's records with the size record at `newSize`
  // (and, on a rename, no path record) as a new entry: header and data.
  bool RewritePax(const Extension& e, int64_t newSize, bool renamed, std::string* entry);
  bool WriteBytes(const void* data, size_t n);
  // Keeps the output's first block (see FinishRebuild).
  void NoteHead(const uint8_t* data, size_t n);
  bool CopyRange(int64_t from, int64_t to);
  bool CopyPending();
  DECRESULT FinishRebuild();
  void DropOutput();
  DECRESULT ReadBlockAt(int64_t position, bool* shortRead, bool* atEnd);
  // `size` bytes at `position` from the window (refilled there when they
  // are not all in it); null when the window is off or smaller. *available
  // is short of `size` only at the end of the input.
  const uint8_t* WindowAt(int64_t position, size_t size, size_t* available);
  // Bytes read at `position`; -1 when the input cannot be positioned.
  int64_t ReadAt(int64_t position, uint8_t* out, size_t size);
  bool SeekInput(int64_t position);

  DecFile input_;
  std::string outputPath_;
  DecStream output_;
  bool rebuilding_ = false;
  bool memberReplaced_ = false;
  int64_t copiedTo_ = 0;
  int64_t groupStart_ = 0;  // the current member's first extension entry, else its header
  int64_t headerPos_ = 0;
  int64_t nextHeaderPos_ = 0;
  int64_t dataPos_ = 0;
  int64_t outputSize_ = 0;
  uint8_t outputHead_[512] = {};
  int64_t memberSize_ = 0;
  uint8_t header_[512] = {};
  // The current member's extension entries and what they said.
  std::vector<Extension> extensions_;
  bool haveLongName_ = false;
  bool haveLongLink_ = false;
  std::string longName_;
  std::string longLink_;
  std::vector<std::pair<std::string, std::string>> pax_;  // in order; the last of a key holds
  bool sparse_ = false;
  bool firstIsHeader_ = false;
  static constexpr size_t kWindow = 65536;
  std::vector<uint8_t> window_;
  int64_t windowPos_ = 0;
  size_t windowLength_ = 0;
  std::vector<uint8_t> buffer_;
  // The last time and mode fields read and what they gave (see MemberTime).
  struct KeptTime {
    bool known = false;
    bool valid = false;
    uint8_t field[12] = {};
    TarTime parts;
  };
  struct KeptMode {
    bool known = false;
    uint8_t field[8] = {};
    uint32_t mode = 0;
  };
  mutable KeptTime timeKept_;
  mutable KeptMode modeKept_;
};
