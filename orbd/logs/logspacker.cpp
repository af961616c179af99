/*
 * Builds one upload pack and reports its outcome to the packers that contributed. PackToMemory
 * first asks each packer for its count, then lets each write its share to a temporary file,
 * appends the header and reads the file back. The packers stay in place afterwards so that
 * UploadResult can reach them, until the next PackToMemory replaces them.
 */
#include "orbd/logs/logspacker.h"

#include <fcntl.h>

#include <cstring>
#include <exception>
#include <new>

#include "orbd/core/orblog.h"
#include "orbd/logs/extlogpacker.h"
#include "orbd/logs/syslogpacker.h"

namespace orb {

void PackfileHeader::Init() {
  memset(bytes, 0, sizeof bytes);
  SetWord(0, kPackfileHeaderSize);
  // Entries are 12 bytes: offset, size and count. An offset of 0xFFFFFFFF marks a section that is
  // absent. The loop covers 12 to 96; the extension entry at 128 lies behind the signature and
  // needs its own line.
  for (uint32_t entry = 12; entry < kSignatureOffset; entry += 12) SetWord(entry, 0xFFFFFFFF);
  SetWord(kExtLogEntryOffset, 0xFFFFFFFF);
  static const uint8_t kSignature[12] = {0xFA, 0xFB, 't', 'a', 'r', 'v', 'a', 'n', 'e', 'l', 'o', 'g'};
  memcpy(bytes + kSignatureOffset, kSignature, sizeof kSignature);
}

// Assembling the word byte by byte gives the same result on any host byte order.
uint32_t PackfileHeader::Word(uint32_t offset) const {
  return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
         uint32_t(bytes[offset + 3]) << 24;
}

void PackfileHeader::SetWord(uint32_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

// The offset is taken from word 4 before that word grows, so sections must be added in the order
// they were written. Sections of 500 and 300 bytes get offsets 0 and 500, and word 4 ends at 800.
void PackfileHeader::AddSection(uint32_t entryOffset, uint32_t flag, uint32_t size, uint32_t count) {
  SetWord(8, Word(8) | flag);
  SetWord(entryOffset, SectionsSize());
  SetWord(entryOffset + 4, size);
  SetWord(entryOffset + 8, count);
  SetWord(4, SectionsSize() + size);
}

// One object for the whole process, so unconfirmed records survive the packers that read them.
PendingExtRecords* PendingExtRecords::Process() {
  static PendingExtRecords pending;
  return &pending;
}

// With a limit of 100 and counts of 300 and 100, the shares are 75 and 25. A share of 0 is raised
// to 1, so the sum can slightly exceed the limit. Below the limit the count grows, 10 of 20
// becoming 50, so a packer must stop by itself when its records run out.
void ILogPacker::NormalizeSendCount(int totalCount) {
  log::Debug(kPackerCategory, "NormalizeSendCount total_count = " + std::to_string(totalCount) +
                                  " count_to_pack_= " + std::to_string(count_to_pack_));
  if (totalCount <= 0) return;
  const int64_t share = int64_t(maxrecords_) * count_to_pack_ / totalCount;
  count_to_pack_ = share == 0 ? 1 : int(share);
  log::Debug(kPackerCategory, "NormalizeSendCount count_to_pack_ = " + std::to_string(count_to_pack_));
}

LogsPacker::LogsPacker(UploadPositions* positions, PendingExtRecords* pending)
    : positions_(positions), pending_(pending) {}

LogsPacker::~LogsPacker() {
  packers_.clear();
  CloseFile();
}

void LogsPacker::CloseFile() {
  if (file_) fclose(file_);
  file_ = nullptr;
}

int LogsPacker::PackToMemory(int logTypes, int maxRecords, const cve::CVEContext* context, IKoLog* eventLog,
                             std::vector<unsigned char>& out) {
  if (!context || !eventLog) return -1;
  logTypes_ = logTypes;
  maxrecords_ = maxRecords;
  context_ = context;
  eventLog_ = eventLog;
  log::Debug(kPackerCategory, "max log records: " + std::to_string(maxRecords));
  log::Debug(kPackerCategory, "upload syslog.log: " + std::to_string(logTypes & 1));
  log::Debug(kPackerCategory, "upload scanbroker.log: " + std::to_string(logTypes & 0x40));

  // tmpfile(3) is unlinked at once; no child may inherit its descriptor.
  CloseFile();
  file_ = tmpfile();
  if (!file_) return -1;
  fcntl(fileno(file_), F_SETFD, FD_CLOEXEC);

  // Fresh packers drop any outcome not yet reported. Their order here is the order of the sections
  // in the pack.
  packers_.clear();
  if (auto* sys = new (std::nothrow) SysLogPacker(positions_)) packers_.emplace_back(sys);
  if (auto* ext = new (std::nothrow) ExtLogPacker(positions_, pending_)) packers_.emplace_back(ext);
  if (packers_.empty()) return -1;

  int total = 0;
  // Counting finishes before any packing because each share depends on the total. A packer whose
  // Init fails stays in the list, so its Pack has to return 0.
  for (auto& packer : packers_) {
    if (!packer->Init(logTypes_, maxrecords_, context_, eventLog_)) continue;
    const int count = packer->CountToPack();
    if (count > 0) total += count;
  }
  log::Debug(kPackerCategory, "total count to upload: " + std::to_string(total));
  if (total <= 0) return total;

  const int built = InitPackfileHeader(total);
  log::Debug(kPackerCategory, "Result of packing file: " + std::to_string(built));
  if (built <= 0) return built;
  return FileToMemory(out);
}

int LogsPacker::InitPackfileHeader(int totalCount) {
  log::Debug(kPackerCategory, "InitPackfileHeader()");
  header_.Init();
  int64_t sections = 0;
  for (auto& packer : packers_) {
    const int size = packer->Pack(file_, totalCount);
    // One failed section abandons the whole pack; a size of 0 just leaves that section's entry
    // marked absent.
    if (size < 0) return -1;
    if (size > 0) {
      sections += size;
      packer->UpdatePackfileHeader(&header_, size);
    }
  }
  if (header_.SectionsSize() == 0) return 0;
  // The header goes last because its offsets and counts are known only once the sections are
  // written.
  if (fseek(file_, 0, SEEK_END) != 0) return -1;
  if (fwrite(header_.bytes, 1, kPackfileHeaderSize, file_) != kPackfileHeaderSize) return -1;
  if (fflush(file_) != 0) return -1;
  return int(kPackfileHeaderSize + sections);
}

// Failures return 0 rather than -1, and `out` must arrive empty. A single 48-byte section gives a
// length of 48 + 140 = 188.
int LogsPacker::FileToMemory(std::vector<unsigned char>& out) {
  log::Debug(kPackerCategory, "FileToMemory()");
  try {
    if (!out.empty()) {
      log::Error(kPackerCategory, "FileToMemory FileData is not empty");
      return 0;
    }
    if (fseek(file_, 0, SEEK_SET) != 0) {
      log::Error(kPackerCategory, "FileToMemory SEEK_SET failed");
      return 0;
    }
    const size_t length = size_t(header_.SectionsSize()) + kPackfileHeaderSize;
    try {
      out.resize(length);
    } catch (const std::bad_alloc&) {
      log::Error(kPackerCategory, "FileToMemory Failed to allocate memory");
      return 0;
    }
    if (fread(out.data(), 1, length, file_) != length) {
      log::Error(kPackerCategory, "FileToMemory Not able to read the entire file");
      out.clear();
      return 0;
    }
    log::Debug(kPackerCategory, "FileToMemory created vector of size = " + std::to_string(length));
    return int(out.size());
  } catch (const std::exception& e) {
    log::Error(kPackerCategory, std::string("FileToMemory exception occured: ") + e.what());
    out.clear();
    return 0;
  }
}

// Before the first pack the list is empty and this does nothing.
void LogsPacker::UploadResult(bool success) {
  log::Debug(kPackerCategory, std::string("result of upload: ") + (success ? "1" : "0"));
  for (auto& packer : packers_) packer->PostUpload(success);
}

}  // namespace orb
