#include "comm/engine/opstate.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "comm/store/envvalidator.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/log.h"

namespace cve {

namespace {
log4cpp::Category& Log() {
  static log4cpp::Category& category = logline::Category("cve.opstatemanager");
  return category;
}
}  // namespace

OpstateFileManagerImplementation::OpstateFileManagerImplementation(const ConfigDataFinder& finder,
                                                                   const std::string& providerName,
                                                                   const std::string& fileName)
    : finder_(finder), providerName_(providerName), fileName_(fileName) {}

std::string OpstateFileManagerImplementation::GetSentPath() const {
  return finder_.GetPath(ConfigDataFinder::Data, fileName_, sentOpstatePath);
}

void OpstateFileManagerImplementation::Save(int type, const SimpleOpstate& document) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(document.GetText().data());
  const auto length = static_cast<unsigned int>(document.GetText().size());
  if (type == 0) {
    current_.SaveRaw(bytes, length);
    return;
  }
  const std::string path = GetSentPath();
  FileDataStore sent([path] { return path; });
  sent.SaveRaw(bytes, length);
}

std::string OpstateFileManagerImplementation::Load(int type) {
  std::vector<unsigned char> bytes;
  if (type == 0) {
    bytes = current_.LoadRaw(LoadParams(false));
  } else {
    const std::string path = GetSentPath();
    FileDataStore sent([path] { return path; });
    bytes = sent.LoadRaw(LoadParams(false));
  }
  return std::string(bytes.begin(), bytes.end());
}

boost::shared_ptr<OpstatePoster> BaseOpstatePosterFactory::operator()(const std::string& name,
                                                                      const std::string& version) const {
  return boost::make_shared<OpstatePoster>(name, version);
}

BinaryUploadManager::BinaryUploadManager(const ConfigDataFinder& finder, bool) : finder_(finder) {
  boost::system::error_code ignored;
  boost::filesystem::remove_all(finder_.GetPath(ConfigDataFinder::Temp, "", "BinUpload"), ignored);
}

BinaryUploadStatus BinaryUploadManager::Queue(const std::string& path) {
  boost::system::error_code error;
  if (!boost::filesystem::exists(path, error)) {
    KOR_LINK_LOG(Log(), ERROR, "Queue: Cannot locate '" + path + "' for upload");
    return UPLOAD_MISSING;
  }
  KOR_LINK_LOG(Log(), ERROR, "BinaryUploadManager::Queue is not available yet");
  throw util::IllegalStateException();
}

BinaryUploadStatus BinaryUploadManager::GetUploadStatus(const std::string&) {
  KOR_LINK_LOG(Log(), ERROR, "BinaryUploadManager::GetUploadStatus is not available yet");
  throw util::IllegalStateException();
}

}  // namespace cve
