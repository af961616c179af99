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
// A pax header is read whole, record by record, whatever its length; one
// that cannot be read (records that do not hold together, a size that
// bsdtar and Python would read apart) leaves the member unplaced, and the
// walk fails there.
// A GNU sparse member ('S') has its sparse map continued in blocks after
// its header: its data, as stored (the data segments one after another,
// without the holes), starts after them. A pax sparse member (GNU.sparse
// records) is stored as a plain member whose data holds the segments (and,
// in format 1.0, the map before them). Either is handed out as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/decstream.h"

inline constexpr DECRESULT kTarWalkFailed = DECRESULT(0x80004005u);
// kTarWalkFailed, its cause (a printf format of ours and its values) noted
// for the host's log and dectool (DecNoteCause).
DECRESULT TarFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
// A header's size field (base 256 allowed), as TarReadNumber reads it;
// the form tar writes (eleven digits and a terminator) read in line.
TarNumber TarHeaderSize(const uint8_t* header);
// Whether a header of `type` whose size field (or pax size) says `*size`,
// not 0, has that much data after it as GNU tar, bsdtar and Python all
// read it (*size set to 0 where they all take none); false where they
// place the next header apart (the archive is then damaged there). `pax`:
// the header has a pax extended header before it.
bool TarSizeHoldsData(char type, bool pax, uint64_t* size);
// The header test: the chksum field matches the sum of the block with the
// chksum as eight spaces, its bytes taken as unsigned or (as old tars
// wrote it) as signed, and that sum is above 256.
bool TarIsHeader(const uint8_t* block);
// A member's time (seconds since 1970, UTC) as its date and time of day,
// as gmtime_r gives them.
struct TarTime {
  uint32_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
TarTime TarSplitTime(int32_t when);
// Whether two member names are one as tar compares them: leading "/" and
// "./" removed, repeated "/" folded. A hard link names its target as tar
// stored it.
bool TarSameName(const std::string& a, const std::string& b);
// A name as tar compares it (the form TarSameName compares).
std::string TarComparedName(const std::string& name);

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
  // The same name into `out` (kDecNameSize bytes) as DecCopyFileName
  // writes it: a name past what an object holds cut and marked.
  void MemberNameInto(char* out) const;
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
  // Drops a rebuild begun (its output removed).
  void AbandonRebuild() { DropOutput(); }
  // Starts writing `path`: the bytes before the current member's header.
  DECRESULT StartRebuild(const char* path);
  // The current member anew from `dataPath`, after its extension entries
  // (a pax size record rewritten to the new size; on a rename, its long
  // name and pax path give way to the new name); false on failure (the
  // output is then removed). A sparse member is not written anew: false.
  bool WriteMember(const char* dataPath, const char* renameName);
  // The current hard link anew, naming `target` (its long link name entry
  // and pax linkpath give way to the new name); false on failure (the
  // output is then removed).
  bool WriteLink(const std::string& target);
  // The current member is left out of the new archive.
  void DropMember() {
    memberReplaced_ = true;
    NoteActed(false);
  }
  void MarkReplaced() {
    memberReplaced_ = true;
    NoteActed(true);
  }
  // Whether the current member was written anew or left out.
  bool MemberActedOn() const { return memberReplaced_; }
  // Where the current member (its extension entries first) starts, where
  // its header is, and where the next one starts.
  int64_t GroupStart() const { return groupStart_; }
  int64_t HeaderPosition() const { return headerPos_; }
  int64_t NextPosition() const { return nextHeaderPos_; }
  // Finishes a rebuild (the rest of the input copied), checks the copy
  // against a second reading of the headers (tarcheck.h) and forgets the
  // archive; 0, kTarWalkFailed, DECERR_CONTAINER_CLOSE, or
  // DECERR_CONTAINER_UPDATE when the check refused the copy (removed).
  DECRESULT Close();

 private:
  // A member acted on in a rebuild, by the place of its first block.
  struct Acted {
    int64_t groupStart = 0;
    bool replaced = false;  // else left out
  };
  void NoteActed(bool replaced) {
    if (acted_.empty() || acted_.back().groupStart != groupStart_) acted_.push_back(Acted{groupStart_, replaced});
  }
  // One pax record as ScanPax finds it: where it lies, its key and (at
  // most kPaxValueKept bytes of) its value.
  struct PaxRecordView {
    int64_t start = 0;
    int64_t length = 0;
    std::string key;
    std::string value;
    bool valueWhole = true;
  };
  // Every record of the pax text at [position, position + size) in turn,
  // until `each` answers false: 0; kTarWalkFailed when the records do not
  // hold together or cannot be read; the budget's code when the walk ran
  // out of it.
  DECRESULT ScanPax(int64_t position, int64_t size, const std::function<bool(const PaxRecordView&)>& each);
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
  void ClearExtensions() {
    // Most members have none: nothing to clear.
    if (extensions_.empty() && pax_.empty() && !haveLongName_ && !haveLongLink_) {
      sparse_ = false;
      return;
    }
    ClearExtensionsRead();
  }
  void ClearExtensionsRead();
  // The bytes at `position`, at most `cap` of `size`; false when fewer
  // could be read.
  bool ReadText(int64_t position, int64_t size, size_t cap, std::string* text);
  // Most members have no pax header: their three questions end here.
  const std::string* PaxValue(const char* key) const { return pax_.empty() ? nullptr : LastPaxValue(key); }
  const std::string* LastPaxValue(const char* key) const;
  bool HasPax() const;
  // A pax extended header written anew: its size record at `newSize`
  // (when not negative), without the records keyed `dropKey`, every other
  // record as it stood.
  bool WritePax(const Extension& e, int64_t newSize, const char* dropKey);
  // A GNU long name entry ('L' or 'K') holding `name`.
  bool WriteLongName(char type, const std::string& name);
  bool WriteBytes(const void* data, size_t n);
  // Keeps the output's first block (see FinishRebuild).
  void NoteHead(const uint8_t* data, size_t n);
  bool CopyRange(int64_t from, int64_t to);
  bool CopyPending();
  DECRESULT FinishRebuild();
  void DropOutput();
  // The block at `position` into header_; *got the bytes read (short of
  // 512 only at the end of the input); kTarWalkFailed on a read error.
  // *blockSum: the plain sum of its bytes where it was taken as they were
  // copied, else null.
  DECRESULT ReadBlockAt(int64_t position, int64_t* got, const uint32_t** blockSum);
  // kTarWalkFailed for a read of `want` bytes at `position` that gave
  // `got` (-1: the input could not be positioned), its cause noted: the
  // errno of a failed seek or read, else the end of the input.
  DECRESULT ReadFailed(int64_t position, int64_t got, size_t want);
  // `size` bytes at `position` from the window (refilled there when they
  // are not all in it); null when the window is off or smaller. *available
  // is short of `size` only at the end of the input.
  const uint8_t* WindowAt(int64_t position, size_t size, size_t* available);
  // The `size` bytes at `position` where the window holds them all as it
  // stands (no refill), else null; the loan must have ended.
  const uint8_t* Windowed(int64_t position, size_t size) const {
    if (position < windowPos_ || position - windowPos_ > int64_t(windowLength_) ||
        size > windowLength_ - size_t(position - windowPos_))
      return nullptr;
    return window_.data() + (position - windowPos_);
  }
  // Bytes read at `position`; -1 when the input cannot be positioned.
  int64_t ReadAt(int64_t position, uint8_t* out, size_t size);
  // A member wholly in the window is lent to its memory file where it
  // lies (no copy), the window's byte after it holding a zero for a read
  // in place. The loan ends, that byte put back, before the window is
  // read or moved again, and before the archive is let go: the file then
  // copies the bytes if it is still there.
  void EndLoan();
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
  uint32_t blockSum_ = 0;  // see ReadBlockAt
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
  // kWindow bytes and one more, the byte after a lent member at its end.
  std::vector<uint8_t> window_;
  DecLoan loan_;
  uint8_t* loanAfter_ = nullptr;
  uint8_t loanSaved_ = 0;
  int64_t windowPos_ = 0;
  size_t windowLength_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t lastRead_ = 0;  // what ReadText's read gave
  std::vector<Acted> acted_;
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
