#include "decomposer/engines/ace/aceextract.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/core/budget/walkbudget.h"

namespace KorACE {

namespace {

std::recursive_mutex& ExtractorLock() {
  static std::recursive_mutex lock;
  return lock;
}

// How many archives the calling thread holds open (nested ones included).
thread_local int tDepth = 0;

constexpr size_t kChunk = 65536;
constexpr uint64_t kAceBudget = 20971520;

}  // namespace

std::atomic<uint32_t>& AceAbortFlag() {
  static std::atomic<uint32_t> flag{0};
  return flag;
}

int32_t CACEArchive::MapStatus(int32_t status) {
  using namespace decomposer;
  if (status < 0) return status;
  switch (status) {
    case kAceOk: return 0;
    case kAceNoMemory: return DecErr(DECERR_OUT_OF_MEMORY);
    case kAceOpenFailed: return DecErr(DECERR_CONTAINER_OPEN);
    case kAceSeekFailed: return DecErr(DECERR_CONTAINER_ACCESS);
    case kAceOutputCreate: return DecErr(DECERR_TEMPFILE_CREATE);
    case kAceOutputOpen: return DecErr(DECERR_TEMPFILE_OPEN);
    case kAceOutputWrite: return DecErr(DECERR_TEMPFILE_WRITE);
    case kAceBadCrc: return DecErr(DECERR_CHILD_EXTRACT);
    case kAceBadPassword: return DecErr(DECERR_CHILD_DECRYPT);
    case kAceRatio: return DecErr(DECERR_CHILD_RATIO_LIMIT);
    case kAceMalformed: return DecErr(DECERR_MALFORMED);
    case kAceVolumeFirst: return DecErr(DECERR_CHILD_SPLIT);
    case kAceVolumeLater: return DecErr(DECERR_CHILD_SPLIT_PART);
    case kAceDecoderFault: return DecErr(DECERR_CHILD_EXTRACT);
    case kAceAborted: return DecErr(DECERR_USER_CANCEL);
    default: return DecErr(DECERR_GENERIC);
  }
}

CACEArchive::CACEArchive(const char* path) : path_(path ? path : "") {
  ExtractorLock().lock();
  outermost_ = tDepth++ == 0;
  // The archive path is used as given: no separators rewritten.
  if (!reader_.Open(path_.c_str())) {
    code_ = MapStatus(reader_.Status());
    return;
  }
  bool found = reader_.FindMainHeader(kAceSearchBlocks, &main_);
  status_ = reader_.Status();
  recognised_ = found && status_ == kAceOk;
  code_ = recognised_ ? 0 : MapStatus(status_);
  reader_.Close();
}

CACEArchive::~CACEArchive() {
  reader_.Close();
  --tDepth;
  ExtractorLock().unlock();
}

bool CACEArchive::IsACE(int32_t* code) const {
  if (code) *code = recognised_ ? 0 : code_;
  return recognised_;
}

int32_t CACEArchive::ListingWalk(uint32_t* members, uint32_t* dictionaryBits) {
  *members = 0;
  *dictionaryBits = 0;
  if (!reader_.Open(path_.c_str())) return reader_.Status();
  if (!reader_.Seek(main_.offset)) return reader_.Status();
  AceRecord record;
  while (reader_.Next(&record) == 1) {
    if (!record.IsFile()) continue;
    ++*members;
    if (record.method == kAceMethodLz77 || record.method == kAceMethodBlocked) {
      *dictionaryBits = std::max<uint32_t>(*dictionaryBits, 10 + (record.parameters & 15));
    }
  }
  int32_t status = reader_.Status();
  reader_.Close();
  return status;
}

int32_t CACEArchive::Extract(void* context, const AceLimits& limits, AceBeforeMember before, AceAfterMember after,
                             AcePasswordNeeded password) {
  context_ = context;
  password_ = password;
  // A nested pass keeps an abort raised for the pass around it.
  if (outermost_) AceAbortFlag().store(0);
  status_ = kAceOk;
  if (!recognised_) {
    status_ = kAceMalformed;
    return MapStatus(status_);
  }
  // Every header is read and checked before any member is handed on.
  uint32_t selected = 0, dictionaryBits = 0;
  status_ = ListingWalk(&selected, &dictionaryBits);
  if (status_ != kAceOk) return MapStatus(status_);
  if (dictionaryBits != 0) {
    // One window for the pass, as large as the largest dictionary (4 MiB
    // at most, and for volumes), one bit less while it cannot be had.
    uint32_t bits = (main_.flags & kAceMainMultiVolume) ? AceLz77::kMaxWindowBits
                                                        : std::min(dictionaryBits, AceLz77::kMaxWindowBits);
    lz_.reset(new (std::nothrow) AceLz77());
    while (lz_ && bits >= 10 && !lz_->SetWindow(bits)) --bits;
    if (!lz_ || lz_->WindowBits() == 0) {
      status_ = kAceNoMemory;
      return MapStatus(status_);
    }
    // What the archive's 20 MiB leave beside the window and the delta
    // buffers is for picture lines.
    const uint64_t used = (uint64_t(1) << lz_->WindowBits()) + 2 * AceLz77::kSideSize + 32768;
    lz_->SetBudget(kAceBudget > used ? kAceBudget - used : 0);
    windowUsed_ = false;
  }
  if ((main_.flags & kAceMainSolid) && main_.volume != 0) {
    status_ = kAceVolumeLater;
    return MapStatus(status_);
  }
  const int32_t volumeStatus = main_.volume == 0 ? kAceVolumeFirst : kAceVolumeLater;
  reader_.SetVolume(main_.volume);
  if (!reader_.Open(path_.c_str()) || !reader_.Seek(main_.offset)) {
    status_ = reader_.Status();
    return MapStatus(status_);
  }
  AceRecord record;
  if (reader_.Next(&record) != 1) {
    status_ = reader_.Status() ? reader_.Status() : kAceMalformed;
    return MapStatus(status_);
  }
  bool continues = false;
  while (selected > 0 && status_ == kAceOk) {
    if (AceAbortFlag().load()) {
      status_ = kAceAborted;
      break;
    }
    if (reader_.Next(&record) != 1) {
      status_ = reader_.Status();
      if (status_ == kAceOk && continues) status_ = volumeStatus;
      break;
    }
    if (!record.IsFile()) continue;
    continues = record.flags & kAceFileToNext;
    if (record.attributes & 0x10) continue;
    if (record.flags & kAceFileFromPrevious) {
      status_ = volumeStatus;
      break;
    }
    FileInfo info;
    info.name = record.name;
    info.size = record.size;
    info.packedSize = record.packedSize;
    info.attributes = record.attributes;
    const uint32_t t = record.time;
    info.day = (t >> 16) & 0x1F;
    info.month = (t >> 21) & 0xF;
    info.year = 1980 + (t >> 25);
    info.hour = (t >> 11) & 0x1F;
    info.minute = (t >> 5) & 0x3F;
    info.second = 2 * (t & 0x1F);
    if (info.minute > 60 || info.hour > 24 || info.month > 12) {
      status_ = kAceMalformed;
      break;
    }
    if (record.packedSize > record.size) {
      // Encrypted members are padded to whole 8-byte blocks.
      const uint64_t rounded = (record.flags & kAceFileEncrypted) ? ((record.size + 7) & ~uint64_t(7)) : record.size;
      if (record.size >= (uint64_t(1) << 52) ||
          (record.packedSize > rounded && record.packedSize > uint64_t(double(record.size) * 1.15))) {
        status_ = kAceMalformed;
        break;
      }
    }
    bool extract = true;
    std::string output;
    int32_t answer = before(context, info, &extract, &output);
    if (answer != 0) {
      status_ = answer;
      break;
    }
    --selected;
    if (!extract) {
      // A solid archive's later members need the window this one fills.
      if ((main_.flags & kAceMainSolid) && (record.method == kAceMethodLz77 || record.method == kAceMethodBlocked) &&
          !(record.flags & kAceFileEncrypted)) {
        AceLimits none;
        Unpack(record, nullptr, none);
      }
      continue;
    }
    int32_t member = ExtractMember(record, output, limits);
    bool stop = false;
    answer = after(context, member, &stop);
    if (stop) {
      status_ = answer;
      break;
    }
    status_ = kAceOk;
  }
  reader_.Close();
  cipher_.Wipe();
  return MapStatus(status_);
}

int32_t CACEArchive::ExtractMember(const AceRecord& record, const std::string& output, const AceLimits& limits) {
  // The output path is the engine's own temporary file: used as given.
  DecFile out = dec_fopen(output.c_str(), "w+b");
  if (!out) return kAceOutputOpen;
  int32_t status = Unpack(record, out, limits);
  if (dec_fclose(out) != 0 && status == kAceOk) status = kAceOutputWrite;
  return status;
}

size_t CACEArchive::ReadPacked(uint8_t* buffer, size_t count) {
  if (!encrypted_) return reader_.ReadData(buffer, count);
  auto readFull = [this](uint8_t* to, size_t n) {
    size_t have = 0;
    while (have < n) {
      size_t got = reader_.ReadData(to + have, n - have);
      if (got == 0) break;
      have += got;
    }
    return have;
  };
  // The cipher works on whole 8-byte blocks; a block only partly asked for
  // keeps its rest for the next read.
  size_t done = 0;
  while (done < count) {
    if (spareLeft_ == 0) {
      const size_t whole = (count - done) & ~size_t(7);
      if (whole) {
        const size_t got = readFull(buffer + done, whole);
        const size_t blocks = got & ~size_t(7);
        cipher_.Decrypt(buffer + done, blocks);
        done += blocks;
        if (got != whole) break;  // the data area ends (a ragged tail is not data)
        continue;
      }
      if (readFull(spare_, 8) != 8) break;
      cipher_.Decrypt(spare_, 8);
      spareAt_ = 0;
      spareLeft_ = 8;
    }
    const size_t n = std::min(spareLeft_, count - done);
    memcpy(buffer + done, spare_ + spareAt_, n);
    spareAt_ += n;
    spareLeft_ -= n;
    done += n;
  }
  return done;
}

int32_t CACEArchive::Unpack(const AceRecord& record, DecFile out, const AceLimits& limits) {
  int32_t status = kAceOk;
  encrypted_ = (record.flags & kAceFileEncrypted) != 0;
  spareAt_ = spareLeft_ = 0;
  if (encrypted_) {
    cipher_.Restart();
    char password[AceCipher::kMaxPassword * 2 + 17] = {};
    const int32_t answer = password_ ? password_(context_, password, 128) : -1;
    if (answer < 0) {
      status = kAceBadPassword;
    } else {
      cipher_.SetKey(password, strnlen(password, 128));
    }
    explicit_bzero(password, sizeof password);
  }
  const uint8_t method = record.method;
  if (status == kAceOk && method != kAceMethodStored && method != kAceMethodLz77 && method != kAceMethodBlocked) {
    status = kAceUnsupported;
  }
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t written = 0, consumed = 0;
  std::vector<uint8_t> chunk;
  if (status == kAceOk) {
    try {
      chunk.resize(kChunk + AceLz77::kMaxMatch);
    } catch (const std::bad_alloc&) {
      status = kAceNoMemory;
    }
  }
  const bool coded = method == kAceMethodLz77 || method == kAceMethodBlocked;
  if (status == kAceOk && coded) {
    if (!lz_ || 10 + (record.parameters & 15u) > lz_->WindowBits()) {
      status = kAceMalformed;
    } else {
      // Later members of a solid archive go on in the same window.
      const bool keep = (main_.flags & kAceMainSolid) && windowUsed_;
      windowUsed_ = true;
      lz_->StartMember([this, &consumed](uint8_t* buffer, size_t count) {
        size_t got = ReadPacked(buffer, count);
        consumed += got;
        return got;
      }, keep, record.size);
    }
  }
  // A member cut short by the size limit in a solid archive is still
  // decoded to its end, without output, so the members behind it come out.
  const bool solid = (main_.flags & kAceMainSolid) != 0;
  int32_t cut = kAceOk;
  while (status == kAceOk) {
    if (AceAbortFlag().load()) {
      status = kAceAborted;
      break;
    }
    size_t n = 0;
    if (coded) {
      n = method == kAceMethodLz77 ? lz_->Decode(chunk.data(), chunk.size(), record.size - written, &status)
                                   : lz_->DecodeBlocked(chunk.data(), chunk.size(), &status);
      if (status != kAceOk) break;
      // A last match past the declared size adds nothing to the member.
      if (n > record.size - written) n = size_t(record.size - written);
      if (n == 0) break;
    } else {
      // A stored member is its data area, never more than it declares.
      uint64_t want = record.size - written;
      if (want > kChunk) want = kChunk;
      n = want ? ReadPacked(chunk.data(), size_t(want)) : 0;
      if (n == 0 || reader_.Status() != kAceOk) {
        if (reader_.Status() != kAceOk) status = reader_.Status();
        break;
      }
      consumed += n;
    }
    crc = AceCrc(crc, chunk.data(), n);
    written += n;
    if (!out) {
      // Decoded for the window alone: its bytes cost the walk's budget as
      // written ones do.
      if (!DecTakeDecodedBytes(n)) {
        status = kAceAborted;
        break;
      }
      continue;
    }
    if (limits.maxRatio != 0 && limits.threshold != 0 && written > limits.threshold &&
        written / std::max<uint64_t>(consumed, 1) > limits.maxRatio) {
      status = kAceRatio;
      break;
    }
    if (limits.maxExtract >= 0 && written > uint64_t(limits.maxExtract)) {
      cut = decomposer::DecErr(decomposer::DECERR_CHILD_SIZE_LIMIT);
      if (!solid || !coded) {
        status = cut;
        break;
      }
      out = nullptr;
      continue;
    }
    if (dec_fwrite(chunk.data(), 1, n, out) != n) {
      status = kAceOutputWrite;
      break;
    }
  }
  encrypted_ = false;
  spareLeft_ = 0;
  explicit_bzero(spare_, sizeof spare_);
  if (cut != kAceOk && (status == kAceOk || status == kAceDecoderFault)) return cut;
  if (status == kAceOk && reader_.Status() != kAceOk) status = reader_.Status();
  if (status == kAceOk && written != record.size) status = kAceDecoderFault;
  if (record.flags & kAceFileEncrypted) {
    // Only the CRC tells a wrong password; a wrong key mostly breaks the
    // stream before that.
    if (status == kAceMalformed || status == kAceDecoderFault) return kAceBadPassword;
    if (status == kAceOk && crc != record.crc) return kAceBadPassword;
    return status;
  }
  if (status == kAceOk && limits.enforceCrc && crc != record.crc) status = kAceBadCrc;
  return status;
}

}  // namespace KorACE
