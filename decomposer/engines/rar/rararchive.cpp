/*
 * Recognises an archive by its marker and walks its headers one block at a time, for three
 * different header layouts. OpenCheck has to run first, since it sets format_, on which every
 * later read depends. ReadBlock notes the block's start and lets the reader for the format fill
 * buffer_, decode one record and set currentType_ and nextBlockPos_; SkipToNextBlock then moves
 * on, and FindBlock repeats the two until a type turns up. Where headers are enciphered, the
 * reader first sets up the cipher, and ReadMore then hands out deciphered bytes. A failed
 * decryption stops all further reading until RetryHeader clears it.
 */
#include "decomposer/engines/rar/rararchive.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <cstring>
#include <cwctype>

#include "decomposer/engines/rar/rarnames.h"

namespace DecRarEngine {

namespace {

// The process's file-creation mask, read once while the program starts,
// before any thread could create files under a toggled mask.
const mode_t kCreationMask = [] {
  // umask can only be read by setting it, so a mask is put in place for a moment and the old one
  // restored at once.
  mode_t m = umask(022);
  umask(m);
  return m;
}();

// Longest stored name taken, in bytes.
constexpr size_t kMaxNameBytes = 8191;

// Tells the format from the first bytes: four are enough for the oldest one, the others need seven
// and differ in the last. anySecond lets the second byte be anything; OpenCheck asks for that when
// the archive does not begin at the start of the file.
Format MarkerFormat(const uint8_t* b, size_t n, bool anySecond) {
  if (n >= 4 && b[0] == 0x52 && b[1] == 0x45 && b[2] == 0x7E && b[3] == 0x5E) return kFormat14;
  if (n < 7) return kFormatNone;
  if (b[0] != 0x52 || (!anySecond && b[1] != 0x61) || b[2] != 0x72 || b[3] != 0x21 || b[4] != 0x1A || b[5] != 0x07) {
    return kFormatNone;
  }
  switch (b[6]) {
    case 0:
      return kFormat15;
    case 1:
      return kFormat50;
    case 2:
      return kFormatLater;
    default:
      return kFormatNone;
  }
}

}  // namespace

// Reads the marker, then blocks up to the main or encryption header, and leaves the file at the
// block after it. With allowBroken, a damaged header or failed decryption does not end the
// opening. startOffset_ must be set before the call.
bool Archive::OpenCheck(bool allowBroken) {
  headersEncrypted_ = false;
  headerBroken_ = false;
  fileLength_ = Length();
  if (startOffset_ != 0 && !Seek(startOffset_, 0)) return false;
  uint8_t marker[8];
  if (Read(marker, 7) != 7) return false;
  format_ = MarkerFormat(marker, 7, startOffset_ != 0);
  if (format_ == kFormatNone || format_ == kFormatLater) return false;
  if (format_ == kFormat14) {
    // In this format the marker is part of the main header, so the seven bytes are given back and
    // ReadHeader14 reads them again.
    if (!Seek(-7, 1)) return false;
    markerSize_ = 0;
  } else if (format_ == kFormat50) {
    if (Read(marker + 7, 1) != 1 || marker[7] != 0) return false;
    markerSize_ = 8;
  } else {
    markerSize_ = 7;
  }
  silentOpen_ = true;  // the engine installs no password callback
  for (;;) {
    if (ReadBlock() == 0) break;
    if (currentType_ == kHeadMain || (silentOpen_ && currentType_ == kHeadCrypt)) break;
    if (!SkipToNextBlock()) return false;
  }
  if (decryptFailed_ && !allowBroken) return false;
  if (currentType_ != kHeadMain && currentType_ != kHeadCrypt) return false;
  if (!Seek(nextBlockPos_, 0)) return false;
  if (headerBroken_ && !allowBroken) return false;
  commentPresent_ = mainHead_.commentInHeader;
  // A look ahead to the first file entry settles firstVolume_: a volume that opens with a
  // continued entry is not the first. It is left out for enciphered headers, which would need a
  // password at this point.
  if (!(silentOpen_ && headersEncrypted_)) {
    int64_t here = Tell();
    int64_t cur = curBlockPos_, next = nextBlockPos_;
    uint32_t type = currentType_;
    for (;;) {
      if (ReadBlock() == 0) break;
      if (currentType_ == kHeadService) {
        firstVolume_ = volume_ && !serviceHead_.splitBefore;
      } else if (currentType_ == kHeadFile) {
        firstVolume_ = volume_ && !fileHead_.splitBefore;
        break;
      } else if (currentType_ == kHeadEnd) {
        break;
      }
      if (!SkipToNextBlock()) {
        Seek(here, 0);
        return false;
      }
    }
    // The look ahead moved the block positions and the type; they go back to those of the main
    // header, so that the caller starts at the first entry as if nothing had been read.
    curBlockPos_ = cur;
    nextBlockPos_ = next;
    currentType_ = type;
    if (!Seek(here, 0)) return false;
    // A failed header in the scan says nothing about the first entries.
    headerBroken_ = false;
  }
  return true;
}

// Both formats put a clear prefix before each enciphered header: 16 bytes of IV in 5.0, where the
// salt comes from the encryption header, and an 8-byte salt in the older one. cryptPrefix_ keeps
// its size for ReadBlock, which has to step over it.
bool Archive::BeginHeaderDecryption() {
  const bool v50 = format_ == kFormat50;
  uint8_t prefix[16];
  const size_t prefixSize = v50 ? 16 : 8;
  if (Read(prefix, prefixSize) != prefixSize) {
    EndOfData();
    return false;
  }
  std::string password;
  if (!passwordSource_ || !passwordSource_(&password) || password.empty()) {
    passwordMissing_ = true;
    decryptFailed_ = true;
    return false;
  }
  KeyInput input;
  input.password = &password;
  uint8_t check[8] = {};
  bool keyed;
  if (v50) {
    input.salt = cryptSalt_;
    input.iv = prefix;
    input.exponent = cryptExponent_;
    keyed = headerCipher_.SetKeys(kCipher50, input, nullptr, check);
  } else {
    input.salt = prefix;
    keyed = headerCipher_.SetKeys(kCipher29, input, nullptr, nullptr);
  }
  // The local copy of the password is wiped before the result is looked at, so that the failing
  // path leaves it cleared too.
  OPENSSL_cleanse(&password[0], password.size());
  // Only 5.0 can carry a check value that shows a wrong password here. Otherwise the wrong key
  // comes to light in ReadBlock, when the deciphered header does not read.
  if (!keyed || (v50 && cryptCheckPresent_ && memcmp(check, cryptCheck_, 8) != 0)) {
    badHeaderPassword_ = true;
    decryptFailed_ = true;
    return false;
  }
  decrypting_ = true;
  plain_.clear();
  plainPos_ = 0;
  cryptPrefix_ = uint32_t(prefixSize);
  return true;
}

// Goes back to the header that failed, so that the next ReadBlock asks for the password again. It
// applies only after a wrong password, not after a missing one.
bool Archive::RetryHeader() {
  if (!badHeaderPassword_ || !IsOpen()) return false;
  badHeaderPassword_ = decryptFailed_ = false;
  return Seek(curBlockPos_, 0);
}

size_t Archive::ReadBlock() {
  if (decryptFailed_) return 0;
  curBlockPos_ = Tell();
  if (curBlockPos_ < 0) return 0;
  decrypting_ = false;
  // Kept so that damage in this header can be told from damage noted earlier; only a new failure
  // counts as a wrong password.
  const bool brokenBefore = headerBroken_;
  size_t n = ReadBlockPlain();
  if (decrypting_) {
    if (n == 0 || (headerBroken_ && !brokenBefore)) {
      // An enciphered header that does not read is a wrong password.
      headerBroken_ = brokenBefore;
      badHeaderPassword_ = true;
      decryptFailed_ = true;
      decrypting_ = false;
      return 0;
    }
    // The readers count plain header bytes, but the file also holds the prefix and the padding to
    // 16. A 5.0 header of 45 bytes takes 16 + 48, so 19 more are added.
    nextBlockPos_ += int64_t(cryptPrefix_ + (((lastHeaderSize_ + 15) & ~uint64_t(15)) - lastHeaderSize_));
    decrypting_ = false;
  }
  return n;
}

size_t Archive::ReadBlockPlain() {
  size_t n = 0;
  switch (format_) {
    case kFormat14:
      n = ReadHeader14();
      break;
    case kFormat15:
      n = ReadHeader15();
      break;
    case kFormat50:
      n = ReadHeader50();
      break;
    default:
      return 0;
  }
  // Each block must end after it starts; otherwise the loops that go from block to block would
  // read the same place forever.
  if (n != 0 && nextBlockPos_ <= curBlockPos_) {
    Broken();
    return 0;
  }
  return n;
}

// Leaves the found block's record in place and the file just behind its header. A result of 0 with
// code 0 means the end was reached or a header did not read; code is set only when the step to the
// next block fails.
size_t Archive::FindBlock(uint32_t type, uint32_t* code) {
  *code = 0;
  for (;;) {
    if (decryptFailed_) return 0;
    size_t size = ReadBlock();
    if (size == 0) return 0;
    if (type != kHeadEnd && currentType_ == kHeadEnd) return 0;
    if (currentType_ == type) return size;
    if (!SkipToNextBlock()) {
      *code = 0x800402C8;
      return 0;
    }
  }
}

// Turns Windows bits into a Unix mode and gives unknown hosts a default, both less the creation
// mask: with mask 022 a plain file gets 0644. Call it once per entry: a Windows directory becomes
// 0755, and a second call would read that as read-only bits and make it 0444.
void Archive::MapAttributes() {
  EntryRecord& e = fileHead_;
  if (e.hostType == kHostWindows) {
    uint32_t mode = (e.attributes & 0x10) ? 0777 : (e.attributes & 0x01) ? 0444 : 0666;
    e.attributes = mode & ~uint32_t(kCreationMask);
  } else if (e.hostType == kHostUnknown) {
    e.attributes = (e.directory ? 0x41FF : 0x81B6) & ~uint32_t(kCreationMask);
  }
}

// Appends up to n bytes to buffer_ and returns how many came, which may be fewer at the end of the
// data. Deciphering works in whole blocks of 16, so bytes beyond n stay in plain_ for the next
// call.
size_t Archive::ReadMore(size_t n) {
  // No header of any format is longer than 2 MiB and a few bytes.
  if (n == 0 || n > (4u << 20)) return 0;
  std::vector<uint8_t>& d = buffer_.data();
  if (decrypting_) {
    while (plain_.size() - plainPos_ < n) {
      uint8_t block[16];
      if (Read(block, 16) != 16) break;
      headerCipher_.Decipher(block, 16);
      plain_.insert(plain_.end(), block, block + 16);
    }
    size_t take = plain_.size() - plainPos_ < n ? plain_.size() - plainPos_ : n;
    d.insert(d.end(), plain_.begin() + long(plainPos_), plain_.begin() + long(plainPos_ + take));
    plainPos_ += take;
    return take;
  }
  size_t old = d.size();
  d.resize(old + n);
  size_t got = Read(d.data() + old, n);
  d.resize(old + got);
  return got;
}

// Running out of data exactly where a block begins or ends at the file's length is the normal end
// of an archive; anywhere else it is recorded as a warning.
void Archive::EndOfData() {
  if (fileLength_ != curBlockPos_ && fileLength_ != nextBlockPos_) exit_->Record(kExitWarning);
}

void Archive::Broken() {
  headerBroken_ = true;
  exit_->Record(kExitData);
}

void Archive::Normalise(EntryRecord* e) {
  if (format_ == kFormat15 && e->unpackVersion < 20 && (e->attributes & 0x10)) e->directory = true;
  if (e->hostType == kHostUnknown) e->attributes = e->directory ? 0x10 : 0x20;
  // A backslash is a separator in the 1.5 format and becomes a slash. In 5.0 names from Windows it
  // is replaced by an underscore instead, so it cannot act as a separator.
  for (wchar_t& c : e->name) {
    if (c != L'\\') continue;
    if (format_ == kFormat15) c = L'/';
    else if (format_ == kFormat50 && e->hostType == kHostWindows) c = L'_';
  }
}

size_t Archive::ReadHeader14() {
  buffer_.Reset();
  // The main header has no type byte here, so it is known only by its place at the start; every
  // later block is taken as a file entry.
  if (curBlockPos_ <= int64_t(startOffset_)) {
    if (ReadMore(7) == 0) {
      exit_->Record(kExitWarning);
      return 0;
    }
    buffer_.data().resize(7);
    buffer_.SetPosition(4);
    mainHead_ = MainRecord{};
    mainHead_.headerSize = buffer_.Get2();
    mainHead_.flags = buffer_.Get1();
    volume_ = mainHead_.flags & 0x01;
    mainHead_.commentInHeader = mainHead_.flags & 0x02;
    locked_ = mainHead_.flags & 0x04;
    solid_ = mainHead_.flags & 0x08;
    mainHead_.packedComment = mainHead_.flags & 0x10;
    nextBlockPos_ = curBlockPos_ + mainHead_.headerSize;
    // The first four bytes are the marker, followed by a 2-byte size and the flags, which makes
    // the 7 bytes returned.
    currentType_ = kHeadMain;
    return nextBlockPos_ > curBlockPos_ ? 7 : 0;
  }
  if (ReadMore(21) == 0) {
    exit_->Record(kExitWarning);
    return 0;
  }
  buffer_.data().resize(21);
  EntryRecord e;
  e.headerType = kHeadFile;
  e.packedSize = buffer_.Get4();
  e.unpackedSize = buffer_.Get4();
  e.hash.type = kHashRar14;
  e.hash.crc = buffer_.Get2();
  e.headerSize = buffer_.Get2();
  e.dosTime = buffer_.Get4();
  e.attributes = buffer_.Get1();
  uint32_t flags = buffer_.Get1();
  e.flags = flags | 0x8000;
  e.unpackVersion = buffer_.Get1() == 2 ? 13 : 10;
  size_t nameSize = buffer_.Get1();
  e.method = buffer_.Get1();
  e.splitBefore = flags & 0x01;
  e.splitAfter = flags & 0x02;
  e.encrypted = flags & 0x04;
  e.cipherMethod = e.encrypted ? 1 : 0;
  e.windowSize = 0x10000;
  e.largeFile = false;
  std::vector<char> name(nameSize);
  if (nameSize == 0 || Read(name.data(), nameSize) == 0) {
    exit_->Record(kExitWarning);
    return 0;
  }
  WideFromLocal(name.data(), nameSize, &e.name);
  fileHead_ = std::move(e);
  nextBlockPos_ = curBlockPos_ + fileHead_.headerSize + fileHead_.packedSize;
  currentType_ = kHeadFile;
  return nextBlockPos_ > curBlockPos_ ? 21 + nameSize : 0;
}

size_t Archive::ReadHeader15() {
  buffer_.Reset();
  // The main header right after the 7-byte marker is always in clear, because it holds the flag
  // that says the rest is enciphered.
  if (headersEncrypted_ && curBlockPos_ > int64_t(startOffset_) + 7 && !BeginHeaderDecryption()) return 0;
  size_t got = ReadMore(7);
  if (got == 0) {
    EndOfData();
    return 0;
  }
  buffer_.data().resize(7);  // fields missing at the end read as 0
  uint16_t crc = buffer_.Get2();
  uint32_t rawType = buffer_.Get1();
  uint32_t flags = buffer_.Get2();
  uint32_t headerSize = buffer_.Get2();
  if (headerSize < 7) {
    Broken();
    return 0;
  }
  uint32_t type = rawType == 0x73 ? kHeadMain : rawType == 0x74 ? kHeadFile : rawType == 0x7A ? kHeadService
                 : rawType == 0x7B ? kHeadEnd : rawType;
  // Seven bytes are already in. These two kinds are read only up to 13 bytes, whatever size they
  // declare; the rest of the block is passed over through nextBlockPos_.
  size_t rest = (rawType == 0x75 || (type == kHeadMain && (flags & 0x0002))) ? 6 : headerSize - 7;
  if (rest != 0 && ReadMore(rest) < rest) {
    EndOfData();
    return 0;
  }
  nextBlockPos_ = curBlockPos_ + headerSize;
  lastHeaderSize_ = headerSize;
  currentType_ = type;
  bool crcChecked = false;
  if (type == kHeadMain) {
    mainHead_ = MainRecord{};
    mainHead_.flags = flags;
    mainHead_.headerSize = headerSize;
    uint32_t authHigh = buffer_.Get2();
    uint32_t authLow = buffer_.Get4();
    volume_ = flags & 0x0001;
    mainHead_.commentInHeader = flags & 0x0002;
    locked_ = flags & 0x0004;
    solid_ = flags & 0x0008;
    newNumbering_ = flags & 0x0010;
    recovery_ = flags & 0x0040;
    headersEncrypted_ = flags & 0x0080;
    firstVolume_ = flags & 0x0100;
    signed_ = authHigh != 0 || authLow != 0;
  } else if (type == kHeadFile || type == kHeadService) {
    EntryRecord e;
    e.headerType = type;
    e.flags = flags;
    e.headerSize = headerSize;
    uint64_t packLow = buffer_.Get4();
    uint64_t unpLow = buffer_.Get4();
    e.hostSystem = buffer_.Get1();
    e.hash.type = kHashCrc32;
    e.hash.crc = buffer_.Get4();
    e.dosTime = buffer_.Get4();
    e.unpackVersion = buffer_.Get1();
    e.method = uint8_t(buffer_.Get1() - 0x30);
    size_t nameSize = buffer_.Get2();
    e.attributes = buffer_.Get4();
    e.splitBefore = flags & 0x0001;
    e.splitAfter = flags & 0x0002;
    e.encrypted = flags & 0x0004;
    if (type == kHeadFile) e.solid = flags & 0x0010;
    else e.child = flags & 0x0010;
    // Three flag bits hold the window size, and all three set means a directory. A value of 3
    // gives 0x10000 << 3 = 0x80000, and the largest, 6, gives 0x400000.
    if ((flags & 0x00E0) == 0x00E0) {
      e.directory = true;
      e.windowSize = 0;
    } else {
      e.windowSize = uint64_t(0x10000) << ((flags & 0x00E0) >> 5);
    }
    e.largeFile = flags & 0x0100;
    e.saltPresent = flags & 0x0400;
    e.versionSuffix = flags & 0x0800;
    if (e.encrypted) {
      e.cipherMethod = e.unpackVersion == 13 ? 1 : e.unpackVersion == 15 ? 2
                       : (e.unpackVersion == 20 || e.unpackVersion == 26) ? 3 : 4;
    }
    e.hostType = (e.hostSystem == 3 || e.hostSystem == 5) ? kHostUnix : e.hostSystem < 6 ? kHostWindows : kHostUnknown;
    if (e.hostType == kHostUnix && (e.attributes & 0xF000) == 0xA000) e.redirectionType = 1;
    e.inherited = type == kHeadService && (e.attributes & 0x80000000u);
    uint64_t packHigh = 0, unpHigh = 0;
    // Large entries carry the upper halves of both sizes, in this order, ahead of the name. They
    // must be read whenever the flag is set, or the name would start 8 bytes too early. An
    // unpacked size of all ones means that it is not known.
    if (e.largeFile) {
      packHigh = buffer_.Get4();
      unpHigh = buffer_.Get4();
      e.unknownSize = unpLow == 0xFFFFFFFF && unpHigh == 0xFFFFFFFF;
    } else {
      e.unknownSize = unpLow == 0xFFFFFFFF;
    }
    e.packedSize = int64_t(packHigh << 32 | packLow);
    e.unpackedSize = e.unknownSize ? kUnknownUnpackedSize : int64_t(unpHigh << 32 | unpLow);
    size_t take = nameSize > kMaxNameBytes ? kMaxNameBytes : nameSize;
    std::vector<uint8_t> name(take);
    buffer_.GetBytes(name.data(), take);
    // An overlong name is cut, but the reading position still moves past all of it, since the
    // fields that follow are found only by position.
    if (nameSize > take) buffer_.SetPosition(buffer_.position() + (nameSize - take));
    size_t narrowLength = take ? strnlen(reinterpret_cast<const char*>(name.data()), take) : 0;
    // Such a name field holds a narrow name, a zero byte and then data for the wide form, which is
    // decoded with the narrow name's help. If that yields nothing, the narrow name is converted
    // instead.
    if (type == kHeadFile && (flags & 0x0200) && narrowLength < take) {
      e.name = DecodeUnicodeName(name.data(), narrowLength, name.data() + narrowLength + 1, take - narrowLength - 1);
    }
    if (e.name.empty()) WideFromLocal(reinterpret_cast<const char*>(name.data()), narrowLength, &e.name);
    if (type == kHeadService) {
      size_t dataSize = headerSize > nameSize + 32 + (e.saltPresent ? 8 : 0)
                            ? headerSize - nameSize - 32 - (e.saltPresent ? 8 : 0) : 0;
      e.serviceData.resize(dataSize);
      buffer_.GetBytes(e.serviceData.data(), dataSize);
      if (e.name == L"CMT") commentPresent_ = true;
    } else {
      Normalise(&e);
    }
    if (e.saltPresent) buffer_.GetBytes(e.salt, 8);
    // The packed data follows the header, so the next block begins after both. A stored size that
    // comes out negative is caught by the check for forward movement at the end.
    nextBlockPos_ += e.packedSize;
    if (buffer_.Crc16((flags & 0x0008) != 0) != crc) {
      headerBroken_ = true;
      exit_->Record(kExitWarning);
    }
    crcChecked = false;
    if (type == kHeadFile) fileHead_ = std::move(e);
    else serviceHead_ = std::move(e);
  } else if (type == kHeadEnd) {
    endHead_.nextVolume = flags & 0x0001;
  } else if (rawType == 0x77 || rawType == 0x78) {
    nextBlockPos_ += buffer_.Get4();
  } else if (rawType != 0x75 && rawType != 0x76 && rawType != 0x79 && (flags & 0x8000)) {
    nextBlockPos_ += buffer_.Get4();
  }
  if (!crcChecked && buffer_.Crc16(false) != crc) {
    bool accepted = rawType == 0x79 || rawType == 0x76 || (type == kHeadMain && (flags & 0x0002));
    if (!accepted) Broken();
  }
  if (nextBlockPos_ <= curBlockPos_) {
    Broken();
    return 0;
  }
  return buffer_.size();
}

size_t Archive::ReadHeader50() {
  buffer_.Reset();
  if (headersEncrypted_ && curBlockPos_ > int64_t(startOffset_) + 8 && !BeginHeaderDecryption()) return 0;
  size_t got = ReadMore(7);
  if (got < 7) {
    EndOfData();
    return 0;
  }
  buffer_.SetPosition(4);
  // Seven bytes cover the 4-byte CRC and a size of at most three bytes. The size counts what
  // follows itself: a one-byte size of 32 gives a header of 4 + 1 + 32 = 37 bytes, of which 30 are
  // still to be read.
  size_t vlen = buffer_.VintLength(4);
  uint64_t size = buffer_.GetVint();
  if (vlen == 0 || vlen > 3 || size == 0) {
    Broken();
    return 0;
  }
  uint64_t headerSize = 4 + vlen + size;
  lastHeaderSize_ = headerSize;
  if (headerSize < 7) {
    Broken();
    return 0;
  }
  size_t rest = size_t(headerSize - 7);
  if (ReadMore(rest) == 0) {
    exit_->Record(kExitWarning);
    return 0;
  }
  if (buffer_.size() < headerSize) {
    EndOfData();
    return 0;
  }
  uint32_t crc = Get32(buffer_.data().data());
  bool crcBad = buffer_.Crc32() != crc;
  uint32_t type = uint32_t(buffer_.GetVint());
  uint64_t flags = buffer_.GetVint();
  // A wrong CRC is noted, yet the fields are still decoded, so that an opening with allowBroken
  // can go on. For an enciphered header ReadBlock takes the same mark as a wrong password.
  if (crcBad) Broken();
  uint64_t extraSize = 0, dataSize = 0;
  if (flags & 0x0001) {
    extraSize = buffer_.GetVint();
    if (extraSize >= (uint64_t(1) << 32) || extraSize >= headerSize) {
      Broken();
      return 0;
    }
  }
  if (flags & 0x0002) dataSize = buffer_.GetVint();
  // With the data size held to half the range, adding it to the file position and the header size
  // cannot overflow.
  if (dataSize > uint64_t(INT64_MAX / 2)) {
    Broken();
    return 0;
  }
  nextBlockPos_ = curBlockPos_ + int64_t(headerSize) + int64_t(dataSize);
  currentType_ = type;
  // Extra records fill the tail of the header, so their start is counted back from its end and
  // does not depend on where the fixed fields stop.
  const size_t extraStart = size_t(headerSize - extraSize);
  if (type == kHeadMain) {
    mainHead_ = MainRecord{};
    uint64_t archiveFlags = buffer_.GetVint();
    mainHead_.flags = uint32_t(archiveFlags);
    mainHead_.headerSize = uint32_t(headerSize);
    volume_ = archiveFlags & 0x0001;
    uint64_t volumeNumber = (archiveFlags & 0x0002) ? buffer_.GetVint() : 0;
    solid_ = archiveFlags & 0x0004;
    recovery_ = archiveFlags & 0x0008;
    locked_ = archiveFlags & 0x0010;
    newNumbering_ = true;
    signed_ = false;
    // The number is stored only when its flag is set; a volume without one counts as number 0 and
    // so as the first.
    firstVolume_ = volume_ && volumeNumber == 0;
  } else if (type == kHeadFile || type == kHeadService) {
    EntryRecord e;
    e.headerType = type;
    e.flags = uint32_t(flags);
    e.headerSize = uint32_t(headerSize);
    e.splitBefore = flags & 0x0008;
    e.splitAfter = flags & 0x0010;
    e.child = flags & 0x0020;
    e.inherited = flags & 0x0040;
    e.packedSize = int64_t(dataSize);
    e.largeFile = true;
    uint64_t fileFlags = buffer_.GetVint();
    e.directory = fileFlags & 0x0001;
    uint64_t unpacked = buffer_.GetVint();
    e.unknownSize = fileFlags & 0x0008;
    // A size that does not fit a signed 64-bit value is handled as unknown, so it never turns
    // negative.
    e.unpackedSize = e.unknownSize || unpacked > uint64_t(INT64_MAX) ? kUnknownUnpackedSize : int64_t(unpacked);
    e.attributes = uint32_t(buffer_.GetVint());
    if (fileFlags & 0x0002) {
      e.hasModificationTime = true;
      e.modificationTime = EntryTimeFromUnix(buffer_.Get4());
    }
    if (fileFlags & 0x0004) {
      e.hash.type = kHashCrc32;
      e.hash.crc = buffer_.Get4();
    }
    // One number packs four fields: 6 bits of version, the solid bit, 3 bits of method and 4 bits
    // of window size. 0xD80 gives version 50, method 3 and a window of 0x20000 << 3 = 0x100000.
    uint64_t info = buffer_.GetVint();
    e.unpackVersion = uint8_t((info & 0x3F) + 50);
    if (type == kHeadFile) e.solid = info & 0x40;
    e.method = uint8_t((info >> 7) & 7);
    e.windowSize = e.directory ? 0 : uint64_t(0x20000) << ((info >> 10) & 0xF);
    uint64_t host = buffer_.GetVint();
    e.hostSystem = uint8_t(host);
    e.hostType = host == 0 ? kHostWindows : host == 1 ? kHostUnix : kHostUnknown;
    uint64_t nameSize = buffer_.GetVint();
    size_t take = nameSize > kMaxNameBytes ? kMaxNameBytes : size_t(nameSize);
    std::vector<char> name(take);
    buffer_.GetBytes(name.data(), take);
    WideFromUtf8(name.data(), take, &e.name);
    if (extraSize != 0) ReadExtra50(&e, extraStart);
    if (type == kHeadFile) {
      Normalise(&e);
      fileHead_ = std::move(e);
    } else {
      if (e.name == L"CMT") commentPresent_ = true;
      serviceHead_ = std::move(e);
    }
  } else if (type == kHeadCrypt) {
    uint64_t version = buffer_.GetVint();
    uint64_t cryptFlags = buffer_.GetVint();
    uint32_t exponent = buffer_.Get1();
    if (version != 0 || exponent > 24) {
      exit_->Record(kExitWarning);
      return 0;
    }
    cryptExponent_ = exponent;
    buffer_.GetBytes(cryptSalt_, 16);
    cryptCheckPresent_ = false;
    if (cryptFlags & 0x01) {
      uint8_t check[12];
      buffer_.GetBytes(check, 12);
      uint8_t digest[32];
      unsigned int len = 32;
      // The last 4 of the 12 bytes must match the start of the SHA-256 digest of the first 8. If
      // they do not, the check value is ignored, so that a damaged one does not turn down a
      // correct password.
      EVP_Digest(check, 8, digest, &len, EVP_sha256(), nullptr);
      if (memcmp(digest, check + 8, 4) == 0) {
        cryptCheckPresent_ = true;
        memcpy(cryptCheck_, check, 8);
      }
    }
    headersEncrypted_ = true;
  } else if (type == kHeadEnd) {
    endHead_.nextVolume = buffer_.GetVint() & 0x0001;
  }
  if (nextBlockPos_ <= curBlockPos_) {
    Broken();
    return 0;
  }
  return buffer_.size();
}

// Goes through the records at the end of a file or service header. Each gives its size, counted
// from its type field on, and a type. Nothing is read if the fixed fields already ran past
// extraStart, and a size of 0 or beyond the header ends the walk.
void Archive::ReadExtra50(EntryRecord* e, size_t extraStart) {
  if (extraStart < buffer_.position()) return;
  buffer_.SetPosition(extraStart);
  while (buffer_.Left() >= 2) {
    uint64_t recordSize = buffer_.GetVint();
    if (recordSize == 0 || recordSize > buffer_.Left()) break;
    size_t next = buffer_.position() + size_t(recordSize);
    uint64_t recordType = buffer_.GetVint();
    switch (recordType) {
      case 1: {  // encryption
        uint64_t version = buffer_.GetVint();
        // An unknown version leaves the entry marked as not encrypted; only the warning tells of
        // it.
        if (version != 0) {
          exit_->Record(kExitWarning);
          break;
        }
        e->encrypted = true;
        e->saltPresent = true;
        e->cipherMethod = 5;
        {
          uint64_t flags = buffer_.GetVint();
          e->kdfExponent = buffer_.Get1();
          buffer_.GetBytes(e->salt, 16);
          buffer_.GetBytes(e->iv, 16);
          e->useMac = flags & 0x02;
          if (flags & 0x01) {
            uint8_t check[12];
            buffer_.GetBytes(check, 12);
            // The check value counts only when its own digest agrees.
            uint8_t digest[32];
            unsigned int len = 32;
            EVP_Digest(check, 8, digest, &len, EVP_sha256(), nullptr);
            if (memcmp(digest, check + 8, 4) == 0) {
              e->checkPresent = true;
              memcpy(e->check, check, 8);
            }
          }
        }
        break;
      }
      case 2:  // hash
        if (buffer_.GetVint() == 0) {
          // This digest takes the place of a CRC32 from the fixed fields, because hash.type names
          // only one of them.
          e->hash.type = kHashBlake2;
          buffer_.GetBytes(e->hash.digest, 32);
        }
        break;
      case 3: {  // times
        if (recordSize < 9) break;
        uint64_t flags = buffer_.GetVint();
        if (flags & 0x02) {
          e->hasModificationTime = true;
          e->modificationTime = (flags & 0x01) ? EntryTimeFromUnix(buffer_.Get4()) : int64_t(buffer_.Get8());
        }
        break;
      }
      case 4: {  // version
        if (recordSize < 1) break;
        buffer_.GetVint();
        uint64_t version = buffer_.GetVint();
        if (version != 0 && e->headerType == kHeadFile) {
          e->versionSuffix = true;
          // The version becomes part of the name, so version 3 of a.txt is a.txt;3. If the result
          // would reach kNameChars, the name stays without it, although versionSuffix is set.
          std::wstring suffix = L";" + std::to_wstring(version);
          if (e->name.size() + suffix.size() < kNameChars) e->name += suffix;
        }
        break;
      }
      case 5:  // redirection
        e->redirectionType = uint32_t(buffer_.GetVint());
        break;
      case 7:
        if (e->headerType == kHeadService) {
          // The data has no length of its own: it is whatever remains of the record after the
          // type.
          size_t n = next > buffer_.position() ? next - buffer_.position() : 0;
          e->serviceData.resize(n);
          buffer_.GetBytes(e->serviceData.data(), n);
        }
        break;
      default:
        break;
    }
    if (next > buffer_.size()) break;
    // Jumps by the stored size and not by what was read, so unknown types and fields left unread
    // do not upset the records after them.
    buffer_.SetPosition(next);
  }
}

}  // namespace DecRarEngine
