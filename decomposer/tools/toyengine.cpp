/*
 * Walks and rebuilds a simple container: a magic, then records made of a name line, a decimal
 * length line and that many raw bytes. Decompose claims the object by its magic, offers each
 * member to the sink, copies the wanted ones to temporary files and passes them to ProcessChild.
 * The answers are collected during the walk; if there are any, a second pass over the same input
 * writes a new container, whose path goes back through name. The abort flag and the size limit are
 * atomics set by their own methods and read as the walk goes. ToyContainer builds the same format
 * in memory.
 */
#include "decomposer/tools/toyengine.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;

namespace {

constexpr size_t kChunk = 65536;

// kEnd means no byte was left where a name would start; data that stops anywhere later in a header
// is kBroken.
enum class HeaderRead { kRecord, kEnd, kBroken };

// Reads a name line and a length line. kEnd at a clean end of the data.
HeaderRead ReadHeader(DecFile in, std::string* name, uint64_t* length) {
  name->clear();
  int c = dec_fgetc(in);
  if (c == EOF) return HeaderRead::kEnd;
  while (c != EOF && c != '\n') {
    // Leaves room for the terminator, so an accepted name fits a buffer of kDecNameSize bytes.
    if (name->size() >= kDecNameSize - 1) return HeaderRead::kBroken;
    *name += char(c);
    c = dec_fgetc(in);
  }
  if (c == EOF) return HeaderRead::kBroken;
  uint64_t value = 0;
  int digits = 0;
  for (c = dec_fgetc(in); c != '\n'; c = dec_fgetc(in)) {
    // EOF is negative, so it fails the digit test here and a cut length line cannot loop forever.
    if (c < '0' || c > '9' || digits >= 20) return HeaderRead::kBroken;
    uint64_t next = value * 10 + uint64_t(c - '0');
    // Tested before next is used, so a wrapped product is never kept. The largest value that
    // passes is 1844674407370955160, which makes 18446744073709551609 the largest length; the six
    // values above it are refused too.
    if (value > (UINT64_MAX - 9) / 10) return HeaderRead::kBroken;
    value = next;
    ++digits;
  }
  if (digits == 0) return HeaderRead::kBroken;
  *length = value;
  return HeaderRead::kRecord;
}

// Copies n bytes; false on a short read or a failed write.
bool CopyBytes(DecFile in, DecFile out, uint64_t n, std::vector<char>& buffer, const std::atomic<uint8_t>* abort,
               DECRESULT* code) {
  while (n > 0) {
    // Polled once per chunk, so a cancel takes effect within one buffer's worth of data. The
    // rebuild passes null and runs on regardless of the flag.
    if (abort && abort->load()) {
      *code = DecErr(DECERR_USER_CANCEL);
      return false;
    }
    // Compared in 64 bits before the cast, so a large n is not cut down. With the 65536-byte
    // buffer, 200000 bytes go as three full chunks and one of 3392.
    size_t want = n < buffer.size() ? size_t(n) : buffer.size();
    size_t got = dec_fread(buffer.data(), 1, want, in);
    if (got != want) {
      *code = DecErr(DECERR_CHILD_EXTRACT);
      return false;
    }
    if (dec_fwrite(buffer.data(), 1, got, out) != got) {
      *code = DecErr(DECERR_CHILD_EXTRACT);
      return false;
    }
    n -= got;
  }
  return true;
}

bool WriteRecordHeader(DecFile out, const std::string& name, uint64_t length) {
  // The longest 64-bit value has 20 digits, so with newline and terminator 22 bytes are used.
  char line[32];
  int n = snprintf(line, sizeof line, "%" PRIu64 "\n", length);
  return dec_fwrite(name.data(), 1, name.size(), out) == name.size() && dec_fputc('\n', out) != EOF &&
         dec_fwrite(line, 1, size_t(n), out) == size_t(n);
}

// What the host answered for one member, kept until the container is
// rebuilt.
struct Change {
  // Position among all records, counted from 0 and including skipped ones. The walk appends in
  // rising order, at most one entry per record, and the rebuild relies on that.
  uint64_t index;
  uint16_t action;
  std::unique_ptr<CDecTempFileGuard> file;  // the member's new data (actions 1 and 2)
};

}  // namespace

DECRESULT ToyEngine::AbortProcess(uint8_t flag) {
  abort_.store(flag);
  return 0;
}

// A size below 1 or above kDecMaxExtractSize32 selects kDecMaxExtractSize32 rather than failing.
DECRESULT ToyEngine::SetMaxExtractSize(int64_t size) {
  maxExtract_.store(size >= 1 && size <= int64_t(kDecMaxExtractSize32) ? uint32_t(size) : kDecMaxExtractSize32);
  return 0;
}

// A null list is accepted and reports a count of 0. The incoming count is not read, so a list must
// have room for one entry.
DECRESULT ToyEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  *count = 0;
  if (list) {
    list[0] = kToyEngineId;
    *count = 1;
  }
  return 0;
}

// The name buffer must hold kDecNameSize bytes. An object that is not claimed returns 0 with
// handled 0 and resume 1; once the magic matches, handled stays 1 even if a later step fails.
DECRESULT ToyEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                               uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume) {
    return DecErr(DECERR_INVALID_PARAMS);
  }
  *handled = 0;
  *resume = 0;
  *action = 0;
  name[0] = 0;
  // The identification knows no toy type: a toy container is text (33) or
  // of no type (0) to it, and its magic claims it. Any other type is
  // another format's.
  uint32_t type = 0;
  // With no type to go by, the object is let through and the magic decides.
  if (object->GetProperty(DECPROP_CONTENT_TYPE, &type) < 0) type = kToyEngineId;
  if (type != kToyEngineId && type != 0 && type != 33) {
    *resume = 1;
    return 0;
  }
  uint32_t version = 1;
  if (decomposer->GetOption(kOptEventSinkVersion, &version) < 0) version = 1;

  char path[kDecNameSize];
  uint32_t pathSize = sizeof path;
  object->GetDataFile(path, &pathSize);
  DecStream in(dec_fopen(path, "rb"));
  if (!in) return DecErr(DECERR_CONTAINER_OPEN);
  char magic[sizeof kToyMagic - 1];
  if (dec_fread(magic, 1, sizeof magic, in.get()) != sizeof magic || memcmp(magic, kToyMagic, sizeof magic) != 0) {
    *resume = 1;
    return 0;
  }
  struct stat64 st {};
  if (dec_fstat64(in.get(), &st) != 0) return DecErr(DECERR_CONTAINER_OPEN);
  const uint64_t fileSize = uint64_t(st.st_size);

  object->SetContainerType(kToyEngineId);
  object->SetAttributeStateInitialized();
  *handled = 1;

  std::vector<char> buffer(kChunk);
  std::unique_ptr<char[]> memberName(new char[kDecNameSize]);
  std::vector<Change> changes;
  uint8_t extract = 1;
  // If this fails or extract is not 1, walked stays false: no member is read, OnContainerEnd is
  // not called and nothing is rebuilt.
  DECRESULT rc = sink->OnContainerBegin(object, &extract);
  bool walked = false;
  if (rc >= 0 && extract == 1) {
    uint64_t index = 0;
    // Every continue still advances index, which keeps it in step with the numbering of the
    // rebuild pass.
    for (;; ++index) {
      std::string member;
      uint64_t length = 0;
      HeaderRead header = ReadHeader(in.get(), &member, &length);
      if (header == HeaderRead::kEnd) break;
      rc = sink->OnBeforeStep();
      if (rc < 0) break;
      uint8_t flag = 0;
      // A negative return from the sink ends the walk; otherwise the error concerns this member
      // alone. The flag it fills in is not consulted.
      auto childError = [&](DECRESULT code) {
        return version == 2 ? sink->OnChildErrorEx(object, code, member.c_str(), 2, &flag)
                            : sink->OnChildError(object, code, member.c_str(), &flag);
      };
      if (header == HeaderRead::kBroken) {
        rc = childError(DecErr(DECERR_CHILD_EXTRACT));
        break;  // nothing after a broken header can be found
      }
      int64_t here = dec_ftell64(in.get());
      // A failed or out-of-range position counts as nothing left, which also keeps the unsigned
      // subtraction from wrapping.
      uint64_t left = here >= 0 && uint64_t(here) <= fileSize ? fileSize - uint64_t(here) : 0;
      uint8_t want = 1;
      if (version == 1) {
        rc = sink->OnChildFound(object, 0, member.c_str(), 130, &want);
      } else if (version == 2) {
        rc = sink->OnChildFoundEx(object, 0, member.c_str(), 2, 130, &want);
      } else {
        rc = DecErr(DECERR_BAD_OPTION_1016);
      }
      if (rc < 0) break;
      // A declared length is checked against the limit and the data left
      // before a single byte is copied.
      DECRESULT bad = 0;
      // The limit comes first, so a member both over the limit and longer than the data is
      // reported as over the limit.
      if (length > maxExtract_.load()) {
        bad = DecErr(DECERR_CHILD_SIZE_LIMIT);
      } else if (length > left) {
        bad = DecErr(DECERR_CHILD_EXTRACT);
      } else if (abort_.load()) {
        bad = DecErr(DECERR_USER_CANCEL);
      }
      if (bad < 0 && !want) {
        // The next header lies past the end of the data, so the walk stops, but rc is not negative
        // and the container still ends normally.
        if (length > left) break;
        dec_fseek64(in.get(), int64_t(length), SEEK_CUR);
        continue;
      }
      if (bad < 0) {
        rc = childError(bad);
        if (rc < 0 || length > left) break;
        dec_fseek64(in.get(), int64_t(length), SEEK_CUR);
        continue;
      }
      if (!want) {
        dec_fseek64(in.get(), int64_t(length), SEEK_CUR);
        continue;
      }

      char extension[kDecNameSize];
      GetFileExtension(member.c_str(), 2, extension);
      char temp[kDecNameSize];
      if (CreateTempFile(extension, temp, decomposer) < 0) {
        rc = DecErr(DECERR_TEMPFILE_CREATE);
        break;
      }
      // Owns the file from here on, so the early exits below need no removal of their own.
      auto guard = std::make_unique<CDecTempFileGuard>(temp);
      DECRESULT copyCode = 0;
      {
        DecStream out(dec_fopen(temp, "wb"));
        bool copied = out && CopyBytes(in.get(), out.get(), length, buffer, &abort_, &copyCode);
        if (!out) copyCode = DecErr(DECERR_TEMPFILE_OPEN);
        DecFile raw = out.release();
        // Buffered data may fail to reach the file only at the close, so its result counts; an
        // earlier copy error is kept over it.
        if (raw && dec_fclose(raw) != 0 && copied) copyCode = DecErr(DECERR_TEMPFILE_WRITE);
      }
      if (copyCode < 0) {
        guard->Remove();
        // The copy may have stopped partway, so the seek is absolute: with data at 100 and length
        // 200000, a stop after one chunk leaves the position at 65636, and the next header is at
        // 200100.
        if (dec_fseek64(in.get(), here + int64_t(length), SEEK_SET) != 0) copyCode = DecErr(DECERR_CHILD_EXTRACT);
        rc = childError(copyCode);
        if (rc < 0) break;
        continue;
      }

      uint16_t memberAction = 0;
      memberName[0] = 0;
      {
        // The scope ends the child object before its data file is handed to changes or removed.
        CDecObj child(object);
        child.SetName(member.c_str());
        child.SetNameType(2);
        child.SetDataFile(temp);
        child.SetCanDelete(1);
        child.SetCanModify(1);
        child.SetCanReplace(1);
        child.SetCanRename(1);
        child.SetNameCharset(130);
        child.SetUncompressedSize(uint32_t(length), uint32_t(length >> 32));
        child.SetCompressedSize(uint32_t(length), uint32_t(length >> 32));
        rc = decomposer->ProcessChild(&child, sink, &memberAction, memberName.get());
      }
      if (memberAction == kDecActionReplaced) {
        // The replacement is ours to keep until the rebuild, then to remove.
        auto replacement = std::make_unique<CDecTempFileGuard>(memberName.get());
        // The guard is made before rc is checked, so a replacement that came with an error is not
        // left without an owner.
        if (rc >= 0) changes.push_back(Change{index, memberAction, std::move(replacement)});
      } else if (memberAction == kDecActionChanged || memberAction == kDecActionDelete) {
        // A changed member was modified in its own temporary file, so that file's guard moves into
        // the list; a deletion needs no data.
        changes.push_back(Change{index, memberAction,
                                 memberAction == kDecActionChanged ? std::move(guard) : nullptr});
      } else if (memberAction != kDecActionNone) {
        rc = DecErr(DECERR_GENERIC);
      }
      if (rc < 0) break;
    }
    // OnContainerEnd is called only for a walk that ended without error, and a negative answer
    // from it also prevents the rebuild.
    walked = rc >= 0;
    if (walked) rc = sink->OnContainerEnd(object, 0);
  }

  if (rc >= 0 && walked && !changes.empty()) {
    // Rebuild: unchanged records are copied as they stand, changed ones
    // from their new data, deleted ones left out.
    char rebuilt[kDecNameSize];
    bool ok = CreateTempFile(".toy", rebuilt, decomposer) >= 0;
    CDecTempFileGuard rebuiltGuard(ok ? rebuilt : nullptr);
    DecStream out(ok ? dec_fopen(rebuilt, "wb") : nullptr);
    ok = out && dec_fseek64(in.get(), int64_t(sizeof kToyMagic - 1), SEEK_SET) == 0 &&
         dec_fwrite(kToyMagic, 1, sizeof kToyMagic - 1, out.get()) == sizeof kToyMagic - 1;
    size_t next = 0;
    for (uint64_t index = 0; ok; ++index) {
      std::string member;
      uint64_t length = 0;
      HeaderRead header = ReadHeader(in.get(), &member, &length);
      if (header != HeaderRead::kRecord) break;  // a broken tail was never a member
      int64_t here = dec_ftell64(in.get());
      uint64_t left = here >= 0 && uint64_t(here) <= fileSize ? fileSize - uint64_t(here) : 0;
      if (length > left) break;
      // Both sequences rise, so one cursor is enough: with changes at 1 and 4, records 0, 2 and 3
      // find no match and are copied.
      const Change* change = next < changes.size() && changes[next].index == index ? &changes[next++] : nullptr;
      DECRESULT code = 0;
      if (!change) {
        ok = WriteRecordHeader(out.get(), member, length) && CopyBytes(in.get(), out.get(), length, buffer, nullptr, &code);
      } else {
        // Steps over the old data before the action is looked at, so the input stands at the next
        // header for deletions and replacements alike.
        dec_fseek64(in.get(), int64_t(length), SEEK_CUR);
        if (change->action == kDecActionDelete) continue;
        DecStream data(dec_fopen(change->file->Path(), "rb"));
        struct stat64 ds {};
        // The length line comes from the new file's size, not the old record: 8 bytes replaced by
        // "REPLACEMENT" are written with length 11.
        ok = data && dec_fstat64(data.get(), &ds) == 0 && WriteRecordHeader(out.get(), member, uint64_t(ds.st_size)) &&
             CopyBytes(data.get(), out.get(), uint64_t(ds.st_size), buffer, nullptr, &code);
      }
    }
    DecFile raw = out.release();
    if (raw && dec_fclose(raw) != 0) ok = false;
    if (ok) {
      // From here the caller owns the rebuilt file; on failure the guard keeps it and the caller
      // gets no name.
      rebuiltGuard.Release();
      *action = kDecActionReplaced;
      snprintf(name, kDecNameSize, "%s", rebuilt);
    } else {
      rc = DecErr(DECERR_CONTAINER_UPDATE);
    }
  }
  changes.clear();
  DecFile raw = in.release();
  // The name is non-empty only after a successful rebuild, so a failed close withdraws that result
  // and removes its file. An earlier error code is kept.
  if (dec_fclose(raw) != 0) {
    if (name[0]) dec_remove(name);
    name[0] = 0;
    *action = 0;
    if (rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  }
  return rc;
}

// The member {"a", "aaa"} becomes "a", newline, "3", newline, "aaa"; an empty list gives the magic
// alone. Names must not contain a newline, since ReadHeader ends the name at the first one.
std::string ToyContainer(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = kToyMagic;
  for (const auto& [name, data] : members) {
    out += name;
    out += '\n';
    out += std::to_string(data.size());
    out += '\n';
    out += data;
  }
  return out;
}
