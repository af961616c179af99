#include "decomposer/engines/text/textreader.h"

#include <cstring>
#include <new>
#include <vector>

#include "decomposer/core/decomposer.h"
#include "decomposer/core/eventsink.h"
#include "decomposer/engines/text/mboxlexer.h"
#include "decomposer/engines/text/mime/mimelexer.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/binhex/hqxlexer.h"
#include "decomposer/engines/text/uue/uuelexer.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

constexpr uint32_t kTextOptEnableMIME = 1011;
constexpr uint32_t kTextOptEnableUUE = 1012;
constexpr uint32_t kTextOptEnableBinHex = 1013;
constexpr uint32_t kTextOptMaxScanBytes = 1015;
constexpr uint32_t kTextOptEnableMBOX = 1023;
constexpr uint32_t kTextProgressStep = 200000;

void TextMarkPutWord(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The scan block of the last reader of this thread, handed to the next:
// a reader per container, so small members would otherwise allocate (and
// often fault in) a fresh block each.
thread_local std::unique_ptr<uint8_t[]> tSpareBlock;

uint32_t TextMarkGetWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether a lexer of the kind could find its format in a whole text, and
// the bytes it takes before it answers "not mine" (MayFind, ScanCap).
bool TextLexerMayFind(uint32_t kind, const uint8_t* data, uint32_t size) {
  if (kind == kTextKindUUE) return CUUELexer::MayFind(data, size);
  if (kind == kTextKindBinHex) return CHQXLexer::MayFind(data, size);
  return true;
}

uint32_t TextLexerScanCap(uint32_t kind, const TextOptionCache& options, uint32_t scanLimit) {
  return kind == kTextKindUUE ? CUUELexer::ScanCap(options, scanLimit) : CHQXLexer::ScanCap(options, scanLimit);
}

}  // namespace

int32_t ScanBlockByteByByte(ILexer& lexer, const uint8_t* block, uint32_t* left, uint32_t* position,
                            uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  const uint32_t n = *left;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t r = lexer.ScanByte(block[*position + i]);
    if (r != 1 || i + 1 == n) {
      *position += i;
      *left -= i;
      *count += i;
      return r;
    }
  }
  return 1;
}

std::unique_ptr<ILexer> MakeTextLexer(uint32_t kind, uint32_t scanLimit) {
  switch (kind) {
    case kTextKindMBOX:
      return std::unique_ptr<ILexer>(new (std::nothrow) CMBOXLexer(scanLimit));
    case kTextKindMIME:
      return std::unique_ptr<ILexer>(new (std::nothrow) CMIMELexer(scanLimit));
    case kTextKindUUE:
      return std::unique_ptr<ILexer>(new (std::nothrow) CUUELexer(scanLimit));
    case kTextKindBinHex:
      return std::unique_ptr<ILexer>(new (std::nothrow) CHQXLexer(scanLimit));
    default:
      // The uuencode and BinHex places answer "not this format" until
      // their lexers exist.
      return nullptr;
  }
}

TextContainerReader::~TextContainerReader() {
  CloseMarks();
  for (Place& place : places_) place.lexer.reset();
  if (block_ && !tSpareBlock) tSpareBlock = std::move(block_);
}

void TextContainerReader::CloseMarks() {
  if (marks_) {
    dec_fclose(marks_);
    marks_ = nullptr;
  }
  if (marksPath_[0]) {
    dec_remove(marksPath_);
    marksPath_[0] = 0;
  }
}

DECRESULT TextContainerReader::Open(IDecomposerEx* d, CTextEngine* e, IDecContainerObjectEx* c, IDecEventSink* sink) {
  decomposer = d;
  engine = e;
  container = c;
  if (!input) return DecErr(DECERR_CONTAINER_OPEN);
  mimeAnsweredWhole_ = false;
  DECRESULT rc = Identify(sink);
  for (Place& place : places_) {
    if (place.lexer && place.lexer->IdentifyDone(rc) == -1 && rc != DecErr(DECERR_OUT_OF_MEMORY)) {
      rc = DecErr(DECERR_TEMPFILE_WRITE);
    }
  }
  // What the MIME lexer's IdentifyDone does for the container.
  if (mimeAnsweredWhole_ && container) container->SetAttributeStateInitialized();
  if (rc != 0 || foundKind == 0) {
    Close(nullptr, nullptr);
    if (rc == 0) rc = 1;
  }
  smallestFound_ = kTextNoOffset;
  return rc;
}

DECRESULT TextContainerReader::Feed(Place& place, uint32_t* left, uint32_t* position, uint32_t* count) {
  int32_t r;
  if (place.lexer->byteMode()) {
    r = place.lexer->ScanByte(scan_[*position]);
  } else {
    r = place.lexer->ScanBlock(scan_, left, position, count);
  }
  if (r == kScanError) return DecErr(DECERR_CONTAINER_OPEN);
  place.state = r;
  if (r == kScanFound || r == kScanFoundDone) {
    found_ = true;
    place.foundOffset = *count;
    if (smallestFound_ == kTextNoOffset || smallestFound_ > *count) {
      smallestFound_ = *count;
      foundKind = place.kind;
    }
    place.state = r == kScanFound ? 1 : 0;
  }
  return 0;
}

DECRESULT TextContainerReader::Identify(IDecEventSink* sink) {
  // The engine's cache, brought up to the decomposer's options by its
  // call and again after every sink call below.
  const TextOptionCache& options = engine->options;
  uint32_t scanLimit = 0;
  if (!options.Get(kTextOptMaxScanBytes, &scanLimit)) scanLimit = 0;
  bool atStart = inputAtStart;
  inputAtStart = false;
  const struct {
    uint32_t option;
    uint32_t kind;
  } order[] = {{kTextOptEnableMBOX, kTextKindMBOX},
               {kTextOptEnableMIME, kTextKindMIME},
               {kTextOptEnableUUE, kTextKindUUE},
               {kTextOptEnableBinHex, kTextKindBinHex}};
  uint32_t filled = 0;
  // The mailbox lexer not made yet, and the scan room it would have.
  bool mboxLate = false;
  uint32_t mboxRoom = 0;
  for (const auto& entry : order) {
    if (!options.On(entry.option)) continue;
    Place& place = places_[filled++];
    place.state = 1;
    place.kind = entry.kind;
    place.foundOffset = kTextNoOffset;
    // The MIME, uuencode and BinHex lexers follow the mailbox's: they are
    // made at their turn, when a small text was read whole and may not
    // need them.
    place.deferred = entry.kind == kTextKindMIME || entry.kind == kTextKindUUE || entry.kind == kTextKindBinHex;
    if (place.deferred) continue;
    if (entry.kind == kTextKindMBOX) {
      // Made at its first byte, unless the first bytes turn the text
      // away as it would (most texts: no "From " line to begin with).
      mboxRoom = TextScanRoom(false, 0, scanLimit, CMBOXLexer::Threshold(options));
      mboxLate = true;
      continue;
    }
    place.lexer = MakeTextLexer(entry.kind, scanLimit);
    if (!place.lexer) {
      if (entry.kind == kTextKindMIME || entry.kind == kTextKindMBOX) return DecErr(DECERR_OUT_OF_MEMORY);
      place.state = 0;  // a format without its lexer yet: never fed
      continue;
    }
    if (!place.lexer->Init(this, engine, decomposer, container)) return DecErr(DECERR_OUT_OF_MEMORY);
  }
  if (filled == 0) return 0;
  foundKind = 0;
  found_ = false;
  smallestFound_ = kTextNoOffset;
  if (!block_) block_ = std::move(tSpareBlock);
  if (!block_) {
    block_.reset(new (std::nothrow) uint8_t[kTextReadSize + 1]);
    if (!block_) return DecErr(DECERR_OUT_OF_MEMORY);
  }
  scan_ = block_.get();
  // Progress is reported per call, every 200000 bytes of a pass.
  uint32_t progress = kTextProgressStep;
  const TextLimits limits = CurrentTextLimits();
  // A container whose bytes all came in the first block and were followed
  // by the end of the data (a small member) is read once: the next lexers
  // scan the same block, as their own reads from the start would give it
  // again. whole holds its length; the lexers never write into the block.
  bool wholeKnown = false;
  uint32_t whole = 0;
  // The size a pass found by seeking to the end, kept while the stream is
  // left untouched there: a later pass over data known whole neither reads
  // nor seeks, so a second seek to the end would change nothing and give
  // the same size (a call pair per lexer and member saved).
  bool endKnown = false;
  int64_t endSize = 0;
  // The pass over a text read whole made for the MIME test, which also
  // gave the uuencode answer and, when the MIME test turned the text away
  // (it then saw every colon), the last colon after a line break and
  // blanks.
  TextProbe probe;
  for (uint32_t i = 0; i < filled; ++i) {
    Place& place = places_[i];
    // A small text read whole that cannot hold the format of a deferred
    // lexer is not fed to one: its answers are known (MayFind), and the
    // pass ends where feeding would have ended it, with the same checks on
    // the way. A reader that stops at control bytes feeds as usual.
    bool known = false;
    uint32_t cap = 0;
    if (place.deferred) {
      place.deferred = false;
      if (wholeKnown && !(textFlags & 0x8)) {
        if (place.kind == kTextKindMIME) {
          // Fed, the MIME lexer would turn the text away at its first
          // byte (ScanBlock's quick road).
          known = CMIMELexer::TurnsAwayWhole(this, options, container, scanLimit, scan_, whole, &probe);
          mimeAnsweredWhole_ = known;
        } else {
          cap = TextLexerScanCap(place.kind, options, scanLimit);
          // Fed, the lexer answers "not mine" at the byte after its cap
          // unless what it looks for came by then; its answers up to that
          // byte depend on those bytes alone. So only they are searched.
          const uint32_t reach = cap != 0 && whole > cap ? cap + 1 : whole;
          if (place.kind == kTextKindBinHex && reach == whole && probe.ran && probe.noField) {
            // The MIME test saw every colon of the text on its way, and
            // data opens only at a colon after a break that may open it.
            known = !probe.binHexMayOpen || !CHQXLexer::MayFindBefore(scan_, probe.breakColon);
          } else if (place.kind == kTextKindUUE && reach == whole && probe.ran) {
            known = !probe.uueMayFind;
          } else {
            known = !TextLexerMayFind(place.kind, scan_, reach);
          }
        }
      }
      if (!known) {
        place.lexer = MakeTextLexer(place.kind, scanLimit);
        if (!place.lexer) {
          if (place.kind == kTextKindMIME) return DecErr(DECERR_OUT_OF_MEMORY);
          place.state = 0;  // a format without its lexer: never fed
          continue;
        }
        if (!place.lexer->Init(this, engine, decomposer, container)) return DecErr(DECERR_OUT_OF_MEMORY);
      }
    }
    const bool late = mboxLate && place.kind == kTextKindMBOX;
    if (!place.lexer && !known && !late) continue;
    const bool wholeAtStart = wholeKnown;
    if (!wholeKnown) {
      endKnown = false;
      // A stream the engine has just opened is at its start with its end
      // mark clear, as the seek would leave it; a lexer made for this pass
      // may have moved it.
      if (!(atStart && !place.lexer) && dec_fseek64(input, 0, SEEK_SET) != 0) return DecErr(DECERR_CONTAINER_OPEN);
    }
    atStart = false;
    uint32_t count = 0, total = 0, left = 0, position = 0, reads = 0;
    bool ended = false;
    // The first read took a memory file where it lies, which it does only
    // when the read reaches the file's end.
    bool inPlace = false;
    if (known) {
      if (limits.Aborted()) return DecErr(DECERR_USER_CANCEL);
      total = whole;
      if (place.kind == kTextKindMIME) {
        // "Not mine" at the first byte.
        place.state = 0;
        count = 1;
      } else if (cap != 0 && whole > cap) {
        // The byte after the cap answered "not mine".
        place.state = 0;
        count = cap + 1;
      } else {
        // Every byte answered "more"; the read after them found the end.
        if (whole != 0 && limits.Aborted()) return DecErr(DECERR_USER_CANCEL);
        count = whole;
        ended = true;
      }
    }
    while (place.state == 1 && !ended) {
      if (left == 0) {
        if (limits.Aborted()) return DecErr(DECERR_USER_CANCEL);
        size_t got;
        if (wholeKnown) {
          got = reads == 0 ? whole : 0;
        } else {
          // A small memory file is scanned where it lies: its first read
          // takes it whole, with the zero after it that the block would
          // get. Later reads, and every other file, fill the block.
          const uint8_t* direct = nullptr;
          got = reads == 0 ? dec_fread_in_place(input, kTextReadSize, &direct) : 0;
          if (direct) {
            scan_ = direct;
            inPlace = true;
          } else {
            got = dec_fread(block_.get(), 1, kTextReadSize, input);
            if (got != 0) {
              scan_ = block_.get();
              block_[got] = 0;
            }
          }
        }
        ++reads;
        if (got == 0) {
          // The first block was the whole data (or the data is empty).
          if (reads <= 2 && !wholeKnown && !dec_ferror(input)) {
            wholeKnown = true;
            whole = total;
          }
          ended = true;
          break;
        }
        if (uint64_t(total) + got > 0xFFFFFFFEu) return DecErr(DECERR_CONTAINER_OPEN);
        total += uint32_t(got);
        position = 0;
        left = uint32_t(got);
      }
      if (scan_[position] < 8 && !found_ && (textFlags & 0x8)) return 0;
      if (late && !place.lexer) {
        uint32_t at = 0;
        if (count == 0 && CMBOXLexer::TurnsAwayAt(scan_ + position, left, mboxRoom, &at)) {
          // "Not mine" at that byte, the lexer never needed; the stream
          // is left as its pass would leave it.
          place.state = kScanNotMine;
          count = at + 1;
          break;
        }
        place.lexer = MakeTextLexer(place.kind, scanLimit);
        if (!place.lexer) return DecErr(DECERR_OUT_OF_MEMORY);
        if (!place.lexer->Init(this, engine, decomposer, container)) return DecErr(DECERR_OUT_OF_MEMORY);
      }
      DECRESULT rc = Feed(place, &left, &position, &count);
      if (rc < 0) return rc;
      --left;
      ++position;
      ++count;
      if (count >= progress) {
        progress += kTextProgressStep;
        DECRESULT answer = sink->OnBeforeStep();
        if (answer != 0) return answer;
        // The host may have set options on its way.
        engine->options.Refresh(decomposer);
      }
    }
    // A lexer that stopped inside a short first block leaves open whether
    // the block held all the data: one more read says so, and the next
    // lexers scan the block instead of reading it again. The seek to the
    // end below puts the stream where it would have been.
    if (!ended && !wholeKnown && reads == 1 && total < kTextReadSize && !dec_ferror(input)) {
      uint8_t probe;
      if (inPlace) {
        // That read marked the end as the read of one more byte would.
        wholeKnown = true;
        whole = total;
      } else if (dec_fread(&probe, 1, 1, input) == 0) {
        if (dec_ferror(input)) {
          dec_clearerr(input);
        } else {
          wholeKnown = true;
          whole = total;
        }
      }
    }
    if (ended) {
      // Data known whole was last seen without an error, and nothing has
      // been read from the stream since: only a pass that read asks again.
      if (!wholeKnown && dec_ferror(input)) return DecErr(DECERR_CONTAINER_OPEN);
      if (place.state == 0 || place.state == 1 || place.state == 3) {
        int32_t r = place.lexer ? place.lexer->EndOfInput(total) : kScanNotMine;
        if (r == kScanError) return DecErr(DECERR_CONTAINER_OPEN);
        place.state = r;
        if (r == kScanFound || r == kScanFoundDone) {
          found_ = true;
          place.foundOffset = count;
          if (smallestFound_ == kTextNoOffset || smallestFound_ > count) {
            smallestFound_ = count;
            foundKind = place.kind;
          }
        }
      }
    } else if (place.state == 0 || place.state == 3) {
      // Only a pass over data known whole at its start leaves the stream
      // where the last seek to the end put it.
      if (!(endKnown && wholeAtStart)) {
        if (dec_fseek64(input, 0, SEEK_END) != 0) return DecErr(DECERR_CONTAINER_OPEN);
        endSize = dec_ftell64(input);
        endKnown = true;
      }
      int64_t size = endSize;
      if (size < 0 || size > 0xFFFFFFFE) return DecErr(DECERR_CONTAINER_OPEN);
      int32_t r = place.lexer ? place.lexer->EndOfInput(uint32_t(size)) : kScanNotMine;
      if (r == kScanError) return DecErr(DECERR_CONTAINER_OPEN);
      if (r == kScanFound || r == kScanFoundDone) {
        found_ = true;
        place.foundOffset = count;
        if (smallestFound_ == kTextNoOffset || smallestFound_ > count) {
          smallestFound_ = count;
          foundKind = place.kind;
        }
      }
      place.state = r;
    }
    if (foundKind != 0) break;
  }
  return 0;
}

DECRESULT TextContainerReader::SelectFirstPart(TextPartInfo* info) {
  for (;;) {
    uint32_t best = kTextLexerPlaces;
    for (uint32_t i = 0; i < kTextLexerPlaces; ++i) {
      if (places_[i].foundOffset == kTextNoOffset || !places_[i].lexer) continue;
      if (best == kTextLexerPlaces || places_[i].foundOffset <= places_[best].foundOffset) best = i;
    }
    if (best == kTextLexerPlaces) return DecErr(DECERR_CHILD_ACCESS);
    current_ = best;
    places_[best].foundOffset = kTextNoOffset;
    info->headerKnown = false;
    int32_t r = places_[best].lexer->FirstPart(input, info);
    if (r == kLexOk) return 0;
    if (r == kLexNoMemory) return DecErr(DECERR_OUT_OF_MEMORY);
    if (r == kLexRatio) return DecErr(DECERR_CHILD_RATIO_LIMIT);
    // Any other answer uses the lexer up; the next one is tried.
  }
}

DECRESULT TextContainerReader::NextPart(TextPartInfo* info) {
  ILexer* lexer = Current();
  if (!lexer) return DecErr(DECERR_GENERIC);
  info->headerKnown = false;
  int32_t r = lexer->NextPart(info);
  if (r == kLexOk) return 0;
  if (r == kLexNoMemory) return DecErr(DECERR_OUT_OF_MEMORY);
  if (r == kLexRatio) return DecErr(DECERR_CHILD_RATIO_LIMIT);
  return DecErr(DECERR_GENERIC);
}

DECRESULT TextContainerReader::Close(uint16_t* action, char* replacement) {
  DECRESULT rc = 0;
  for (Place& place : places_) {
    if (place.lexer) place.state = place.lexer->Finish();
  }
  bool handedOn = false;
  if (marksWritten) {
    marksWritten = false;
    if (!Rebuild()) {
      rc = DecErr(DECERR_CONTAINER_CLOSE);
    } else if (action && replacement) {
      snprintf(replacement, kDecNameSize, "%s", rebuiltPath);
      *action = kDecActionReplaced;
      handedOn = true;
    }
  }
  // A rebuild that was begun but never written (its first edit failed) or
  // failed leaves its output file behind unless it is removed here.
  if (!handedOn && rebuiltPath[0]) dec_remove(rebuiltPath);
  rebuiltPath[0] = 0;
  CloseMarks();
  // Files named by marks that never got applied belong to this call.
  for (const std::string& file : markFiles_) dec_remove(file.c_str());
  markFiles_.clear();
  input = nullptr;
  return rc;
}

DECRESULT TextContainerReader::CreateWorkFile(const char* extension, char* path) {
  if (!engine || !decomposer) return DecErr(DECERR_GENERIC);
  return engine->CreateTempFile(extension, path, decomposer) < 0 ? DecErr(DECERR_TEMPFILE_CREATE) : 0;
}

DECRESULT TextContainerReader::OpenMarks(const char* path) {
  if (strlen(path) >= kDecNameSize) return DecErr(DECERR_GENERIC);
  snprintf(rebuiltPath, sizeof rebuiltPath, "%s", path);
  if (CreateWorkFile(".mrk", marksPath_) < 0) {
    marksPath_[0] = 0;
    return DecErr(DECERR_GENERIC);
  }
  marks_ = dec_fopen(marksPath_, "w+b");
  if (!marks_) {
    dec_remove(marksPath_);
    marksPath_[0] = 0;
    return DecErr(DECERR_GENERIC);
  }
  return 0;
}

DECRESULT TextContainerReader::AdoptMarks(const char* rebuilt, const char* marks) {
  if (strlen(rebuilt) >= kDecNameSize || strlen(marks) >= kDecNameSize) return DecErr(DECERR_GENERIC);
  snprintf(rebuiltPath, sizeof rebuiltPath, "%s", rebuilt);
  snprintf(marksPath_, sizeof marksPath_, "%s", marks);
  marks_ = dec_fopen(marksPath_, "r+b");
  if (!marks_ || dec_fseek64(marks_, 0, SEEK_END) != 0) {
    marksPath_[0] = 0;
    return DecErr(DECERR_GENERIC);
  }
  marksWritten = true;
  return 0;
}

DECRESULT TextContainerReader::BeginRebuild(CTextEngine* e, IDecomposerEx* d, IDecContainerObjectEx* c,
                                            uint16_t action, char* replacement) {
  (void)replacement;
  if (action != 0 || marks_) return 0;
  engine = e;
  decomposer = d;
  container = c;
  char name[kDecNameSize] = {};
  uint32_t size = sizeof name;
  uint32_t charset = 0;
  uint32_t nameType = 0;
  c->GetName(name, &size, &charset);
  c->GetNameType(&nameType);
  char extension[kDecNameSize];
  CDecEngine::GetFileExtension(name, nameType, extension);
  char path[kDecNameSize];
  if (e->CreateTempFile(extension, path, d) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  if (OpenMarks(path) < 0) {
    dec_remove(path);
    rebuiltPath[0] = 0;
    return DecErr(DECERR_CONTAINER_UPDATE);
  }
  return 0;
}

bool TextContainerReader::AppendMark(uint32_t type, uint32_t start, uint32_t end, const void* payload,
                                     uint32_t length, const char* file) {
  if (!marks_) return false;
  uint8_t header[16];
  TextMarkPutWord(header, type);
  TextMarkPutWord(header + 4, start);
  TextMarkPutWord(header + 8, end);
  TextMarkPutWord(header + 12, length);
  if (dec_fwrite(header, 1, 16, marks_) != 16) return false;
  if (length && dec_fwrite(payload, 1, length, marks_) != length) return false;
  if (file) markFiles_.insert(file);
  marksWritten = true;
  return true;
}

DECRESULT TextContainerReader::WriteMarkDelete(const TextPartChange& change) {
  return AppendMark(kMarkDelete, change.start, change.end, nullptr, 0, nullptr) ? 0 : DecErr(DECERR_GENERIC);
}

DECRESULT TextContainerReader::WriteMarkReplace(const TextPartChange& change) {
  bool ok;
  if (change.literal) {
    ok = AppendMark(kMarkLiteral, change.start, change.end, change.literal, change.literalLength, nullptr);
  } else {
    if (!change.dataFile) return DecErr(DECERR_GENERIC);
    uint32_t length = uint32_t(strlen(change.dataFile)) + 1;
    ok = AppendMark(kMarkFile, change.start, change.end, change.dataFile, length, change.dataFile);
  }
  return ok ? 0 : DecErr(DECERR_GENERIC);
}

DECRESULT TextContainerReader::WriteMarkInsert(const TextPartChange& change) {
  if (!change.dataFile) return DecErr(DECERR_GENERIC);
  uint32_t length = uint32_t(strlen(change.dataFile)) + 1;
  return AppendMark(kMarkInsertFile, change.start, change.end, change.dataFile, length, change.dataFile)
             ? 0
             : DecErr(DECERR_GENERIC);
}

bool TextContainerReader::CopyRange(DecFile out, uint32_t first, uint32_t last) {
  if (last < first) return true;
  if (dec_fseek64(input, first, SEEK_SET) != 0) return false;
  uint32_t containerType = 0;
  if (container) container->GetContainerType(&containerType);
  uint8_t buffer[kTextBlockSize];
  uint64_t remaining = uint64_t(last) - first + 1;
  while (remaining > 0) {
    size_t want = remaining < sizeof buffer ? size_t(remaining) : sizeof buffer;
    if (dec_fread(buffer, 1, want, input) != want) return false;
    size_t skip = containerType == kTextKindMBOX && lastCopied_ == '\r' && buffer[0] == '\r' ? 1 : 0;
    if (want > skip && dec_fwrite(buffer + skip, 1, want - skip, out) != want - skip) return false;
    lastCopied_ = buffer[want - 1];
    remaining -= want;
  }
  return true;
}

bool TextContainerReader::Rebuild() {
  DecFile out = nullptr;
  bool ok = input != nullptr && marks_ != nullptr;
  std::vector<uint8_t> records;
  int64_t size = -1;
  if (ok) {
    ok = dec_fflush(marks_) == 0 && dec_fseek64(marks_, 0, SEEK_END) == 0;
    size = ok ? dec_ftell64(marks_) : -1;
    ok = ok && size >= 1 && size <= kTextMarksLimit && dec_fseek64(marks_, 0, SEEK_SET) == 0;
  }
  if (ok) {
    records.resize(size_t(size));
    ok = dec_fread(records.data(), 1, records.size(), marks_) == records.size();
  }
  int64_t sourceSize = -1;
  if (ok) {
    ok = dec_fseek64(input, 0, SEEK_END) == 0;
    sourceSize = ok ? dec_ftell64(input) : -1;
    ok = ok && sourceSize >= 0 && sourceSize <= 0xFFFFFFFF;
  }
  if (ok) {
    out = dec_fopen(rebuiltPath, "wb");
    ok = out != nullptr;
  }
  lastCopied_ = -1;
  uint32_t copy = 0;
  const size_t n = records.size();
  while (ok) {
    size_t candidate = SIZE_MAX;
    for (size_t at = 0; at + 16 <= n;) {
      const uint8_t* r = records.data() + at;
      uint32_t type = TextMarkGetWord(r), start = TextMarkGetWord(r + 4), length = TextMarkGetWord(r + 12);
      if (type > kMarkInsertFile) {
        candidate = SIZE_MAX;
        at += 16;
        continue;
      }
      size_t next = at + 16 + size_t(length);
      if (next > n) break;  // a cut record ends the list
      if (start != 0xFFFFFFFF &&
          (candidate == SIZE_MAX || start <= TextMarkGetWord(records.data() + candidate + 4))) {
        candidate = at;
      }
      at = next;
    }
    if (candidate == SIZE_MAX) {
      if (sourceSize > 0 && uint64_t(sourceSize - 1) >= copy) ok = CopyRange(out, copy, uint32_t(sourceSize - 1));
      break;
    }
    uint8_t* r = records.data() + candidate;
    uint32_t type = TextMarkGetWord(r), start = TextMarkGetWord(r + 4), end = TextMarkGetWord(r + 8), length = TextMarkGetWord(r + 12);
    if (start > copy) {
      ok = CopyRange(out, copy, start - 1);
      if (!ok) break;
      copy = start;
    }
    switch (type) {
      case kMarkCopy:
        ok = CopyRange(out, start, end);
        break;
      case kMarkDelete:
        break;
      case kMarkLiteral:
        ok = length == 0 || dec_fwrite(r + 16, 1, length, out) == length;
        break;
      case kMarkFile:
      case kMarkInsertFile: {
        // The path lies inside the record and is one this call recorded.
        const char* path = reinterpret_cast<const char*>(r + 16);
        if (length == 0 || r[16 + length - 1] != 0 || !markFiles_.count(path)) {
          ok = false;
          break;
        }
        DecFile in = dec_fopen(path, "rb");
        if (!in) {
          ok = false;
        } else {
          uint8_t buffer[kTextBlockSize];
          size_t got;
          while (ok && (got = dec_fread(buffer, 1, sizeof buffer, in)) > 0) {
            ok = dec_fwrite(buffer, 1, got, out) == got;
          }
          if (dec_ferror(in)) ok = false;
          dec_fclose(in);
        }
        dec_remove(path);
        markFiles_.erase(path);
        break;
      }
    }
    if (!ok) break;
    if (uint64_t(end) + 1 > copy && end != 0xFFFFFFFF) copy = end + 1;
    TextMarkPutWord(r + 4, 0xFFFFFFFF);
  }
  if (out && dec_fclose(out) != 0) ok = false;
  if (!ok && out) dec_remove(rebuiltPath);
  CloseMarks();
  return ok;
}
