#include "decomposer/engines/pdf/pdfsource.h"

#include <CachedFile.h>
#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <goo/GooString.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/platform/debugprint.h"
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

// Reads the document's byte ranges through the decomposer's file calls on
// the thread that opened it.
class DecFileLoader : public CachedFileLoader {
 public:
  explicit DecFileLoader(DecFile file) : file_(file) {}
  ~DecFileLoader() override = default;

  size_t init(CachedFile*) override {
    if (!file_ || dec_fseek64(file_.get(), 0, SEEK_END) != 0) return 0;
    const int64_t size = dec_ftell64(file_.get());
    return size > 0 ? size_t(size) : 0;
  }

  int load(const std::vector<ByteRange>& ranges, CachedFileWriter* writer) override {
    std::vector<char> buffer(CachedFileChunkSize);
    for (const ByteRange& range : ranges) {
      if (dec_fseek64(file_.get(), int64_t(range.offset), SEEK_SET) != 0) return 1;
      size_t left = range.length;
      while (left) {
        const size_t want = left < buffer.size() ? left : buffer.size();
        const size_t got = dec_fread(buffer.data(), 1, want, file_.get());
        if (got == 0) return 1;
        writer->write(buffer.data(), got);
        left -= got;
      }
    }
    return 0;
  }

 private:
  DecStream file_;
};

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

std::unique_ptr<PDFDoc> PDFOpenDocument(const char* path, const std::string& password) {
  messagesLeft = kMessagesPerDocument;
  DecFile file = dec_fopen(path, "rb");
  if (!file) return nullptr;
  // The cached file owns the loader, the stream the cached file, the
  // document the stream.
  auto* cached = new CachedFile(new DecFileLoader(file));
  const size_t length = cached->getLength();
  if (length == 0 || length >= (size_t(1) << 32)) {
    cached->decRefCnt();
    return nullptr;
  }
  auto* stream = new CachedFileStream(cached, 0, false, Goffset(length), Object(objNull));
  std::optional<GooString> user;
  if (!password.empty()) user.emplace(password);
  auto doc = std::make_unique<PDFDoc>(stream, std::optional<GooString>(), user);
  // The parser keeps its own copy of the password; ours is cleared.
  if (user) explicit_bzero(const_cast<char*>(user->c_str()), user->getLength());
  return doc;
}
