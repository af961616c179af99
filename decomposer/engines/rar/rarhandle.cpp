/*
 * Walks an archive entry by entry and turns every outcome into a library code. OpenArchive yields
 * a handle, then ReadEntryHeader finds a file header and ProcessEntry acts on that same current
 * header, so the two are called in turn. The bodies of these three run inside Guarded, which maps
 * exceptions to codes. The password is shared state in the handle: archive and extractor both draw
 * it from TakePassword, and wiping it is what makes the callback be asked again.
 */
#include "decomposer/engines/rar/rarhandle.h"

#include <openssl/crypto.h>

#include <cstring>

#include <cstring>
#include <ctime>
#include <new>

#include "decomposer/engines/rar/rarnames.h"

namespace DecRarEngine {

namespace {

// Runs f, turning the library's exit exception and allocation failures
// into library codes.
template <typename F>
int Guarded(ArchiveHandle* handle, F f) {
  try {
    return f();
  } catch (const RAR_EXIT& e) {
    // A result already recorded in the handle is more exact than the exit code, so it wins. Other
    // exception types pass through.
    if (handle->lastResult) return handle->lastResult;
    return LibCodeOfExit(e.code);
  } catch (const std::bad_alloc&) {
    return kLibNoMemory;
  }
}

}  // namespace

// Packs the UTC time into DOS bit fields; 0 means it cannot be expressed. For 1980-01-01 00:00:00
// the seconds are 315532800, the year field is 0, and month 1 << 21 with day 1 << 16 gives
// 0x00210000.
uint32_t DosTimeFromEntryTime(EntryTime time) {
  int64_t seconds = time / 10000000 - 11644473600LL;
  if (seconds < 315532800) return 0;  // before 1980: no DOS form
  time_t t = time_t(seconds);
  struct tm tm {};
  // The year field has seven bits, so 1980 + 127 = 2107 is the last year that fits.
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 2107) return 0;
  return uint32_t(tm.tm_year + 1900 - 1980) << 25 | uint32_t(tm.tm_mon + 1) << 21 | uint32_t(tm.tm_mday) << 16 |
         uint32_t(tm.tm_hour) << 11 | uint32_t(tm.tm_min) << 5 | uint32_t(tm.tm_sec / 2);
}

std::unique_ptr<ArchiveHandle> OpenArchive(const char* path, uint32_t startOffset, const ExtractLimits& limits,
                                           int* result) {
  *result = kLibOk;
  std::unique_ptr<ArchiveHandle> handle;
  try {
    // Allocated outside Guarded, which needs an existing handle to consult.
    handle = std::make_unique<ArchiveHandle>(limits);
  } catch (const std::bad_alloc&) {
    *result = kLibNoMemory;
    return nullptr;
  }
  ArchiveHandle* h = handle.get();
  *result = Guarded(h, [&]() -> int {
    h->archive.SetStartOffset(startOffset);
    if (!h->archive.Open(path)) return kLibOpen;
    if (!h->archive.OpenCheck(true)) {
      if (h->lastResult) return h->lastResult;
      uint32_t code = h->exit.Code();
      // A failed check without an error exit code means that no archive was recognised.
      return code == kExitSuccess || code == kExitWarning ? int(kLibNotArchive) : LibCodeOfExit(code);
    }
    return kLibOk;
  });
  if (*result == kLibRead) *result = kLibNotArchive;  // a read error while looking for the marker
  if (*result != kLibOk) return nullptr;
  return handle;
}

int ReadEntryHeader(ArchiveHandle* h, EntryInfo* info) {
  if (!h) return kLibOpen;
  return Guarded(h, [&]() -> int {
    uint32_t code = 0;
    Archive& a = h->archive;
    size_t found = a.FindBlock(kHeadFile, &code);
    // A wrong password for enciphered headers is asked again, three
    // times in all.
    for (int attempt = 1; found == 0 && attempt < 3 && a.badHeaderPassword(); ++attempt) {
      // TakePassword calls the callback only while no password is held, so the rejected one has to
      // go before the retry.
      h->WipePassword();
      if (!a.RetryHeader()) break;
      found = a.FindBlock(kHeadFile, &code);
    }
    if (found == 0) {
      // The order of these tests decides the answer: kLibEnd is left for the case where no error,
      // password problem, announced next volume or broken header explains the missing entry.
      if (code) return kLibOpen;
      if (a.passwordMissing() || a.headerDecryptionFailed()) return kLibBadPassword;
      if (a.volume() && a.currentType() == kHeadEnd && a.endHead().nextVolume) return kLibOpen;
      if (a.headerBroken()) return kLibBadData;
      return kLibEnd;
    }
    const EntryRecord& e = a.fileHead();
    // A directory is passed over at once and info stays untouched; kLibSkipped tells this apart
    // from an entry that was filled in.
    if (e.directory) {
      int skipped = ProcessEntry(h, kOpSkip, nullptr);
      return skipped == kLibOk ? int(kLibSkipped) : skipped;
    }
    *info = EntryInfo{};
    info->wideName = e.name;
    info->name = Utf8FromWide(e.name, 1023);
    info->flags = (e.splitBefore ? 0x01 : 0) | (e.splitAfter ? 0x02 : 0) | (e.encrypted ? 0x04 : 0) |
                  (e.solid ? 0x10 : 0) | (e.directory ? 0x20 : 0);
    info->packedSize = uint64_t(e.packedSize < 0 ? 0 : e.packedSize);
    info->unpackedSize = uint64_t(e.unpackedSize < 0 ? 0 : e.unpackedSize);
    info->hostSystem = e.hostType == kHostWindows ? 2 : 3;
    info->crc = e.hash.type == kHashCrc32 || e.hash.type == kHashRar14 ? e.hash.crc : 0;
    info->dosTime = e.dosTime ? e.dosTime : e.hasModificationTime ? DosTimeFromEntryTime(e.modificationTime) : 0;
    // For the 5.0 format the version is reported as 50 or, for anything else, 200; older formats
    // pass theirs through.
    info->unpackVersion = a.format() == kFormat50 ? (e.unpackVersion == 50 ? 50 : 200) : e.unpackVersion;
    // Method 0 is reported as 0x30 and method 5 as 0x35.
    info->method = uint32_t(e.method) + 0x30;
    info->attributes = e.attributes;
    info->dictionaryKB = uint32_t(e.windowSize >> 10);
    info->hashType = e.hash.type == kHashBlake2 ? 2 : e.hash.type == kHashNone ? 0 : 1;
    if (e.hash.type == kHashBlake2) memcpy(info->hash, e.hash.digest, 32);
    info->linkType = e.redirectionType;
    info->nameCharset = 10;
    return kLibOk;
  });
}

int ProcessEntry(ArchiveHandle* h, Operation operation, const char* path) {
  if (!h) return kLibOpen;
  // Guarded prefers lastResult to the exit code, so a value from an earlier call would hide this
  // call's outcome.
  h->lastResult = 0;
  return Guarded(h, [&]() -> int {
    Archive& a = h->archive;
    const EntryRecord& e = a.fileHead();
    const bool solidStream = a.solid() || e.solid;
    if (operation == kOpSkip || a.currentType() != kHeadFile) {
      // In a solid stream later entries need this one's window: decode it
      // with the output discarded (same limits). Split entries are never
      // decoded, and nothing past this volume is opened.
      if (operation == kOpSkip && a.currentType() == kHeadFile && solidStream && !e.directory && !e.splitBefore &&
          !e.splitAfter && e.method != 0) {
        int r = h->extractor.ExtractEntry(nullptr, true);
        return r == kLibOk ? int(kLibOk) : r;
      }
      return a.SkipToNextBlock() ? int(kLibOk) : int(kLibOpen);
    }
    if (e.splitBefore || e.splitAfter) {
      // Not extracted: its data is not all in this volume.
      if (solidStream) h->extractor.MarkSolidBroken();
      if (!a.SkipToNextBlock()) return kLibOpen;
      // An entry split on both sides answers kLibSplit; kLibContinued means that it only began in
      // an earlier volume.
      return e.splitAfter ? kLibSplit : kLibContinued;
    }
    // Each encrypted entry of a plain archive asks for its password anew;
    // a wrong one is asked again, at most three times in all.
    if (!a.solid() && !a.headersEncrypted()) h->WipePassword();
    int r = kLibOk;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Testing passes a null path: the output is discarded, but the entry's limits still apply
      // because windowOnly stays false.
      r = h->extractor.ExtractEntry(operation == kOpExtract ? path : nullptr);
      if (!e.encrypted || r != kLibBadPassword) break;
      h->WipePassword();
    }
    return r;
  });
}

bool ArchiveHandle::TakePassword(std::string* out) {
  // The callback's answer is stored in the handle, so later entries reuse it until it is wiped.
  // The local copy is cleansed here; the copy in out is the caller's to clear.
  if (password.empty() && passwordCallback) {
    std::string given;
    if (passwordCallback(&given)) SetPassword(this, given.c_str());
    if (!given.empty()) OPENSSL_cleanse(&given[0], given.size());
  }
  if (password.empty()) return false;
  *out = password;
  return true;
}

void ArchiveHandle::WipePassword() {
  // clear() only resets the length, so the bytes are overwritten first, while size() still covers
  // them.
  if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
  password.clear();
}

// Null text just clears the password. Text must not point into h->password, which is wiped before
// the copy is made.
void SetPassword(ArchiveHandle* h, const char* text) {
  if (!h) return;
  h->WipePassword();
  if (text) h->password.assign(text, strnlen(text, 127));
}

void SetPasswordCallback(ArchiveHandle* h, std::function<bool(std::string*)> callback) {
  if (h) h->passwordCallback = std::move(callback);
}

// Takes ownership: the handle is destroyed on return whatever Close answers, and its destructor
// wipes the password.
int CloseArchive(std::unique_ptr<ArchiveHandle> handle) {
  if (!handle) return kLibClose;
  bool closed = handle->archive.Close();
  return closed ? kLibOk : kLibClose;
}

}  // namespace DecRarEngine
