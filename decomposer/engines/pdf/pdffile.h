// One PDF document as one Decompose call reads it: the catalog entries it
// needs, the pages in page-tree order with their annotations, the two name
// trees (embedded files, JavaScript), and on top of them the attachment
// list and the collection of every script into one child file. Every walk
// over the document's own graph is cut by visited tables (by object
// number) and a depth limit, so looping or pathologically deep documents
// end quickly.
#pragma once

#include <Object.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "decomposer/core/decengine.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/io/decstream.h"

class PDFDoc;
struct PDFReadBudget;
class XRef;
class UnicodeMap;

class CPDFFile {
 public:
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kBufferSize = 65536;
  static constexpr const char* kScriptName = "javaScriptFile.js";

  struct Node {
    std::string name;
    bool fromAnnotation = false;
    Object object;         // an annotation's stream reference
    size_t treeIndex = 0;  // a tree node's entry
  };

  CPDFFile(IDecomposerEx* decomposer, CDecEngine* engine, IDecContainerObjectEx* container, IDecEventSink* sink,
           int32_t sinkVersion, DecEngineGlobals& globals);
  ~CPDFFile();
  CPDFFile(const CPDFFile&) = delete;
  CPDFFile& operator=(const CPDFFile&) = delete;

  // 0, DECERR_CONTAINER_OPEN, DECERR_CHILD_DECRYPT, DECERR_OUT_OF_MEMORY,
  // DECERR_USER_CANCEL, DECERR_ENGINE_NOT_SUPPORTED, DECERR_MALFORMED for a
  // document with implausible object counts, or DECERR_WALK_DOCUMENT for a
  // document past its read budget (the attachment list, each attachment
  // and the scripts end with it too).
  DECRESULT Open(const char* path, const std::string& password);

  DECRESULT BuildAttachmentList();
  const std::vector<Node>& Nodes() const { return nodes_; }
  DECRESULT ExtractAttachment(const Node& node, const char* path);

  // Writes every script into one temporary file whose path goes into
  // `path` (kDecNameSize bytes), reporting the child on the first script.
  DECRESULT CollectJavaScript(char* path);
  bool ExtractFlag() const { return extractFlag_; }
  // A tree (pages, names, outlines, fields) or an action chain went deeper
  // than kMaxDepth: what lies below was not read.
  bool CeilingHit() const { return ceilingHit_; }
  bool ScriptCreated() const { return scriptCreated_; }

  // The type test of page-tree nodes.
  static bool IsOfType(const Object& dict, const char* type);

 private:
  struct Annotation {
    Object dict;  // for "A" with its reference
    Object aa, a, fs;
    bool hasAttachName = false;
    std::string attachName;
    Object attachRef;
  };
  struct Page {
    Object aa;
    std::vector<Annotation> annotations;
  };
  struct NameEntry {
    Object value;  // unresolved
  };
  struct OutlineItem {
    Ref ref;
    Object dict;
  };

  int BuildCatalog();
  int WalkPageNode(const Object& node, std::vector<uint8_t>& visited, int depth);
  int64_t CountPages(const Object& node, int depth);
  bool AddPage(const Object& dict);
  void ParseNameTree(const Object& node, int selfNum, std::deque<NameEntry>& out, std::vector<uint8_t>& visited,
                     int depth);
  bool Mark(std::vector<uint8_t>& visited, const Object& ref);  // false: already marked
  bool InRange(int num) const { return num >= 0 && num <= objectCount_; }

  DECRESULT CopyStream(Stream* stream, DecFile out);

  DECRESULT WalkKey(const Object& dict, const char* key);
  DECRESULT WalkAction(const Object& action, std::set<int>& chain, int depth);
  DECRESULT WalkFields(const Object& fields, std::vector<uint8_t>& visited, int depth);
  DECRESULT WalkOutlines();
  DECRESULT WalkOutlineItem(const OutlineItem& item, std::vector<Ref>& ancestors, int depth);
  std::vector<OutlineItem> ReadItemList(const Object& first, const Object& last, const std::vector<Ref>& ancestors);
  DECRESULT WriteScript(const Object& script);
  DECRESULT CreateScriptFile();
  DECRESULT Append(const void* bytes, size_t n);
  DECRESULT AppendUnicode(uint32_t value);
  // PDFDocEncoding bytes: runs that stand for themselves in UTF-8 go in
  // whole, the others one code at a time.
  DECRESULT AppendDocBytes(const uint8_t* bytes, size_t n);
  DECRESULT FlushBuffer();

  IDecomposerEx* decomposer_;
  CDecEngine* engine_;
  IDecContainerObjectEx* container_;
  IDecEventSink* sink_;
  int32_t sinkVersion_;
  DecEngineGlobals& globals_;

  // The document's read budget: once refused, what was read of the
  // document is incomplete.
  std::shared_ptr<const PDFReadBudget> budget_;
  bool Refused() const;
  // DECERR_MALFORMED for a document whose object counts are implausible,
  // DECERR_WALK_DOCUMENT for one past its read budget.
  DECRESULT RefusedCode() const;
  std::unique_ptr<PDFDoc> doc_;
  XRef* xref_ = nullptr;
  int objectCount_ = 0;
  uint64_t documentSize_ = 0;

  // The catalog as kept.
  std::vector<Page> pages_;
  std::deque<NameEntry> embeddedFiles_, javaScripts_;
  Object root_, outlines_, acroForm_, documentActions_, openAction_;

  std::vector<Node> nodes_;

  std::unique_ptr<uint8_t[]> buffer_;
  size_t fill_ = 0;
  uint64_t scriptBytes_ = 0;
  DecStream scriptOut_;
  char* scriptPath_ = nullptr;
  bool extractFlag_ = true;
  bool ceilingHit_ = false;
  bool scriptCreated_ = false;
  const UnicodeMap* encoder_ = nullptr;
  std::vector<uint8_t> outlineVisited_;
};
