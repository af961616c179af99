// The document side of engine 31, built as a module of its own over
// poppler: the engine loads it at the first PDF it meets, so that a process
// which never meets one never pays for poppler and the twenty libraries
// poppler brings.
#include "decomposer/engines/pdf/pdfdocument.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/pdf/pdfengine.h"
#include "decomposer/engines/pdf/pdffile.h"
#include "decomposer/engines/pdf/pdfsource.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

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

DECRESULT PdfReportChild(int32_t sinkVersion, IDecContainerObjectEx* container, IDecEventSink* sink, const char* name,
                          uint8_t* extract) {
  if (sink->OnBeforeStep() < 0) return DecErr(DECERR_USER_CANCEL);
  container->SetUncompressedSize(UINT32_MAX, UINT32_MAX);
  container->SetCompressedSize(UINT32_MAX, UINT32_MAX);
  container->SetTime(0, 0, 0, 0);
  container->SetAttributes(0, 0);
  *extract = 1;
  return DecSinkChildFound(sink, sinkVersion, container, name, 10, extract);
}

DECRESULT PdfProcessChildFile(int32_t sinkVersion, IDecomposerEx* decomposer, IDecContainerObjectEx* container,
                              IDecEventSink* sink, const char* name, uint16_t* action, DECRESULT extracted,
                              const char* tempPath, bool* cont) {
  if (extracted < 0) {
    uint8_t goOn = 0;
    const DECRESULT rc = DecSinkChildBad(sink, sinkVersion, container, extracted, name, &goOn);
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

}  // namespace

extern "C" DECRESULT KorPDFDecomposeDocument(CDecEngine* engine, IDecomposerEx* decomposer,
                                             IDecContainerObjectEx* object, IDecEventSink* sink, uint16_t* action,
                                             char* name, uint8_t* handled, uint8_t* resume) {
  *handled = 0;
  *resume = 0;
  *action = kDecActionNone;
  name[0] = 0;
  DecEngineGlobals& globals = PDFGlobals();
  const int32_t sinkVersion = DecReadSinkVersion(decomposer);
  DecReadCompressionOptions(decomposer, globals);
  PDFEnsureGlobalParams();

  try {
    CPDFFile file(decomposer, engine, object, sink, sinkVersion, globals);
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
      if (int(tried.size()) >= CPDFEngine::kMaxPasswordAttempts) return rc;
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
    rc = decomposer->GetOption(CPDFEngine::kOptionExtractPDF, &extract);
    if (rc < 0) return rc;
    if (extract > 127) return DecErr(DECERR_INVALID_PARAMS);

    bool cont = true;
    if (extract & CPDFEngine::kExtractAttachments) {
      rc = file.BuildAttachmentList();
      if (rc < 0) return rc;
      for (const CPDFFile::Node& node : file.Nodes()) {
        uint8_t wanted = 1;
        rc = PdfReportChild(sinkVersion, object, sink, node.name.c_str(), &wanted);
        if (rc < 0) return rc;
        if (wanted) {
          // The extension is reduced to letters and digits: the name is
          // the document's and must not shape the temporary path.
          char extension[kDecNameSize];
          engine->GetFileExtension(node.name.c_str(), 2, extension);
          char temp[kDecNameSize];
          if (engine->CreateTempFile(extension, temp, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
          const DECRESULT extracted = file.ExtractAttachment(node, temp);
          if (extracted == DecErr(DECERR_MALFORMED)) object->SetMalformed(31, 3);
          rc = PdfProcessChildFile(sinkVersion, decomposer, object, sink, node.name.c_str(), action, extracted, temp, &cont);
          dec_remove(temp);
          if (rc < 0) return rc;
        }
        if (!cont || *action == kDecActionDelete) break;
      }
    }
    if ((extract & CPDFEngine::kExtractScripts) && cont && *action != kDecActionDelete) {
      char scripts[kDecNameSize] = {};
      rc = file.CollectJavaScript(scripts);
      if (rc < 0) {
        if (scripts[0]) dec_remove(scripts);
        if (rc != DecErr(DECERR_USER_CANCEL) || file.ExtractFlag()) return rc;
      } else if (file.ScriptCreated()) {
        bool ignored = false;
        PdfProcessChildFile(sinkVersion, decomposer, object, sink, CPDFFile::kScriptName, action, 0, scripts, &ignored);
        dec_remove(scripts);
      }
    }
    // What lay past a depth limit was not listed: the host hears of it as
    // of a member that could not be extracted.
    if (file.CeilingHit()) {
      uint8_t goOn = 0;
      rc = DecSinkChildBad(sink, sinkVersion, object, DecErr(DECERR_TREE_TOO_DEEP), "", &goOn);
      if (rc < 0) return rc;
    }
    return sink->OnContainerEnd(object, 0);
  } catch (const std::bad_alloc&) {
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
}

