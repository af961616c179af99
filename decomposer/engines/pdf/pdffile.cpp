#include "decomposer/engines/pdf/pdffile.h"

#include <Array.h>
#include <Dict.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <XRef.h>
#include <goo/GooString.h>

#include <cstring>
#include <new>

#include "decomposer/engines/pdf/pdfsource.h"
#include "decomposer/engines/pdf/pdfstream.h"

using namespace decomposer;

namespace {

constexpr int kParserCancelled = 12;
constexpr int kCountDepth = 49;

std::string Bytes(const GooString* s) { return std::string(s->c_str(), size_t(s->getLength())); }

// A file dictionary's name: its "F", else its "UF" (the only name of
// some writers' file dictionaries, which readers and pdfdetach take); false
// when it has neither as a string.
bool AttachedFileName(const Object& entry, std::string* name) {
  for (const char* key : {"F", "UF"}) {
    Object f = entry.dictLookup(key);
    if (f.isString()) {
      *name = Bytes(f.getString());
      return true;
    }
  }
  return false;
}

}  // namespace

CPDFFile::CPDFFile(IDecomposerEx* decomposer, CDecEngine* engine, IDecContainerObjectEx* container,
                   IDecEventSink* sink, int32_t sinkVersion, DecEngineGlobals& globals)
    : decomposer_(decomposer),
      engine_(engine),
      container_(container),
      sink_(sink),
      sinkVersion_(sinkVersion),
      globals_(globals) {}

CPDFFile::~CPDFFile() {
  // Parser objects go before the document that owns their streams.
  nodes_.clear();
  pages_.clear();
  embeddedFiles_.clear();
  javaScripts_.clear();
  outlines_ = Object();
  acroForm_ = Object();
  documentActions_ = Object();
  openAction_ = Object();
  root_ = Object();
  doc_.reset();
  budget_.reset();
}

bool CPDFFile::Refused() const { return budget_ && budget_->refused; }

DECRESULT CPDFFile::RefusedCode() const {
  // Numbers no document of its size holds make it malformed; a document
  // that took more reading than its budget is a walk cut short, no fault
  // of the document's.
  return DecErr(budget_ && budget_->implausible ? DECERR_MALFORMED : DECERR_WALK_DOCUMENT);
}

bool CPDFFile::IsOfType(const Object& dict, const char* type) {
  if (!dict.isDict()) return false;
  Object t = dict.dictLookup("Type");
  if (t.isName(type)) return true;
  if (!t.isArray() || t.arrayGetLength() < 1 || t.arrayGetLength() > 99) return false;
  for (int i = 0; i < t.arrayGetLength(); ++i)
    if (!t.arrayGetNF(i).isName(type)) return false;
  return true;
}

bool CPDFFile::Mark(std::vector<uint8_t>& visited, const Object& ref) {
  if (!ref.isRef()) return true;
  const int num = ref.getRefNum();
  if (!InRange(num) || size_t(num) >= visited.size()) return true;
  if (visited[num]) return false;
  visited[num] = 1;
  return true;
}

DECRESULT CPDFFile::Open(const char* path, const std::string& password) {
  nodes_.clear();
  pages_.clear();
  embeddedFiles_.clear();
  javaScripts_.clear();
  doc_.reset();
  xref_ = nullptr;
  if (globals_.abort.load()) return DecErr(DECERR_USER_CANCEL);
  int code = 0;
  try {
    budget_.reset();
    doc_ = PDFOpenDocument(path, password, &budget_);
    if (!doc_) return Refused() ? RefusedCode() : DecErr(DECERR_CONTAINER_OPEN);
    documentSize_ = uint64_t(budget_->size);
    code = doc_->isOk() ? 0 : doc_->getErrorCode();
    if (code == 0 && !Refused()) {
      xref_ = doc_->getXRef();
      objectCount_ = xref_->getNumObjects();
      code = BuildCatalog();
      if (code == 11) code = 2;
    }
  } catch (const std::bad_alloc&) {
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
  // Whatever the parser made of a document past its budget is incomplete.
  if (Refused()) return RefusedCode();
  if (code == 0 && globals_.abort.load()) code = kParserCancelled;
  switch (code) {
    case 0:
      return 0;
    case 1:
      return DecErr(DECERR_CONTAINER_OPEN);
    case 4:
    case 8:
      return DecErr(DECERR_CHILD_DECRYPT);
    case kParserCancelled:
      return DecErr(DECERR_USER_CANCEL);
    default:
      // The parser's 11 means a changed file, not memory: unsupported.
      return DecErr(DECERR_ENGINE_NOT_SUPPORTED);
  }
}

int CPDFFile::BuildCatalog() {
  Object root = xref_->getCatalog();
  if (!root.isDict()) return 2;

  const Object& pagesRef = root.dictLookupNF("Pages");
  Object pages = root.dictLookup("Pages");
  if (!pagesRef.isRef() || !pages.isDict()) return 2;
  Object count = pages.dictLookup("Count");
  int64_t capacity = 1;
  if (count.isInt()) {
    capacity = count.getInt();
    if (capacity == 0) capacity = CountPages(pages, 0);
  }
  if (capacity < 0) return 2;
  if (capacity == 0) return 11;
  std::vector<uint8_t> visited(size_t(objectCount_) + 1, 0);
  Mark(visited, pagesRef);
  const int walked = WalkPageNode(pages, visited, 0);
  if (walked != 0) return walked;

  Object names = root.dictLookup("Names");
  if (names.isDict()) {
    std::vector<uint8_t> treeVisited(size_t(objectCount_) + 1, 0);
    const Object& efRef = names.dictLookupNF("EmbeddedFiles");
    Mark(treeVisited, efRef);
    ParseNameTree(names.dictLookup("EmbeddedFiles"), efRef.isRef() ? efRef.getRefNum() : -1, embeddedFiles_,
                  treeVisited, 0);
    std::fill(treeVisited.begin(), treeVisited.end(), 0);
    const Object& jsRef = names.dictLookupNF("JavaScript");
    Mark(treeVisited, jsRef);
    ParseNameTree(names.dictLookup("JavaScript"), jsRef.isRef() ? jsRef.getRefNum() : -1, javaScripts_, treeVisited,
                  0);
  }
  outlines_ = root.dictLookup("Outlines");
  acroForm_ = root.dictLookup("AcroForm");
  documentActions_ = root.dictLookup("AA");
  openAction_ = root.dictLookup("OpenAction");
  root_ = std::move(root);
  return 0;
}

int64_t CPDFFile::CountPages(const Object& node, int depth) {
  if (!node.isDict() || depth >= kCountDepth) return 0;
  Object kids = node.dictLookup("Kids");
  if (!kids.isArray()) return 1;
  int64_t sum = 0;
  for (int i = 0; i < kids.arrayGetLength(); ++i) {
    Object kid = kids.arrayGet(i);
    // A node listing itself counts nothing at all.
    if (kid.isDict() && kid.getDict() == node.getDict()) return 0;
    sum += CountPages(kid, depth + 1);
    if (sum > INT32_MAX) sum = INT32_MAX;
  }
  return sum;
}

int CPDFFile::WalkPageNode(const Object& node, std::vector<uint8_t>& visited, int depth) {
  Object kids = node.dictLookup("Kids");
  if (!kids.isArray()) return 2;
  for (int i = 0; i < kids.arrayGetLength(); ++i) {
    if (!Mark(visited, kids.arrayGetNF(i))) continue;
    Object kid = kids.arrayGet(i);
    if (IsOfType(kid, "Page")) {
      if (!AddPage(kid)) return 2;
    } else if (IsOfType(kid, "Pages")) {
      // Past the depth limit a branch is not read, and the walk says so.
      if (depth + 1 >= kMaxDepth) {
        ceilingHit_ = true;
        continue;
      }
      const int r = WalkPageNode(kid, visited, depth + 1);
      if (r != 0) return r;
    } else if (kid.isDict()) {
      // A node of neither type is read as viewers and poppler read it: a
      // page when it has no "Kids", a branch when it has them. Its
      // annotations' files and scripts are shown to the reader, so the
      // scan sees them; a malformed one is passed over, not fatal.
      Object grandKids = kid.dictLookup("Kids");
      if (grandKids.isNull()) {
        AddPage(kid);
      } else if (grandKids.isArray()) {
        if (depth + 1 >= kMaxDepth) {
          ceilingHit_ = true;
          continue;
        }
        const int r = WalkPageNode(kid, visited, depth + 1);
        if (r != 0) return r;
      }
    }
  }
  return 0;
}

bool CPDFFile::AddPage(const Object& dict) {
  const Object& annotsNF = dict.dictLookupNF("Annots");
  const Object& contentsNF = dict.dictLookupNF("Contents");
  auto allowed = [](const Object& o) { return o.isRef() || o.isArray() || o.isNull(); };
  if (!allowed(annotsNF) || !allowed(contentsNF)) return false;
  Page page;
  Object annots = dict.dictLookup("Annots");
  if (annots.isArray()) {
    for (int i = 0; i < annots.arrayGetLength(); ++i) {
      Object a = annots.arrayGet(i);
      if (!a.isDict()) continue;
      Annotation annotation;
      annotation.aa = a.dictLookup("AA");
      annotation.a = a.dictLookup("A");
      annotation.fs = a.dictLookup("FS");
      annotation.dict = std::move(a);
      page.annotations.push_back(std::move(annotation));
    }
  }
  page.aa = dict.dictLookup("AA");
  pages_.push_back(std::move(page));
  return true;
}

void CPDFFile::ParseNameTree(const Object& node, int selfNum, std::deque<NameEntry>& out,
                             std::vector<uint8_t>& visited, int depth) {
  if (!node.isDict()) return;
  if (depth >= kMaxDepth) {
    ceilingHit_ = true;
    return;
  }
  Object names = node.dictLookup("Names");
  if (names.isArray()) {
    const int length = names.arrayGetLength();
    for (int i = 0; i < length; i += 2) {
      // Entries keep the tree's order; their keys play no part.
      NameEntry entry;
      if (i + 1 < length) entry.value = names.arrayGetNF(i + 1).copy();
      out.push_back(std::move(entry));
    }
  }
  Object kids = node.dictLookup("Kids");
  if (!kids.isArray()) return;
  for (int i = 0; i < kids.arrayGetLength(); ++i) {
    const Object& kidNF = kids.arrayGetNF(i);
    // A kid written in place is read as poppler reads it (pdfdetach lists
    // its files); it cannot lead back to its node. Other values are skipped.
    if (kidNF.isDict()) {
      ParseNameTree(kidNF, -1, out, visited, depth + 1);
      continue;
    }
    if (!kidNF.isRef()) continue;
    // A node listing itself ends its kids; a node met before (a longer
    // cycle, or a kid shared by two nodes) is not read again.
    if (kidNF.getRefNum() == selfNum) return;
    if (!Mark(visited, kidNF)) continue;
    Object kid = kids.arrayGet(i);
    if (kid.isDict()) ParseNameTree(kid, kidNF.getRefNum(), out, visited, depth + 1);
  }
}

DECRESULT CPDFFile::BuildAttachmentList() {
  if (globals_.abort.load()) return DecErr(DECERR_USER_CANCEL);
  for (size_t i = 0; i < embeddedFiles_.size(); ++i) {
    Node node;
    node.treeIndex = i;
    Object value = embeddedFiles_[i].value.copy();
    if (value.isRef()) value = value.fetch(xref_);
    if (value.isDict()) AttachedFileName(value, &node.name);
    node.name.resize(strnlen(node.name.c_str(), node.name.size()));
    nodes_.push_back(std::move(node));
  }
  for (Page& page : pages_) {
    for (Annotation& a : page.annotations) {
      if (!a.fs.isDict()) continue;
      a.hasAttachName = AttachedFileName(a.fs, &a.attachName);
      Object ef = a.fs.dictLookup("EF");
      if (ef.isDict() && ef.dictLookupNF("F").isRef()) a.attachRef = ef.dictLookupNF("F").copy();
      // An embedded stream is a child even when the file dictionary names
      // no file: a reader still opens it, and the scan must see it.
      if (!a.hasAttachName && !a.attachRef.isRef()) continue;
      Node node;
      node.name = a.attachName.substr(0, strnlen(a.attachName.c_str(), a.attachName.size()));
      node.fromAnnotation = true;
      node.object = a.attachRef.copy();
      nodes_.push_back(std::move(node));
    }
  }
  return Refused() ? RefusedCode() : 0;
}

DECRESULT CPDFFile::ExtractAttachment(const Node& node, const char* path) {
  DecStream out(dec_fopen(path, "wb"));
  if (!out) return DecErr(DECERR_TEMPFILE_CREATE);
  if (!buffer_) buffer_.reset(new uint8_t[kBufferSize]);
  Object stream;
  if (node.fromAnnotation) {
    stream = node.object.isRef() ? node.object.fetch(xref_) : node.object.copy();
  } else {
    if (node.treeIndex >= embeddedFiles_.size()) return DecErr(DECERR_OUT_OF_MEMORY);
    Object value = embeddedFiles_[node.treeIndex].value.copy();
    if (value.isRef()) value = value.fetch(xref_);
    if (value.isDict()) {
      Object ef = value.dictLookup("EF");
      if (ef.isDict()) stream = ef.dictLookup("F");
    }
  }
  if (!stream.isStream()) return DecErr(DECERR_MALFORMED);
  DECRESULT rc = CopyStream(stream.getStream(), out.get());
  // A child that was not written whole is never passed on as good.
  const bool flushed = dec_fflush(out.get()) == 0;
  if (!DecCloseStream(out) || !flushed) {
    if (rc >= 0) rc = DecErr(DECERR_TEMPFILE_WRITE);
  }
  if (rc >= 0 && Refused()) rc = RefusedCode();
  return rc;
}

DECRESULT CPDFFile::CopyStream(Stream* stream, DecFile out) {
  stream->reset();
  uint64_t count = 0;
  DECRESULT rc = 0;
  for (;;) {
    const int n = stream->doGetChars(int(kBufferSize), buffer_.get());
    if (n <= 0) break;
    if (DecAbortTaken(globals_, DecAbortRule::kAnyLeft)) {
      rc = DecErr(DECERR_USER_CANCEL);
      break;
    }
    count += uint64_t(n);
    // The limit, then the ratio of the decoded bytes to the whole
    // document: nested filters can make a small document huge.
    rc = DecCheckSizeAndRatio(globals_, count, documentSize_);
    if (rc < 0) break;
    if (dec_fwrite(buffer_.get(), 1, size_t(n), out) != size_t(n)) {
      rc = DecErr(DECERR_TEMPFILE_WRITE);
      break;
    }
  }
  stream->close();
  return rc;
}
