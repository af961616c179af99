// Op-state documents of the link: collectors registered by the embedding
// daemon, each with its current copy (memory) and its sent copy (a file
// that survives restarts); the op-state manager posts the items whose
// current copy differs from the sent one in one posting document.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bexutil/xml.h"
#include "comm/store/memstores.h"
#include "comm/store/pathfinder.h"
#include "comm/xml/records.h"

namespace cve {

class CommChannel;

// An op-state item: a name and one parsed document.
class Opstate {
 public:
  virtual bool operator==(const Opstate& other) const = 0;
  virtual std::string GetName() const = 0;
  virtual const util::XMLDoc& GetDoc() const = 0;

 protected:
  ~Opstate() = default;
};

// Bytes as a document: none for no bytes or a bare declaration, else the
// parsed text (util::XMLCannotCreateDocException when it does not parse).
boost::shared_ptr<util::XMLStream> DataToXmlStream(const unsigned char* data, uint32_t length);

class SimpleOpstate final : public Opstate {
 public:
  SimpleOpstate() = default;
  SimpleOpstate(const std::string& name, const unsigned char* data, uint32_t length);
  // Same name and same rendered document.
  bool operator==(const Opstate& other) const override;
  std::string GetName() const override { return name_; }
  const util::XMLDoc& GetDoc() const override;
  bool HasDocument() const { return document_ != nullptr; }

 private:
  std::string name_;
  boost::shared_ptr<util::XMLStream> document_;
};

// Appends a CDATA section holding the text literally; a "]]>" inside is
// split across two sections, so the element's text reads back unchanged.
void AddCDataText(util::XMLNode& parent, const std::string& text);

class OpstateDataImpl;

// The posting document: "HALAgentOpState" with "AgentID", "Timestamp" and
// "ComputerID", one "TechID" per changed item and the "CommandStatus".
class OpstateData {
 public:
  OpstateData();
  ~OpstateData();
  OpstateData(const OpstateData&) = delete;
  OpstateData& operator=(const OpstateData&) = delete;
  void Add(const std::string& name, const util::XMLDoc& doc);
  void AddCommandStatus(const std::string& hardwareKey, const std::string& text);
  std::string Format(const std::string& agentId, const std::string& computerId, const std::string& timestamp);

 private:
  std::unique_ptr<OpstateDataImpl> impl_;
};

class OpstatePoster {
 public:
  virtual ~OpstatePoster() = default;
  virtual void Add(const std::string& name, const util::XMLDoc& doc) = 0;
  virtual void AddCommandStatus(const std::string& hardwareKey, const std::string& text) = 0;
  virtual void Post(CommChannel& channel) = 0;
};

class SimpleOpstatePosterImpl;

// Collects the items of one run and posts them as one op-state request.
class SimpleOpstatePoster : public OpstatePoster {
 public:
  SimpleOpstatePoster(const std::string& agentId, const std::string& computerId);
  ~SimpleOpstatePoster() override;
  void Add(const std::string& name, const util::XMLDoc& doc) override;
  void AddCommandStatus(const std::string& hardwareKey, const std::string& text) override;
  void Post(CommChannel& channel) override;

 private:
  std::unique_ptr<SimpleOpstatePosterImpl> impl_;
};

// "sent" in the data directory, private to the engine (0700), made where
// missing; its parent is not made.
void CreateSentDirectory(const ConfigDataFinder& finder);

class OpstateFileManager {
 public:
  enum Type { CurrentOpstate = 0, SentOpstate = 1 };
  class Lock {
   public:
    virtual ~Lock() = default;
  };
  virtual ~OpstateFileManager() = default;
  virtual boost::shared_ptr<Opstate> Load(int type, LoadParams params) = 0;
  virtual void Save(int type, const Opstate& item) = 0;
  virtual void Delete(int type) = 0;
  virtual boost::shared_ptr<Lock> GetLock() = 0;
  virtual std::string GetPath(int) { return std::string(); }
};

// The current copy in memory, the sent copy in the file of that name under
// the data directory's "sent" sub-directory.
class OpstateFileManagerImplementation : public OpstateFileManager {
 public:
  class ConcreteLock : public Lock {};
  OpstateFileManagerImplementation(const ConfigDataFinder& finder, const std::string& providerName,
                                   const std::string& fileName);
  boost::shared_ptr<Opstate> Load(int type, LoadParams params) override;
  void Save(int type, const Opstate& item) override;
  void Delete(int type) override;
  boost::shared_ptr<Lock> GetLock() override;
  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetProviderName() const { return providerName_; }
  std::string GetSentPath() const;

 private:
  ConfigDataFinder finder_;
  std::string providerName_;
  std::string fileName_;
  MemDataStore current_;
};

class OpstateCollector {
 public:
  // Refreshes the current copy; throws a std::exception when there is
  // nothing new.
  virtual void Collect(const CVEContext& context) = 0;
  virtual boost::shared_ptr<OpstateFileManager> GetFileManager() = 0;

 protected:
  ~OpstateCollector() = default;
};

struct BaseOpstatePosterFactory {
  boost::shared_ptr<OpstatePoster> operator()(const std::string& agentId, const std::string& computerId) const;
};

class BaseOpstateManager {
 public:
  virtual ~BaseOpstateManager() = default;
  virtual int GetOpstateManagerType() const = 0;
};

class OpstateManager : public BaseOpstateManager {
 public:
  using PosterFactory = boost::function<boost::shared_ptr<OpstatePoster>(const std::string&, const std::string&)>;
  explicit OpstateManager(PosterFactory factory) : factory_(std::move(factory)) {}
  int GetOpstateManagerType() const override { return 1; }
  // One run: every changed item (and the command status, when the function
  // gives one) in one posting; the sent copies are written once it is on
  // the server. A failed post reaches the caller with nothing recorded.
  void GatherAndPost(CommChannel& channel, const CVEContext& context, const boost::function<std::string()>& status);
  // Called before Start only: the list has no lock.
  void Register(boost::shared_ptr<OpstateCollector> collector) { collectors_.push_back(std::move(collector)); }
  const std::vector<boost::shared_ptr<OpstateCollector>>& GetCollectors() const { return collectors_; }

 private:
  PosterFactory factory_;
  std::vector<boost::shared_ptr<OpstateCollector>> collectors_;
};

enum BinaryUploadStatus {
  UploadUnknown = 0,
  UploadQueued = 1,
  UploadSent = 2,
  UploadFailed = 3,
  UploadFileMissing = 4,
  UploadRetriesExhausted = 5
};

struct BinaryUpload {
  std::string name;
  BinaryUploadStatus status = UploadQueued;
  int tries = 0;
};

// Files a server command asked for, sent from the "BinUpload" directory,
// one attempt per pass and three at most; a status per name. Queue and
// GetUploadStatus come from the host's threads, Upload from the heartbeat:
// one lock guards the queue and the status map.
class BinaryUploadManager {
 public:
  // Removes the upload directory with everything in it; the flag has no
  // effect.
  BinaryUploadManager(const ConfigDataFinder& finder, bool flag);
  virtual ~BinaryUploadManager() = default;
  BinaryUploadStatus Queue(const std::string& path);
  void Upload(CommChannel& channel);
  BinaryUploadStatus GetUploadStatus(const std::string& name);
  void ClearUploadDirectory();
  static constexpr int kMaximumTries = 3;

 private:
  bool RemoveFromQueue(const boost::shared_ptr<BinaryUpload>& entry);
  std::string UploadPath(const std::string& name) const;

  ConfigDataFinder finder_;
  std::mutex mutex_;
  std::vector<boost::shared_ptr<BinaryUpload>> queue_;
  std::map<std::string, BinaryUploadStatus> statuses_;
};

}  // namespace cve
