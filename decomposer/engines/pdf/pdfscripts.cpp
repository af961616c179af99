// The script collection: every script the document can run, in the walk
// order pages, annotations, form fields, document actions, the JavaScript
// name tree, the outline, the open action; each framed "JavaScript\n" ...
// "\n" and converted to UTF-8 one 16-bit unit or PDFDocEncoding code at a
// time.
#include "decomposer/engines/pdf/pdffile.h"

#include <Array.h>
#include <Dict.h>
#include <PDFDocEncoding.h>
#include <Stream.h>
#include <UnicodeMap.h>
#include <XRef.h>
#include <goo/GooString.h>

#include <cstring>

#include "decomposer/engines/pdf/pdfsource.h"

using namespace decomposer;

namespace {

// The frame is written without its terminating zero: WriteScript passes sizeof kFrame - 1, which
// is 11 bytes.
const char kFrame[] = "JavaScript\n";

// Codes below 0x18 stand for themselves, and the three codes without a character give 0. The rest
// go through the table, for example 0xA0 to 0x20AC, the euro sign.
uint32_t DocEncoding(uint8_t code) {
  if (code < 0x18) return code;
  if (code == 0x7F || code == 0x9F || code == 0xAD) return 0;
  return pdfDocEncoding[code];
}

// A stream's decoded bytes in blocks.
class StreamBytes {
 public:
  explicit StreamBytes(Stream* s) : s_(s) {}
  // Returns the next byte as 0 to 255, or EOF. An empty or failed read sets size_ back to 0, so
  // at_ and size_ stay equal and a further call asks the stream again instead of reading stale
  // buffer bytes.
  int Next() {
    if (at_ == size_) {
      size_ = s_->doGetChars(int(sizeof buffer_), buffer_);
      at_ = 0;
      if (size_ <= 0) {
        size_ = 0;
        return EOF;
      }
    }
    return buffer_[at_++];
  }
  void Reset() {
    s_->reset();
    at_ = size_ = 0;
  }

 private:
  Stream* s_;
  unsigned char buffer_[4096];
  int at_ = 0, size_ = 0;
};

}  // namespace

DECRESULT CPDFFile::FlushBuffer() {
  // A short write leaves fill_ as it is and returns an error, which ends the collection.
  if (fill_ && scriptOut_ && dec_fwrite(buffer_.get(), 1, fill_, scriptOut_.get()) != fill_)
    return DecErr(DECERR_TEMPFILE_WRITE);
  fill_ = 0;
  return 0;
}

DECRESULT CPDFFile::Append(const void* bytes, size_t n) {
  // The total counts frames and converted text, not the scripts' source bytes, and is checked
  // before anything is copied, so output over the limit never reaches the buffer.
  scriptBytes_ += n;
  DECRESULT rc = DecCheckSizeAndRatio(globals_, scriptBytes_, documentSize_);
  if (rc < 0) return rc;
  // Flushing comes first when the new bytes do not fit: with 65000 bytes held and 4096 coming, the
  // 65000 are written and the new ones start at offset 0. This relies on n never exceeding
  // kBufferSize; callers pass at most 4096.
  if (fill_ + n > kBufferSize) {
    rc = FlushBuffer();
    if (rc < 0) return rc;
  }
  memcpy(buffer_.get() + fill_, bytes, n);
  fill_ += n;
  return 0;
}

// Takes one 16-bit unit at a time, so the halves of a surrogate pair arrive in separate calls and
// are not joined here. encoder_ must be set, which WriteScript checks before it writes.
DECRESULT CPDFFile::AppendUnicode(uint32_t value) {
  char encoded[8];
  const int n = encoder_->mapUnicode(value, encoded, sizeof encoded);
  // A value the map cannot give would vanish: it stands as a zero byte.
  if (n <= 0) return Append("", 1);
  return Append(encoded, size_t(n));
}

DECRESULT CPDFFile::AppendDocBytes(const uint8_t* bytes, size_t n) {
  // Codes below 0x18 and from 0x20 to 0x7E are their own characters.
  auto plain = [](uint8_t c) { return c < 0x18 || (c >= 0x20 && c < 0x7F); };
  // Capping a run keeps each Append well below the buffer size, however long the script is.
  constexpr size_t kRun = 4096;
  DECRESULT rc = 0;
  for (size_t i = 0; i < n && rc >= 0;) {
    size_t run = 0;
    while (i + run < n && run < kRun && plain(bytes[i + run])) ++run;
    if (run > 0) {
      // For the bytes 41 42 A0 43, the first two go in as one run, A0 is mapped alone, and 43
      // starts a new run.
      rc = Append(bytes + i, run);
      i += run;
    } else {
      rc = AppendUnicode(DocEncoding(bytes[i++]));
    }
  }
  return rc;
}

DECRESULT CPDFFile::CreateScriptFile() {
  if (sink_->OnBeforeStep() < 0) return DecErr(DECERR_USER_CANCEL);
  container_->SetUncompressedSize(UINT32_MAX, UINT32_MAX);
  container_->SetCompressedSize(UINT32_MAX, UINT32_MAX);
  container_->SetTime(0, 0, 0, 0);
  container_->SetAttributes(0, 0);
  uint8_t extract = 1;
  // The sink is asked before the temporary file exists, so a declined child leaves nothing on
  // disk. Its answer is stored before rc is checked, so ExtractFlag() is current even when the
  // call fails.
  const DECRESULT rc = DecSinkChildFound(sink_, sinkVersion_, container_, kScriptName, 10, &extract);
  extractFlag_ = extract != 0;
  if (rc < 0) return rc;
  if (!extractFlag_) return DecErr(DECERR_USER_CANCEL);
  if (engine_->CreateTempFile(".js", scriptPath_, decomposer_) < 0) {
    scriptPath_[0] = 0;
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  scriptOut_.reset(dec_fopen(scriptPath_, "wb+"));
  if (!scriptOut_) {
    // On failure here the file is removed and the caller's path emptied. Once this method has
    // succeeded, the path stays set even if a later write fails.
    dec_remove(scriptPath_);
    scriptPath_[0] = 0;
    return DecErr(DECERR_TEMPFILE_OPEN);
  }
  return 0;
}

DECRESULT CPDFFile::WriteScript(const Object& script) {
  // The file and the child report wait for the first script, so a document without scripts
  // produces neither. scriptCreated_ is set before the attempt and stays true if creation fails.
  if (!scriptOut_) {
    scriptCreated_ = true;
    const DECRESULT rc = CreateScriptFile();
    if (rc < 0) return rc;
  }
  if (!encoder_) return DecErr(DECERR_TEMPFILE_WRITE);
  DECRESULT rc = Append(kFrame, sizeof kFrame - 1);
  if (rc < 0) return rc;
  if (script.isString()) {
    const GooString* s = script.getString();
    const auto* b = reinterpret_cast<const uint8_t*>(s->c_str());
    const size_t length = size_t(s->getLength());
    if (length >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
      // After the FE FF mark, bytes pair up high byte first: 00 41 becomes 0x0041. A lone last
      // byte 41 is completed with zero to 0x4100.
      for (size_t i = 2; i < length && rc >= 0; i += 2)
        rc = AppendUnicode(uint32_t(b[i]) << 8 | (i + 1 < length ? b[i + 1] : 0x00));
    } else {
      rc = AppendDocBytes(b, length);
    }
  } else if (script.isStream()) {
    StreamBytes bytes(script.getStream());
    bytes.Reset();
    // Reads ahead for the FE FF mark. When it is found, both mark bytes are already consumed and
    // the pairs start right behind it.
    const int first = bytes.Next();
    bool utf16 = false;
    if (first == 0xFE) utf16 = bytes.Next() == 0xFF;
    if (utf16) {
      for (int hi; rc >= 0 && (hi = bytes.Next()) != EOF;) {
        // A lone last byte is completed with 0xFF here, unlike in the string case: 41 becomes
        // 0x41FF.
        const int lo = bytes.Next();
        rc = AppendUnicode(uint32_t(hi) << 8 | uint32_t(lo == EOF ? 0xFF : lo));
      }
    } else {
      Stream* stream = script.getStream();
      // The look-ahead has already pulled a block from the stream, so it is rewound to convert the
      // text from its first byte.
      stream->reset();
      uint8_t block[4096];
      for (int n; rc >= 0 && (n = stream->doGetChars(int(sizeof block), block)) > 0;)
        rc = AppendDocBytes(block, size_t(n));
    }
    script.getStream()->close();
  }
  if (rc < 0) return rc;
  return Append("\n", 1);
}

DECRESULT CPDFFile::WalkAction(const Object& action, std::set<int>& chain, int depth) {
  if (!action.isDict()) return 0;
  if (depth >= kMaxDepth) {
    ceilingHit_ = true;
    return 0;
  }
  Object js = action.dictLookup("JS");
  DECRESULT rc = 0;
  if (js.isString() || js.isStream()) {
    rc = WriteScript(js);
    if (rc < 0) return rc;
  }
  // Each action of one chain is walked once: a "Next" leading back ends.
  const Object& nextNF = action.dictLookupNF("Next");
  Object next = action.dictLookup("Next");
  if (next.isArray()) {
    for (int i = 0; i < next.arrayGetLength(); ++i) {
      const Object& elementNF = next.arrayGetNF(i);
      // The set is shared by all branches below one starting action, so an action reached through
      // two array elements is walked once. Direct dictionaries have no number and are bounded by
      // depth only.
      if (elementNF.isRef() && !chain.insert(elementNF.getRefNum()).second) continue;
      Object element = next.arrayGet(i);
      if (!element.isDict()) continue;
      rc = WalkAction(element, chain, depth + 1);
      if (rc < 0) return rc;
    }
  } else if (next.isDict()) {
    if (nextNF.isRef() && !chain.insert(nextNF.getRefNum()).second) return rc;
    rc = WalkAction(next, chain, depth + 1);
  }
  return rc;
}

DECRESULT CPDFFile::WalkKey(const Object& dict, const char* key) {
  if (!dict.isDict()) return 0;
  Object action = dict.dictLookup(key);
  if (!action.isDict()) return 0;
  // Each starting point gets its own set, so an action used by two pages is written twice.
  // Recording the start's number cuts loops back to it: for 7 to 9 to 7, both scripts are written
  // once and the second 7 is refused.
  std::set<int> chain;
  const Object& ref = dict.dictLookupNF(key);
  if (ref.isRef()) chain.insert(ref.getRefNum());
  return WalkAction(action, chain, 0);
}

DECRESULT CPDFFile::WalkFields(const Object& fields, std::vector<uint8_t>& visited, int depth) {
  if (depth >= kMaxDepth) {
    ceilingHit_ = true;
    return 0;
  }
  for (int i = 0; i < fields.arrayGetLength(); ++i) {
    const Object& ref = fields.arrayGetNF(i);
    // A field met again ends the walk of its array.
    if (!ref.isRef() || !InRange(ref.getRefNum()) || visited[ref.getRefNum()]) return 0;
    visited[ref.getRefNum()] = 1;
    Object field = fields.arrayGet(i);
    if (!field.isDict()) continue;
    Object kids = field.dictLookup("Kids");
    DECRESULT rc = 0;
    if (kids.isArray()) {
      // Children come before the field's own actions, which fixes the order of scripts in the
      // output.
      rc = WalkFields(kids, visited, depth + 1);
      if (rc < 0) return rc;
    }
    Object aa = field.dictLookup("AA");
    for (const char* key : {"F", "K", "V", "C"}) {
      rc = WalkKey(aa, key);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

std::vector<CPDFFile::OutlineItem> CPDFFile::ReadItemList(const Object& first, const Object& last,
                                                           const std::vector<Ref>& ancestors) {
  std::vector<OutlineItem> items;
  if (!first.isRef() || !last.isRef()) return items;
  Ref current = first.getRef();
  for (;;) {
    if (InRange(current.num)) {
      // The marks last across sibling lists, so a chain running into an item already listed stops
      // there; the items gathered so far are still returned.
      if (outlineVisited_[current.num]) break;
      outlineVisited_[current.num] = 1;
    }
    Object dict = xref_->fetch(current);
    if (!dict.isDict()) break;
    bool seen = false;
    // The table alone is not enough: numbers outside its range are not marked, and WalkOutlines
    // clears it after the top level. Comparing with the ancestors and this list ends those loops
    // too.
    for (const Ref& r : ancestors) seen = seen || r == current;
    for (const OutlineItem& item : items) seen = seen || item.ref == current;
    if (seen) break;
    const Object& next = dict.dictLookupNF("Next");
    const bool more = next.isRef();
    const Ref nextRef = more ? next.getRef() : Ref::INVALID();
    items.push_back(OutlineItem{current, std::move(dict)});
    if (current == last.getRef() || !more) break;
    current = nextRef;
  }
  return items;
}

DECRESULT CPDFFile::WalkOutlineItem(const OutlineItem& item, std::vector<Ref>& ancestors, int depth) {
  if (depth >= kMaxDepth) {
    ceilingHit_ = true;
    return 0;
  }
  const std::vector<OutlineItem> children =
      ReadItemList(item.dict.dictLookupNF("First"), item.dict.dictLookupNF("Last"), ancestors);
  for (const OutlineItem& child : children) {
    DECRESULT rc = WalkKey(child.dict, "A");
    if (rc < 0) return rc;
    ancestors.push_back(child.ref);
    rc = WalkOutlineItem(child, ancestors, depth + 1);
    ancestors.pop_back();
    if (rc < 0) return rc;
  }
  return 0;
}

DECRESULT CPDFFile::WalkOutlines() {
  if (!outlines_.isDict()) return 0;
  // One slot more than objectCount_, because InRange accepts objectCount_ itself.
  outlineVisited_.assign(size_t(objectCount_) + 1, 0);
  std::vector<Ref> ancestors;
  const std::vector<OutlineItem> top =
      ReadItemList(outlines_.dictLookupNF("First"), outlines_.dictLookupNF("Last"), ancestors);
  // Clearing the marks lets a top-level item also be listed as a child of another one. A loop back
  // to its own branch is cut through ancestors.
  std::fill(outlineVisited_.begin(), outlineVisited_.end(), 0);
  for (const OutlineItem& item : top) {
    DECRESULT rc = WalkKey(item.dict, "A");
    if (rc < 0) return rc;
    ancestors.assign(1, item.ref);
    rc = WalkOutlineItem(item, ancestors, 1);
    if (rc < 0) return rc;
  }
  return 0;
}

DECRESULT CPDFFile::CollectJavaScript(char* path) {
  if (globals_.abort.load()) return DecErr(DECERR_USER_CANCEL);
  scriptBytes_ = 0;
  scriptPath_ = path;
  scriptPath_[0] = 0;
  if (!buffer_) buffer_.reset(new uint8_t[kBufferSize]);
  fill_ = 0;
  encoder_ = PDFTextEncoding();

  auto walk = [&]() -> DECRESULT {
    DECRESULT rc = 0;
    for (const Page& page : pages_) {
      for (const char* key : {"O", "C"})
        if ((rc = WalkKey(page.aa, key)) < 0) return rc;
      for (const Annotation& a : page.annotations)
        for (const char* key : {"E", "X", "D", "U", "Fo", "Bl", "PO", "PC", "PV", "PI"})
          if ((rc = WalkKey(a.aa, key)) < 0) return rc;
      for (const Annotation& a : page.annotations)
        if ((rc = WalkKey(a.dict, "A")) < 0) return rc;
    }
    if (acroForm_.isDict()) {
      std::vector<uint8_t> visited(size_t(objectCount_) + 1, 0);
      Object fields = acroForm_.dictLookup("Fields");
      if (fields.isArray() && (rc = WalkFields(fields, visited, 0)) < 0) return rc;
    }
    for (const char* key : {"WC", "WS", "DS", "WP", "DP"})
      if ((rc = WalkKey(documentActions_, key)) < 0) return rc;
    for (const NameEntry& entry : javaScripts_) {
      // Only entries held by reference are read, and only the action's own script: "Next" is not
      // followed for the name tree.
      if (!entry.value.isRef()) continue;
      Object action = entry.value.fetch(xref_);
      if (!action.isDict()) continue;
      Object js = action.dictLookup("JS");
      if ((js.isString() || js.isStream()) && (rc = WriteScript(js)) < 0) return rc;
    }
    if ((rc = WalkOutlines()) < 0) return rc;
    // An array (a destination) is no action.
    if (openAction_.isDict() && (rc = WalkKey(root_, "OpenAction")) < 0) return rc;
    return FlushBuffer();
  };
  DECRESULT rc = walk();
  // A refused budget turns a successful walk into an error, since scripts may be missing; an
  // earlier error is kept.
  if (rc >= 0 && Refused()) rc = RefusedCode();
  if (scriptOut_) {
    // The error state is read before closing because the stream is gone afterwards. Closing also
    // happens when the walk failed, but then the first error is returned.
    const bool failed = dec_ferror(scriptOut_.get()) != 0;
    if ((!DecCloseStream(scriptOut_) || failed) && rc >= 0) rc = DecErr(DECERR_TEMPFILE_WRITE);
  }
  return rc;
}
