// The stream handlers of the OLE2 engine: the whole stream (inflated when
// it is a size-prefixed zlib stream, refused when it is encrypted), OLE1
// native packages, and the files of Word's "Data" picture records.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/engines/ole2/cfb/cfbinflate.h"
#include "decomposer/engines/ole2/ssengine.h"
#include "decomposer/engines/ole2/ssworker.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;
using namespace KorCfb;

namespace {

constexpr uint32_t kChunk = 8192;
constexpr uint32_t kRunChunks = 16;  // chunks read at once by a stream's copy
constexpr uint32_t kHandlersEngineId = 18;
constexpr uint32_t kPackageMarker = 0x1111;
constexpr uint32_t kHandlersMaxPath = 4095;

bool NameIs(const uint8_t* raw, const char16_t* name) { return EntryNameIs(raw, name); }

// The encryption markers of Word, Excel and PowerPoint documents, tested on
// the first bytes of their main streams.
bool EncryptedMarker(const char* name, const uint8_t* b, uint32_t n) {
  if (std::strcmp(name, "WordDocument") == 0) return n > 11 && (b[11] & 1);
  if (std::strcmp(name, "Workbook") == 0) {
    if (n <= 26) return false;
    uint16_t r = LoadU16(b + 20);
    if (r == 0x86) r = LoadU16(b + 24);
    return r == 0x2F;
  }
  if (std::strcmp(name, "Current User") == 0)
    return n > 15 && b[12] == 0xDF && b[13] == 0xC4 && b[14] == 0xD1 && b[15] == 0xF3;
  return false;
}

}  // namespace

bool CSSWorker::Aborted() const { return globals_.abort.load() != 0 || DecWalkStopped(); }

bool CSSWorker::StreamName(SSStreamContext* c) {
  uint16_t bytes = LoadU16(c->raw + 64);
  if (bytes > 64) {
    c->skipped = true;
    return false;
  }
  uint16_t units[32];
  for (int i = 0; i < 32; ++i) units[i] = LoadU16(c->raw + 2 * i);
  WideNameToText(units, bytes / 2, c->name, sizeof c->name, nullptr, nullptr);
  return true;
}

bool CSSWorker::SizeAndAbortTests(CSSStream* stream, SSStreamContext* c) {
  if (DecSizeLimitExceeded(globals_, stream->GetSize())) {
    ReportLimit(false);
    c->limitHit = true;
    return false;
  }
  if (Aborted()) {
    ReportLimit(true);
    c->cancelled = true;
    return false;
  }
  return true;
}

uint8_t* CSSWorker::RunBuffer() {
  if (!runBuffer_) {
    try {
      runBuffer_ = std::make_unique_for_overwrite<RunBlock[]>(kRunChunks * kChunk / sizeof(RunBlock));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return RunBytes();
}

DECRESULT CSSWorker::CopyStreamToFile(CSSStream* stream, DecFile out, uint64_t length, uint64_t start,
                                      const char* name, uint32_t firstRun, DecFillBuffer* filled) {
  // The stream is copied in chunks of 8 KiB; up to 16 of them are read at
  // once (one read of the file where their sectors follow each other) and
  // written together, each still checked as if it were read alone: the
  // walk's abort before it, the encryption marker in the first, the end of
  // the stream's data in the one that comes short. A run that fails to read
  // is read again chunk by chunk, so that the child keeps the chunks before
  // the failing one.
  if (length > kChunk) RunBuffer();
  uint32_t chunksOnly = 0;
  for (uint64_t position = start; position < start + length;) {
    const uint64_t left = start + length - position;
    if (runBuffer_ && chunksOnly == 0 && left > kChunk) {
      const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, kRunChunks * kChunk));
      // The caller may have read the first run already.
      const bool haveRun = firstRun != 0 && firstRun == run && position == start;
      firstRun = 0;
      uint32_t got = haveRun ? run : 0;
      if (haveRun || (position + run <= UINT32_MAX &&
                      stream->ReadAt(static_cast<uint32_t>(position), RunBytes(), run, &got) == 0)) {
        DecFillBuffer* const fill = haveRun ? filled : nullptr;
        const uint8_t* bytes = fill ? fill->Data() : RunBytes();
        uint32_t done = 0, ready = 0;
        DECRESULT rc = 0;
        bool end = false;
        while (done < run) {
          if (Aborted()) {
            rc = 1;
            end = true;
            break;
          }
          const uint32_t chunk = std::min(kChunk, run - done);
          const uint32_t have = got > done ? std::min(chunk, got - done) : 0;
          if (position + done == 0 && name && EncryptedMarker(name, bytes, have)) return DecErr(DECERR_CHILD_DECRYPT);
          ready += have;
          done += chunk;
          if (have < chunk) {
            end = true;
            break;
          }
        }
        if (ready && (fill ? dec_fwrite_fill(*fill, ready, out) : dec_fwrite(bytes, 1, ready, out)) != ready) return 1;
        if (end) return rc;
        position += run;
        continue;
      }
      chunksOnly = kRunChunks;
    }
    if (chunksOnly > 0) --chunksOnly;
    if (Aborted()) return 1;
    uint8_t* buffer = buffer_.get();
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(kChunk, left));
    uint32_t got = 0;
    if (position > UINT32_MAX || stream->ReadAt(static_cast<uint32_t>(position), buffer, chunk, &got) != 0) {
      // The child keeps what was read; the container is marked damaged,
      // since the stream's chain ended before its size.
      container_->SetMalformed(kHandlersEngineId, 2);
      return 0;
    }
    if (position == 0 && name && EncryptedMarker(name, buffer, got)) return DecErr(DECERR_CHILD_DECRYPT);
    if (got && dec_fwrite(buffer, 1, got, out) != got) return 1;
    if (got < chunk) return 0;
    position += chunk;
  }
  return 0;
}

DECRESULT CSSWorker::InflateStreamToFile(CSSStream* stream, DecFile out, uint32_t length) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 1;
  std::vector<uint8_t> output(16384);
  uint8_t* input = buffer_.get();
  DECRESULT rc = 1;
  uint64_t written = 0;
  uint32_t position = std::min(length, kChunk), got = 0;
  if (stream->ReadAt(0, input, position, &got) == 0 && got == position && got > 4) {
    z.next_in = input + 4;
    z.avail_in = got - 4;
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    while (true) {
      int zr = inflate(&z, Z_SYNC_FLUSH);
      if (zr != Z_OK && zr != Z_STREAM_END) break;
      size_t filled = output.size() - z.avail_out;
      if (zr == Z_STREAM_END || z.avail_out == 0) {
        // Inflated bytes count against the size limit like stored ones.
        written += filled;
        if (DecSizeLimitExceeded(globals_, written)) {
          rc = DecErr(DECERR_CHILD_SIZE_LIMIT);
          break;
        }
        if (filled && dec_fwrite(output.data(), 1, filled, out) != filled) break;
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        if (zr == Z_STREAM_END) {
          rc = 0;
          break;
        }
      }
      if (Aborted()) {
        rc = DecErr(DECERR_USER_CANCEL);
        break;
      }
      if (z.avail_in > 0) continue;
      if (position >= length) {
        if (z.avail_out != 0) break;  // input ended without the stream's end
        continue;
      }
      uint32_t want = std::min(length - position, kChunk);
      if (stream->ReadAt(position, input, want, &got) != 0 || got != want) break;
      position += want;
      z.next_in = input;
      z.avail_in = want;
    }
  }
  if (inflateEnd(&z) != Z_OK && rc == 0) rc = 1;
  return rc;
}

bool CSSWorker::HandleDefaultStream(CSSStream* stream, SSStreamContext* c, bool* quiet) {
  if (extractOle10NativeOnly_) {
    *quiet = true;
    return false;
  }
  if (!StreamName(c)) return false;
  uint32_t len = stream->GetSize();
  uint8_t* head = buffer_.get();
  uint32_t headLen = std::min<uint32_t>(len, 512), got = 0;
  // A stream the copy reads by runs has its first run read now, once, for
  // the test of its head and for the copy: one read of the file where the
  // head and the run each took one. A run that cannot be read leaves the
  // head to its own read, and the copy to its own way. The run is read
  // into a buffer that the child's memory file can take over as its
  // storage, where the file system allows that: the same read, and no copy
  // of the run into the file.
  uint32_t ready = 0;
  DecFillBuffer* filled = nullptr;
  if (len > kChunk) {
    const uint32_t run = std::min<uint32_t>(len, kRunChunks * kChunk);
    if (firstRun_.Reserve(run)) filled = &firstRun_;
    uint8_t* into = filled ? filled->Data() : RunBuffer();
    uint32_t n = 0;
    if (into && stream->ReadAt(0, into, run, &n) == 0 && n == run) {
      ready = run;
      head = into;
    }
  }
  bool headRead = false;
  if (len >= 7) {
    headRead = ready || stream->ReadAt(0, head, headLen, &got) == 0;
    if (ready) got = headLen;
  }
  bool compressed = headRead && got >= 7 && head[3] == 0 && head[4] == 0x78 && head[5] == 0x9C;
  uint64_t declared = compressed ? (head[0] | (head[1] << 8) | (head[2] << 16)) : len;
  if (!ReportChild(c->name, nullptr, len, declared, &c->tempPath, quiet)) {
    c->reported = true;
    return false;
  }
  c->haveTempFile = !c->tempPath.empty();
  c->reported = true;
  if (!SizeAndAbortTests(stream, c)) return false;
  if (NameIs(c->raw, u"EncryptedPackage")) {
    result_ = DecErr(DECERR_CHILD_DECRYPT);
    return false;
  }
  DecStream out(dec_fopen(c->tempPath.c_str(), "wb"));
  if (!out) return false;
  if (compressed) {
    DECRESULT rc = InflateStreamToFile(stream, out.get(), len);
    if (rc == 0) return DecCloseStream(out);
    if (rc == static_cast<DECRESULT>(DECERR_CHILD_SIZE_LIMIT) || rc == static_cast<DECRESULT>(DECERR_USER_CANCEL)) {
      DecCloseStream(out);
      ReportLimit(rc == static_cast<DECRESULT>(DECERR_USER_CANCEL));
      if (rc == static_cast<DECRESULT>(DECERR_USER_CANCEL)) {
        c->cancelled = true;
      } else {
        c->limitHit = true;
      }
      return false;
    }
    // Not a zlib stream after all: the stream's own bytes are the child.
    if (dec_ftruncate(out.get(), 0) != 0 || dec_fseek64(out.get(), 0, SEEK_SET) != 0) return false;
  }
  DECRESULT rc = CopyStreamToFile(stream, out.get(), len, 0, c->name, ready, filled);
  bool closed = DecCloseStream(out);
  if (rc == static_cast<DECRESULT>(DECERR_CHILD_DECRYPT)) {
    result_ = rc;
    return false;
  }
  return rc == 0 && closed;
}

bool CSSWorker::HandlePackageStream(CSSStream* stream, SSStreamContext* c, bool* quiet) {
  bool ok = HandleDefaultStream(stream, c, quiet);
  c->packageMarker = ok ? kPackageMarker : 0;
  return ok;
}

bool CSSWorker::HandleOle10NativeStream(CSSStream* stream, SSStreamContext* c, bool* quiet) {
  if (!StreamName(c)) return false;
  const uint32_t size = stream->GetSize();
  uint32_t at = 0;
  auto read = [&](void* out, uint32_t n) {
    uint32_t got = 0;
    if (at > size || size - at < n || stream->ReadAt(at, out, n, &got) != 0 || got != n) return false;
    at += n;
    return true;
  };
  auto readText = [&](std::string* text) {
    for (;;) {
      uint8_t ch = 0;
      if (!read(&ch, 1)) return false;
      if (ch == 0) return true;
      if (text && text->size() < kHandlersMaxPath) text->push_back(static_cast<char>(ch));
    }
  };
  bool fallback = true;
  std::string label, tempName;
  uint32_t dataSize = 0, dataAt = 0;
  do {
    uint8_t b[8];
    if (size <= 5 || !read(b, 4) || !read(b, 2) || LoadU16(b) != 2) break;
    if (!readText(&label)) break;
    if (!readText(nullptr)) break;
    if (!read(b, 4) || LoadU16(b + 2) != 3) break;
    if (!read(b, 4)) break;
    uint32_t n = LoadU32(b);
    if (n > kHandlersMaxPath) break;
    tempName.resize(n);
    if (n && !read(tempName.data(), n)) break;
    tempName.resize(strnlen(tempName.c_str(), n));
    if (!read(b, 4)) break;
    dataSize = LoadU32(b);
    dataAt = at;
    fallback = false;
  } while (false);
  c->embeddedName = label;
  if (fallback) return HandleDefaultStream(stream, c, quiet);

  if (!ReportChild(c->name, tempName.c_str(), dataSize, dataSize, &c->tempPath, quiet)) {
    c->reported = true;
    return false;
  }
  c->reported = true;
  c->haveTempFile = !c->tempPath.empty();
  if (!SizeAndAbortTests(stream, c)) return false;
  bool ok = true;
  {
    DecStream out(dec_fopen(c->tempPath.c_str(), "wb"));
    if (!out) return false;
    uint8_t* buffer = buffer_.get();
    for (uint64_t done = 0; done < dataSize && ok;) {
      if (Aborted()) {
        ok = false;
        break;
      }
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(kChunk, dataSize - done));
      uint32_t got = 0;
      uint64_t from = dataAt + done;
      ok = from <= UINT32_MAX && stream->ReadAt(static_cast<uint32_t>(from), buffer, chunk, &got) == 0 &&
           got == chunk && dec_fwrite(buffer, 1, chunk, out.get()) == chunk;
      done += chunk;
    }
    if (!DecCloseStream(out)) ok = false;
  }
  c->packageMarker = ok ? kPackageMarker : 0;
  return ok;
}

bool CSSWorker::HandleDataStream(CSSStream* stream, SSStreamContext* c, bool* quiet) {
  if (extractOle10NativeOnly_) {
    *quiet = true;
    return false;
  }
  const uint64_t size = stream->GetSize();
  uint8_t header[68];
  std::vector<uint8_t> block;
  for (uint64_t record = 0; size > 68 && record < size;) {
    c->reported = false;
    uint32_t got = 0;
    if (stream->ReadAt(static_cast<uint32_t>(record), header, 68, &got) != 0 || got != 68) break;
    const uint32_t lcb = LoadU32(header);
    const uint16_t headerSize = LoadU16(header + 4), mode = LoadU16(header + 6);
    if (lcb == 0 || headerSize == 0 || mode == 0) break;
    // A length that wraps the position or runs past the stream ends the
    // walk instead of restarting it.
    const uint64_t next = record + lcb;
    if (next > size) break;
    if (headerSize != 68 || mode != 100) {
      record = next;
      continue;
    }
    uint8_t lb[4];
    if (record + 76 > size || stream->ReadAt(static_cast<uint32_t>(record + 72), lb, 4, &got) != 0 || got != 4) break;
    const uint32_t L = LoadU32(lb);
    if (L < 7 || L > 1024) {
      record = next;
      continue;
    }
    block.resize(L);
    if (stream->ReadAt(static_cast<uint32_t>(record + 68), block.data(), L, &got) != 0 || got != L) break;
    static const uint8_t kMarker[6] = {0xFF, 0x01, 0x00, 0x00, 0x08, 0x00};
    uint32_t mark = kNoId;
    for (uint32_t p = 0; p < L - 6; ++p) {
      if (std::memcmp(block.data() + p, kMarker, 6) == 0) {
        mark = p;
        break;
      }
    }
    if (mark == kNoId) return HandleDefaultStream(stream, c, quiet);
    uint32_t units = (L - mark - 6) / 2;
    std::vector<uint16_t> wide(units + 1, 0);
    for (uint32_t i = 0; i < units; ++i) wide[i] = LoadU16(block.data() + mark + 6 + 2 * i);
    if (units) wide[units - 1] = 0;
    std::vector<char> text(L + 1, 0);
    WideNameToText(wide.data(), units, text.data(), L, nullptr, nullptr);
    std::string name(text.data());
    size_t slash = name.find_last_of('\\');
    if (slash != std::string::npos) {
      name = name.substr(slash + 1);
    } else if (name.empty()) {
      name = "DataStreamObj";
    }
    std::snprintf(c->name, sizeof c->name, "%s", name.c_str());
    const uint64_t dataStart = record + 68 + L + 77;
    if (dataStart >= next) {
      record = next;
      continue;
    }
    const uint64_t dataLength = next - dataStart;
    if (!ReportChild(c->name, nullptr, size, dataLength, &c->tempPath, quiet)) {
      if (result_ == static_cast<DECRESULT>(DECERR_USER_CANCEL)) {
        c->reported = true;
        return false;
      }
      if (stop_ || result_ < 0) return false;
      record = next;
      continue;
    }
    c->reported = true;
    c->haveTempFile = true;
    if (!SizeAndAbortTests(stream, c)) return false;
    DecStream out(dec_fopen(c->tempPath.c_str(), "wb"));
    if (!out) return false;
    DECRESULT copied = CopyStreamToFile(stream, out.get(), dataLength, dataStart, nullptr);
    if (!DecCloseStream(out) || copied != 0) return false;
    childTempPath_ = c->tempPath;
    bool submitted = SubmitChild();
    c->haveTempFile = false;
    c->tempPath.clear();
    if (!submitted) return false;
    record = dataStart + dataLength;
  }
  c->reported = false;
  return HandleDefaultStream(stream, c, quiet);
}

DECRESULT CSSWorker::ExtractPptObject(CSSStream* stream, SSStreamContext* c) {
  DecStream out(dec_fopen(c->tempPath.c_str(), "w+b"));
  if (!out) return 1;
  DECRESULT rc = 0;
  if (!c->compressed) {
    rc = CopyStreamToFile(stream, out.get(), c->objectLength, c->objectOffset, nullptr);
    if (Aborted()) rc = DecErr(DECERR_USER_CANCEL);
  } else {
    uint64_t written = 0;
    int inflated = CSSInflateRange(stream, c->objectOffset, c->objectLength, [&](const uint8_t* data, size_t size) {
      written += size;
      if (DecSizeLimitExceeded(globals_, written)) return static_cast<int>(DECERR_CHILD_SIZE_LIMIT);
      if (Aborted()) return static_cast<int>(DECERR_USER_CANCEL);
      return dec_fwrite(data, 1, size, out.get()) == size ? 0 : 1;
    });
    rc = inflated == 0 ? 0 : inflated == 1 ? 1 : static_cast<DECRESULT>(inflated);
  }
  if (!DecCloseStream(out) && rc == 0) rc = 1;
  return rc;
}

bool CSSWorker::HandlePowerPointStream(CSSStream* stream, SSStreamContext* c, bool* quiet) {
  // Marks the container as a presentation whatever is found in it.
  struct Mark {
    IDecContainerObjectEx* container;
    ~Mark() { container->SetProperty("91A353F5F06D4cceAEC3F85BB398CBEC", 1); }
  } mark{container_};
  // The stream's name is made once for all its objects: its entry does not
  // change while the walk repeats it.
  const bool again = c->repeat;
  if (!again) {
    stream->AttachReadBuffer();
    c->currentEdit = 0;
    uint32_t list = 0, listLength = 0, objList = kNoId, objListLength = 0;
    if (!PptReadCurrentEditOffset(stream, &c->currentEdit) ||
        !PptFindDocumentLists(stream, &c->currentEdit, &list, &listLength, &objList, &objListLength) ||
        objList == kNoId) {
      *quiet = true;
      c->skipped = true;
      return false;
    }
    if (!PptFindExternalObjects(stream, c->currentEdit, &c->range, &c->objectOffset, &c->objectLength,
                                &c->compressed) ||
        c->range.done) {
      if (c->range.done) {
        *quiet = true;
      } else {
        c->skipped = true;
      }
      return false;
    }
    c->repeat = true;
  }
  if (!again && !StreamName(c)) {
    c->repeat = false;
    return false;
  }
  const uint32_t size = stream->GetSize();
  if (!ReportChild(c->name, nullptr, size, size, &c->tempPath, quiet)) {
    c->reported = true;
    c->repeat = false;
    return false;
  }
  c->reported = true;
  c->haveTempFile = !c->tempPath.empty();
  if (!SizeAndAbortTests(stream, c)) {
    c->repeat = false;
    return false;
  }
  DECRESULT extracted = ExtractPptObject(stream, c);
  if (extracted == static_cast<DECRESULT>(DECERR_CHILD_SIZE_LIMIT) ||
      extracted == static_cast<DECRESULT>(DECERR_USER_CANCEL)) {
    bool cancelled = extracted == static_cast<DECRESULT>(DECERR_USER_CANCEL);
    ReportLimit(cancelled);
    if (cancelled) {
      c->cancelled = true;
    } else {
      c->limitHit = true;
    }
    c->repeat = !stop_;
    if (cancelled) c->repeat = false;
    AdvancePptObject(stream, c);
    return false;
  }
  bool next = AdvancePptObject(stream, c);
  return extracted == 0 && next;
}

bool CSSWorker::AdvancePptObject(CSSStream* stream, SSStreamContext* c) {
  if (!c->repeat) return true;
  if (!PptNextEmbeddedObject(stream, &c->range, &c->objectOffset, &c->objectLength, &c->compressed)) {
    c->repeat = false;
    return false;
  }
  if (c->range.done) c->repeat = false;
  return true;
}
