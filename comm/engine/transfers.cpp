/*
 * Stores download bodies under a size cap, moves the bytes of a broken transfer aside for a later
 * resume, and reads values out of server answers. MakeDownloadSink ties a DownloadContext to
 * CappedDataStoreCallback, which appends chunks and counts them in `written`, and the context's
 * destructor syncs the file. Around a transfer, CPartialContentHandler renames files:
 * LoadPartialContent and ResumeOffset come first and yield the `present` count, while after a
 * failure DropRefusedBody has to run before SavePartialContent. StoreSize and StoreDigestEquals
 * then let the caller judge the finished file.
 */
#include "comm/engine/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cerrno>

#include "bexutil/util.h"
#include "comm/engine/linkparse.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/lexicalcast.h"
#include "comm/store/log.h"
#include "comm/xml/serverinfo.h"

namespace cve {

namespace {

log4cpp::Category& TransfersLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

}  // namespace

const char* const kPartialContentDir = "Partial Content";
const char* const kPartialUpgradeDir = "Partial Upgrade";

// Has no cap and counts nothing; a chunk without a context or store is dropped silently.
void funcDataStoreCallback(unsigned char* data, unsigned int length, http::REQUEST_CONTEXT* context) {
  if (context && context->store) context->store->AppendRaw(data, length);
}

// The downcast is valid only for a context that really is a DownloadContext, which
// MakeDownloadSink ensures by its parameter type.
void CappedDataStoreCallback(unsigned char* data, unsigned int length, http::REQUEST_CONTEXT* base) {
  auto* context = static_cast<DownloadContext*>(base);
  if (!context || !context->store || context->overflow) return;
  const uint64_t have = context->present + context->written;
  // Testing `have` first keeps the subtraction from wrapping below zero. With cap 1000, present
  // 600 and written 300, `have` is 900: a chunk of 100 bytes is stored, one of 101 is refused
  // whole and sets `overflow`, after which later chunks are ignored.
  if (have > context->cap || length > context->cap - have) {
    context->overflow = true;
    return;
  }
  auto* file = dynamic_cast<FileDataStore*>(context->store.get());
  // Stores that are not plain files, or files held in memory, have no descriptor to write to, so
  // they go through their own append.
  if (!file || WriteDataFilesInMemory::flag_) {
    context->store->AppendRaw(data, length);
    context->written += length;
    return;
  }
  if (context->fd < 0) {
    // O_APPEND makes new bytes follow those restored from a partial file, and O_NOFOLLOW makes the
    // open fail if the last path component is a symbolic link.
    context->fd = open(file->GetPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (context->fd < 0) throw util::IOException();
  }
  // The size before the chunk is the point to cut back to if only part of the chunk gets written.
  struct stat before;
  if (fstat(context->fd, &before) != 0) throw util::IOException();
  for (unsigned int done = 0; done < length;) {
    const ssize_t wrote = write(context->fd, data + done, length - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A zero return counts as failure too, since retrying it could loop forever; only an
    // interrupted call is repeated.
    if (wrote <= 0) {
      // Nothing of a chunk that did not fit stays behind.
      if (ftruncate(context->fd, before.st_size) != 0)
        KOR_LINK_LOG(TransfersLog(), WARN, "Unable to roll back a download chunk. [" + file->GetPath() + "]");
      throw util::IOException();
    }
    done += unsigned(wrote);
  }
  // Counted only once the whole chunk is on file, so a chunk that was rolled back never shows in
  // `written`.
  context->written += length;
}

// A descriptor of -1 means no chunk reached the file directly. Otherwise the data is synced before
// closing; this still works if the file was renamed meanwhile, because the descriptor follows the
// file and not its path.
DownloadContext::~DownloadContext() {
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void DropRefusedBody(DownloadContext& context) {
  const int status = context.statusCode;
  // Status 0 means no status was recorded, so the bytes are kept like those of a 200 or 206
  // answer.
  if (status == 0 || status == 200 || status == 206 || context.written == 0) return;
  auto* file = dynamic_cast<FileDataStore*>(context.store.get());
  if (!file) return;
  const std::string path = file->GetPath();
  // With present 1000 and written 200 the file is cut back to 1000 bytes. If cutting fails the
  // file is removed, so that a refused body is never resumed as package data.
  if (context.present == 0) {
    unlink(path.c_str());
  } else if (truncate(path.c_str(), off_t(context.present)) != 0) {
    unlink(path.c_str());
  }
  context.written = 0;
}

boost::shared_ptr<http::DataSink> MakeDownloadSink(const boost::shared_ptr<DownloadContext>& context) {
  return boost::make_shared<http::DataSink>(&CappedDataStoreCallback,
                                            boost::shared_ptr<http::REQUEST_CONTEXT>(context));
}

const char* ContentSourceName(int source) {
  switch (source) {
    case 1: return "Skip";
    case 2: return "Manager";
    case 3: return "GUP";
    default: return "None";
  }
}

void CreateTransferDirectories(const ConfigDataFinder& finder) {
  for (const char* sub : {kPartialContentDir, kPartialUpgradeDir}) {
    const std::string path = finder.GetPath(ConfigDataFinder::Data, "", sub);
    // A result equal to the bare subdirectory name would be relative to the working directory, so
    // it is skipped like an empty one.
    if (path.empty() || path == sub) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      KOR_LINK_LOG(TransfersLog(), WARN, "Unable to create " + path + ": downloads will not resume");
  }
}

// The finder is kept by reference and must outlive the handler. With no usable partial name
// `partial_` stays null, and the load, save and delete methods then do nothing.
CPartialContentHandler::CPartialContentHandler(boost::shared_ptr<DataStore> destination, const std::string& name,
                                               const ConfigDataFinder& finder, bool content)
    : destination_(std::move(destination)), name_(name), finder_(finder), partialName_(PartialNameOf(name, content)) {
  if (partialName_.empty()) return;
  try {
    partial_ = boost::make_shared<FileDataStore>(
        CreateResolver(finder_, ConfigDataFinder::Data, partialName_, content ? kPartialContentDir : kPartialUpgradeDir));
  } catch (const std::bad_alloc&) {
    partial_.reset();
  }
}

// For content, "/files/{AB}/7/full.zip" becomes "{AB} 7 full.zip", and a path without a brace
// gives no partial file. Names that are dot entries, contain a NUL or exceed 255 characters are
// also rejected by returning an empty string.
std::string CPartialContentHandler::PartialNameOf(const std::string& name, bool content) {
  std::string partial;
  if (content) {
    const size_t brace = name.find('{');
    if (brace != std::string::npos) partial = name.substr(brace);
  } else {
    partial = name;
  }
  // The name becomes one path component inside our own directory.
  for (char& c : partial)
    if (c == '/') c = ' ';
  if (partial == "." || partial == ".." || partial.find('\0') != std::string::npos || partial.size() > 255)
    partial.clear();
  return partial;
}

uint64_t CPartialContentHandler::LoadPartialContent() {
  if (!partial_ || partialName_.empty() || !destination_) return 0;
  return MoveStore(partial_, destination_);
}

uint64_t CPartialContentHandler::SavePartialContent() {
  if (!partial_ || partialName_.empty() || !destination_) return 0;
  return MoveStore(destination_, partial_);
}

bool CPartialContentHandler::DeletePartialContent() {
  if (!partial_ || partialName_.empty()) return false;
  try {
    if (!partial_->Exists()) return false;
    partial_->Delete();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Moves by rename, so no bytes are copied and an existing target is replaced. Rename works only
// within one file system; when it fails, 0 is returned and the source stays where it was.
uint64_t CPartialContentHandler::MoveStore(const boost::shared_ptr<DataStore>& from,
                                           const boost::shared_ptr<DataStore>& to) {
  auto* source = dynamic_cast<FileDataStore*>(from.get());
  auto* target = dynamic_cast<FileDataStore*>(to.get());
  if (!source || !target) return 0;
  try {
    const std::string fromPath = source->GetPath(), toPath = target->GetPath();
    if (rename(fromPath.c_str(), toPath.c_str()) != 0) return 0;
    struct stat info;
    if (lstat(toPath.c_str(), &info) != 0) return 0;
    return uint64_t(info.st_size);
  } catch (const std::exception&) {
    return 0;
  }
}

// The largest offset returned is 4294967295; one byte more deletes the restored destination and
// yields 0.
unsigned int CPartialContentHandler::ResumeOffset(uint64_t restored) {
  if (restored <= 0xFFFFFFFFull) return static_cast<unsigned int>(restored);
  KOR_LINK_LOG(TransfersLog(), WARN,
               "Partial file of " + std::to_string(restored) + " bytes is too large to resume; starting over");
  try {
    if (destination_ && destination_->Exists()) destination_->Delete();
  } catch (const std::exception&) {
  }
  return 0;
}

uint64_t StoreSize(const boost::shared_ptr<DataStore>& store) {
  auto* file = dynamic_cast<FileDataStore*>(store.get());
  if (!file) return 0;
  struct stat info;
  if (lstat(file->GetPath().c_str(), &info) != 0) return 0;
  return uint64_t(info.st_size);
}

bool StoreDigestEquals(const boost::shared_ptr<DataStore>& store, const std::string& hex) {
  const std::vector<unsigned char> expected = IndexDigest(hex);
  // An empty expected digest never matches, so a missing checksum cannot make a file pass.
  if (expected.empty() || !store) return false;
  try {
    return store->GetMD5() == expected;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

std::string TransferHeaderOf(const std::map<std::string, std::string>& headers, const char* name) {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// A missing header reads as 0, while one that is present but not a number throws.
int IntHeader(const std::map<std::string, std::string>& headers, const char* name) {
  auto found = headers.find(name);
  return found == headers.end() ? 0 : util::LexicalCast<int>(found->second);
}

}  // namespace

TFContentItem ContentItemFromHeaders(const TFIndexEntry& entry, const std::map<std::string, std::string>& headers) {
  TFContentItem item;
  item.moniker = entry.Moniker;
  item.sequence = entry.Seq;
  item.fileLength = IntHeader(headers, "Ovr-FileLength");
  item.serverPath = TransferHeaderOf(headers, "Ovr-TFPath");
  item.full = IntHeader(headers, "Ovr-TFFull");
  item.deltaBaseSeqName = TransferHeaderOf(headers, "Ovr-TFDeltaBaseSeqName");
  item.packageType = IntHeader(headers, "Ovr-PackageType");
  item.deltaMethod = IntHeader(headers, "Ovr-DeltaMethod");
  item.checksum = entry.Checksum;
  // IntHeader gives 0 for a missing header as well, so presence is checked separately: an
  // announced length of 0 counts as announced, a missing or negative one does not.
  if (headers.count("Ovr-FileLength") && item.fileLength >= 0) {
    item.announcedLength = uint64_t(item.fileLength);
    item.lengthAnnounced = true;
  }
  return item;
}

unsigned int PackageSizeFromHeaders(const std::map<std::string, std::string>& headers) {
  auto length = headers.find("Ovr-FileLength");
  // Unlike IntHeader, a missing length is an error here, because the caller uses the value as the
  // exact size to expect.
  if (length == headers.end()) throw util::ConversionException();
  try {
    return boost::lexical_cast<unsigned int>(length->second);
  } catch (const boost::bad_lexical_cast&) {
    throw util::ConversionException();
  }
}

bool GetGupListCheckSum(CommChannel& channel, std::string& checksum) {
  KOR_LINK_LOG(TransfersLog(), DEBUG, "Attempting to get GupList checksum from GlobalIndex.xml file.");
  KOR_LINK_LOG(TransfersLog(), DEBUG, "Attempting to get GlobalIndex.xml file.");
  std::vector<unsigned char> body;
  try {
    // Only an unsupported request turns into false; other failures are logged and rethrown, and
    // `checksum` is left untouched in both cases.
    body = channel.Send(GetGlobalIndexMessage(), ChannelSeconds(120), {}).GetBody();
  } catch (const http::RequestNotSupportException&) {
    KOR_LINK_LOG(TransfersLog(), DEBUG, "The connected BEXM does not support to get GlobalIndex.xml file.");
    return false;
  } catch (...) {
    KOR_LINK_LOG(TransfersLog(), WARN, "Unable to get GlobalIndex.xml file.");
    throw;
  }
  KOR_LINK_LOG(TransfersLog(), DEBUG, "Got GlobalIndex.xml file from BEXM successfully.");
  globalIndex::GlobalIndex index;
  try {
    util::XMLStream stream(reinterpret_cast<const char*>(body.data()), static_cast<unsigned int>(body.size()),
                           util::GetDefaultXMLErrorHandler());
    util::Convert(stream.GetDoc(), index);
  } catch (...) {
    KOR_LINK_LOG(TransfersLog(), DEBUG, "GlobalIndex is not valid");
    throw;
  }
  if (!index.gupList.Checksum.isSet) return false;
  checksum = index.gupList.Checksum.value;
  KOR_LINK_LOG(TransfersLog(), DEBUG, "GupList checksum is :" + checksum);
  return true;
}

bool GetGupList(CommChannel& channel, std::string& list) {
  std::vector<unsigned char> body;
  try {
    body = channel.Send(GetGupListMessage(), ChannelSeconds(120), {}).GetBody();
  } catch (const http::RequestNotSupportException&) {
    return false;
  }
  const std::string text(body.begin(), body.end());
  // Without a NUL, find returns npos and the whole body is taken.
  list = text.substr(0, text.find('\0'));
  return true;
}

}  // namespace cve
