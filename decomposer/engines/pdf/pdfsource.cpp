#include "decomposer/engines/pdf/pdfsource.h"

#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <goo/GooString.h>

#include <cstdio>
#include <mutex>

#include "base/platform/debugprint.h"
#include "decomposer/engines/pdf/pdfprescan.h"
#include "decomposer/engines/pdf/pdfstream.h"
#include "decomposer/io/decstream.h"

namespace {

// Messages per thread between two opens: a hostile file can make the
// parser complain for every object it holds.
constexpr int kMessagesPerDocument = 20;
thread_local int messagesLeft = kMessagesPerDocument;

void ParserMessage(ErrorCategory, Goffset position, const char* message) {
  if (messagesLeft <= 0) return;
  --messagesLeft;
  char line[512];
  snprintf(line, sizeof line, "pdf: %s (offset %lld)\n", message ? message : "", static_cast<long long>(position));
  HostDebugPrint(line);
}

}  // namespace

void PDFEnsureGlobalParams() {
  static std::once_flag once;
  std::call_once(once, [] {
    globalParams = std::make_unique<GlobalParams>();
    globalParams->setTextEncoding("UTF-8");
    setErrorCallback(ParserMessage);
  });
}

const UnicodeMap* PDFTextEncoding() { return globalParams ? globalParams->getTextEncoding() : nullptr; }

std::unique_ptr<PDFDoc> PDFOpenDocument(const char* path, const std::string& password,
                                        std::shared_ptr<const PDFReadBudget>* budget) {
  messagesLeft = kMessagesPerDocument;
  DecStream file(dec_fopen(path, "rb"));
  if (!file || dec_fseek64(file.get(), 0, SEEK_END) != 0) return nullptr;
  const int64_t length = dec_ftell64(file.get());
  if (length <= 0 || length >= (int64_t(1) << 32)) return nullptr;
  // The streams share the file and the budget; the document owns the first
  // stream.
  auto shared = std::make_shared<PDFReadBudget>(std::move(file), length);
  if (budget) *budget = shared;
  if (!PDFObjectCountsPlausible(shared->file.get(), length)) {
    shared->refused = shared->implausible = true;
    return nullptr;
  }
  auto* stream = new PDFDecStream(shared, 0, false, Goffset(length), Object(objNull));
  std::optional<GooString> user;
  if (!password.empty()) user.emplace(password);
  auto doc = std::make_unique<PDFDoc>(stream, std::optional<GooString>(), user);
  // The parser keeps its own copy of the password; ours is cleared.
  if (user) explicit_bzero(const_cast<char*>(user->c_str()), user->getLength());
  return doc;
}
