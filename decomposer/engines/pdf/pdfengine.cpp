#include "decomposer/engines/pdf/pdfengine.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/pdf/pdffile.h"
#include "decomposer/engines/pdf/pdfsource.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

const uint32_t kPdfTypes[] = {31, 0};
constexpr uint32_t kPasswordSize = 256;

// Passwords never outlive their use in readable memory.
struct Secret {
  std::string text;
  ~Secret() { Clear(); }
  void Clear() {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
  }
};

}  // namespace

DecEngineGlobals& PDFGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

CPDFEngine::CPDFEngine() { PDFEnsureGlobalParams(); }

DECRESULT CPDFEngine::AbortProcess(uint8_t flag) {
  PDFGlobals().abort = flag;
  return 0;
}

DECRESULT CPDFEngine::SetMaxExtractSize(int64_t limit) {
  PDFGlobals().sizeLimit = DecStoredSizeLimit(DecSizeFamily::k32, limit);
  return 0;
}

DECRESULT CPDFEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  if (list) {
    list[0] = 31;
    *count = 1;
  } else {
    *count = 0;
  }
  return 0;
}

DECRESULT CPDFEngine::ReportChild(IDecContainerObjectEx* container, IDecEventSink* sink, const char* name,
                                  uint8_t* extract) {
  if (sink->OnBeforeStep() < 0) return DecErr(DECERR_USER_CANCEL);
  container->SetUncompressedSize(UINT32_MAX, UINT32_MAX);
  container->SetCompressedSize(UINT32_MAX, UINT32_MAX);
  container->SetTime(0, 0, 0, 0);
  container->SetAttributes(0, 0);
  *extract = 1;
  return DecSinkChildFound(sink, sinkVersion_, container, name, 10, extract);
}

DECRESULT CPDFEngine::ProcessChildFile(IDecomposerEx* decomposer, IDecContainerObjectEx* container,
                                       IDecEventSink* sink, const char* name, uint16_t* action,
                                       DECRESULT extracted, const char* tempPath, bool* cont) {
  if (extracted < 0) {
    uint8_t goOn = 0;
    const DECRESULT rc = DecSinkChildBad(sink, sinkVersion_, container, extracted, name, &goOn);
    *cont = goOn != 0;
    return rc;
  }
  *cont = false;
  uint16_t outcome = 0;
  std::unique_ptr<char[]> replacement(new char[kDecNameSize]);
  replacement[0] = 0;
  DECRESULT rc;
  {
    CDecObj child(container);
    rc = child.SetName(name);
    if (rc < 0) return rc;
    rc = child.SetDataFile(tempPath);
    if (rc < 0) return rc;
    child.SetCanDelete(0);
    child.SetCanModify(0);
    child.SetCanReplace(0);
    child.SetCanRename(0);
    child.SetNameCharset(10);
    rc = decomposer->ProcessChild(&child, sink, &outcome, replacement.get());
  }
  if (outcome == kDecActionReplaced && replacement[0]) dec_remove(replacement.get());
  if (rc < 0) return rc;
  rc = DecMapChildOutcome(container, outcome, action);
  if (rc >= 0) *cont = true;
  return rc;
}

DECRESULT CPDFEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume)
    return DecErr(DECERR_INVALID_PARAMS);
  uint8_t mine = 1;
  if (IsObjectOfType(object, kPdfTypes, &mine) >= 0 && !mine) {
    *handled = 0;
    *resume = 1;
    return 0;
  }
  *handled = 0;
  *resume = 0;
  *action = kDecActionNone;
  name[0] = 0;
  DecEngineGlobals& globals = PDFGlobals();
  sinkVersion_ = DecReadSinkVersion(decomposer);
  DecReadCompressionOptions(decomposer, globals);
  PDFEnsureGlobalParams();

  try {
    CPDFFile file(decomposer, this, object, sink, sinkVersion_, globals);
    Secret password;
    std::vector<Secret> tried;
    for (;;) {
      char path[kDecNameSize] = {};
      uint32_t pathSize = sizeof path;
      if (object->GetDataFile(path, &pathSize) < 0) return DecErr(DECERR_CONTAINER_OPEN);
      DECRESULT rc = file.Open(path, password.text);
      password.Clear();
      if (rc == 0) break;
      if (rc == DecErr(DECERR_ENGINE_NOT_SUPPORTED)) {
        if (DecReadOption(decomposer, kOptExtendedMalformity, 0) == 1) {
          *handled = 1;
          object->SetMalformed(31, 1);
          return DecErr(DECERR_MALFORMED);
        }
        *resume = 1;
        return 1;
      }
      if (rc != DecErr(DECERR_CHILD_DECRYPT)) return rc;
      *handled = 1;
      // A host answering from a fixed list would be asked for ever: a few
      // attempts, and a password given twice ends them.
      if (int(tried.size()) >= kMaxPasswordAttempts) return rc;
      char answer[kPasswordSize + 1] = {};
      uint32_t first = 0, second = 0;
      uint8_t given = 0;
      const DECRESULT asked = sink->OnPasswordNeeded(object, answer, kPasswordSize, &first, &given, &second);
      answer[kPasswordSize] = 0;
      password.text = answer;
      explicit_bzero(answer, sizeof answer);
      if (asked < 0) return asked;
      if (!given) return rc;
      for (const Secret& earlier : tried)
        if (earlier.text == password.text) return rc;
      tried.emplace_back();
      tried.back().text = password.text;
    }
    *handled = 1;
    object->SetContainerType(31);
    object->SetAttributeStateInitialized();
    uint8_t proceed = 1;
    DECRESULT rc = sink->OnContainerBegin(object, &proceed);
    if (rc < 0) return rc;
    if (!proceed) return 0;

    uint32_t extract = 0;
    rc = decomposer->GetOption(kOptionExtractPDF, &extract);
    if (rc < 0) return rc;
    if (extract > 127) return DecErr(DECERR_INVALID_PARAMS);

    bool cont = true;
    if (extract & kExtractAttachments) {
      rc = file.BuildAttachmentList();
      if (rc < 0) return rc;
      for (const CPDFFile::Node& node : file.Nodes()) {
        uint8_t wanted = 1;
        rc = ReportChild(object, sink, node.name.c_str(), &wanted);
        if (rc < 0) return rc;
        if (wanted) {
          // The extension is reduced to letters and digits: the name is
          // the document's and must not shape the temporary path.
          char extension[kDecNameSize];
          GetFileExtension(node.name.c_str(), 2, extension);
          char temp[kDecNameSize];
          if (CreateTempFile(extension, temp, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
          const DECRESULT extracted = file.ExtractAttachment(node, temp);
          if (extracted == DecErr(DECERR_MALFORMED)) object->SetMalformed(31, 3);
          rc = ProcessChildFile(decomposer, object, sink, node.name.c_str(), action, extracted, temp, &cont);
          dec_remove(temp);
          if (rc < 0) return rc;
        }
        if (!cont || *action == kDecActionDelete) break;
      }
    }
    if ((extract & kExtractScripts) && cont && *action != kDecActionDelete) {
      char scripts[kDecNameSize] = {};
      rc = file.CollectJavaScript(scripts);
      if (rc < 0) {
        if (scripts[0]) dec_remove(scripts);
        if (rc != DecErr(DECERR_USER_CANCEL) || file.ExtractFlag()) return rc;
      } else if (file.ScriptCreated()) {
        bool ignored = false;
        ProcessChildFile(decomposer, object, sink, CPDFFile::kScriptName, action, 0, scripts, &ignored);
        dec_remove(scripts);
      }
    }
    return sink->OnContainerEnd(object, 0);
  } catch (const std::bad_alloc&) {
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
}

DECRESULT DecNewPDFEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CPDFEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeletePDFEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
