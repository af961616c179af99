// Op-state documents of the link: collectors registered by the embedding
// daemon, each with its own current and sent documents, gathered by the
// op-state manager. Until the heartbeat gathers and posts them, the
// manager only keeps its collectors.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "comm/store/memstores.h"
#include "comm/store/pathfinder.h"
#include "comm/xml/records.h"

namespace cve {

class SimpleOpstate {
 public:
  SimpleOpstate(const std::string& name, const char* bytes, size_t length) : name_(name), text_(bytes, length) {}
  const std::string& GetName() const { return name_; }
  const std::string& GetText() const { return text_; }

 private:
  std::string name_;
  std::string text_;
};

class OpstateFileManager {
 public:
  virtual ~OpstateFileManager() = default;
  virtual void Save(int type, const SimpleOpstate& document) = 0;
  virtual std::string Load(int type) = 0;
};

// Current document in memory, the sent copy under the data directory's
// "sent" sub-directory.
class OpstateFileManagerImplementation : public OpstateFileManager {
 public:
  OpstateFileManagerImplementation(const ConfigDataFinder& finder, const std::string& providerName,
                                   const std::string& fileName);
  void Save(int type, const SimpleOpstate& document) override;
  std::string Load(int type) override;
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
  virtual void Collect(const CVEContext& context) = 0;
  virtual boost::shared_ptr<OpstateFileManager> GetFileManager() = 0;

 protected:
  ~OpstateCollector() = default;
};

class OpstatePoster {
 public:
  OpstatePoster(const std::string& name, const std::string& version) : name_(name), version_(version) {}
  const std::string& GetName() const { return name_; }

 private:
  std::string name_;
  std::string version_;
};

struct BaseOpstatePosterFactory {
  boost::shared_ptr<OpstatePoster> operator()(const std::string& name, const std::string& version) const;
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
  // Called before Start only: the list has no lock.
  void Register(boost::shared_ptr<OpstateCollector> collector) { collectors_.push_back(std::move(collector)); }
  const std::vector<boost::shared_ptr<OpstateCollector>>& GetCollectors() const { return collectors_; }

 private:
  PosterFactory factory_;
  std::vector<boost::shared_ptr<OpstateCollector>> collectors_;
};

enum BinaryUploadStatus { UPLOAD_QUEUED = 0, UPLOAD_SENDING = 1, UPLOAD_DONE = 2, UPLOAD_FAILED = 3, UPLOAD_MISSING = 4 };

class BinaryUploadManager {
 public:
  // Removes the upload directory ("BinUpload" under the sent-data
  // directory) with everything in it.
  BinaryUploadManager(const ConfigDataFinder& finder, bool flag);
  BinaryUploadStatus Queue(const std::string& path);
  BinaryUploadStatus GetUploadStatus(const std::string& name);

 private:
  ConfigDataFinder finder_;
};

}  // namespace cve
