// Downloads of the link engine: the body sink every download writes
// through, the partial files that let a broken download resume, and the
// group update provider list requests.
//
// A download never trusts what the peer sends: the sink refuses bytes past
// the size the item or package was announced with (and the transfer is then
// aborted), and a finished transfer counts only when its length and digest
// are the announced ones.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "comm/channel/commchannel.h"
#include "comm/http/sender.h"
#include "comm/store/datastore.h"
#include "comm/store/filedatastore.h"
#include "comm/store/pathfinder.h"

namespace cve {

// The body sink of a download: appends the chunk to the context's store.
void funcDataStoreCallback(unsigned char* data, unsigned int length, http::REQUEST_CONTEXT* context);

// A download context with a size cap: bytes that would take the store past
// `cap` are not written and `overflow` is set (the abort check then ends the
// transfer).
//
// A file store's file is opened at the first chunk and kept open for the
// whole transfer: chunks go straight to it and it is synced once, when the
// context goes away, not once per chunk (the store's own append opens,
// syncs and closes the file every time, which costs most of a download).
struct DownloadContext : http::REQUEST_CONTEXT {
  DownloadContext() = default;
  DownloadContext(const DownloadContext&) = delete;
  DownloadContext& operator=(const DownloadContext&) = delete;
  ~DownloadContext();
  uint64_t cap = UINT64_MAX;  // bytes the whole file may hold
  uint64_t present = 0;       // bytes in the store before the transfer
  uint64_t written = 0;       // bytes appended by this transfer
  bool overflow = false;
  int fd = -1;                // the destination file while it is written
};
// An answer refused with a status other than 200 or 206 leaves its body
// out of the store: the store goes back to the bytes it held before.
void DropRefusedBody(DownloadContext& context);
// The sink function for a DownloadContext.
void CappedDataStoreCallback(unsigned char* data, unsigned int length, http::REQUEST_CONTEXT* context);
boost::shared_ptr<http::DataSink> MakeDownloadSink(const boost::shared_ptr<DownloadContext>& context);

// 1 "Skip", 2 "Manager", 3 "GUP", anything else "None".
const char* ContentSourceName(int source);

extern const char* const kPartialContentDir;  // "Partial Content"
extern const char* const kPartialUpgradeDir;  // "Partial Upgrade"
// Creates the partial-file directories (0700) in the data directory.
void CreateTransferDirectories(const ConfigDataFinder& finder);

// Keeps the bytes of a broken download beside its destination, so that the
// next attempt resumes with a range request.
class CPartialContentHandler {
 public:
  // content: name is the item's server path (the partial file name is its
  // part from the first '{' with '/' turned into blanks, in "Partial
  // Content"); else the name is used as it stands, in "Partial Upgrade".
  CPartialContentHandler(boost::shared_ptr<DataStore> destination, const std::string& name,
                         const ConfigDataFinder& finder, bool content);
  // Moves the partial file back to the destination: its size, 0 for none.
  uint64_t LoadPartialContent();
  // Moves the destination to the partial file: its size, 0 when nothing moved.
  uint64_t SavePartialContent();
  bool DeletePartialContent();
  uint64_t MoveStore(const boost::shared_ptr<DataStore>& from, const boost::shared_ptr<DataStore>& to);
  const std::string& PartialFileName() const { return partialName_; }
  // The partial file name a handler derives from `name` (empty: none). It
  // is always one path component.
  static std::string PartialNameOf(const std::string& name, bool content);

  // The range start offset for what LoadPartialContent restored: a restored
  // file of 4 GiB or more does not fit the 32-bit offset and is deleted, so
  // the download starts over.
  unsigned int ResumeOffset(uint64_t restored);

 private:
  boost::shared_ptr<DataStore> destination_;
  boost::shared_ptr<FileDataStore> partial_;
  std::string name_;
  const ConfigDataFinder& finder_;
  std::string partialName_;
};

// A content item from its index entry and the content-information answer's
// headers (util::ConversionException for a number that does not convert).
TFContentItem ContentItemFromHeaders(const TFIndexEntry& entry, const std::map<std::string, std::string>& headers);
// The package size of a client package information answer ("Ovr-FileLength",
// unsigned 32-bit; util::ConversionException when missing or not a number).
unsigned int PackageSizeFromHeaders(const std::map<std::string, std::string>& headers);

// The group update provider list's checksum from the global index (310):
// false when the server does not offer it or names none.
bool GetGupListCheckSum(CommChannel& channel, std::string& checksum);
// The list itself (320), up to its first NUL: false when not offered.
bool GetGupList(CommChannel& channel, std::string& list);

// The hex MD5 of a file store's contents equals `hex` (case ignored).
bool StoreDigestEquals(const boost::shared_ptr<DataStore>& store, const std::string& hex);
// The size of a file store's file (0 when missing).
uint64_t StoreSize(const boost::shared_ptr<DataStore>& store);

}  // namespace cve
