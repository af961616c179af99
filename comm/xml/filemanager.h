// Binds one document model to one file of a data store: loads a model,
// saves one, refuses bytes that do not read as that model, and tells whether
// the stored file matches a digest or a model.
//
// IsMD5Current compares the raw file's digest first, then the digest of the
// file re-serialised through the model, so a stored copy that differs from
// the server's only in layout counts as current. A stored file that cannot
// be read as the model answers false with a WARN: the caller then downloads
// a fresh copy rather than keeping a damaged one for good.
#pragma once

#include <string>
#include <vector>

#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/log.h"
#include "comm/xml/binding.h"

namespace cve {

template <typename T>
class FileManager : public FileDataStore {
 public:
  explicit FileManager(boost::function<std::string()> resolver) : FileDataStore(std::move(resolver)) {}

  using FileDataStore::SaveRaw;

  void SaveRaw(const unsigned char* data, unsigned int length) override {
    if (length && data) {
      T probe;
      Parse(data, length, probe);
    }
    FileDataStore::SaveRaw(data, length);
  }
  void SaveRaw(const std::vector<unsigned char>& data) override {
    SaveRaw(data.data(), static_cast<unsigned int>(data.size()));
  }

  bool IsMD5Current(const std::vector<unsigned char>& digest) override {
    std::vector<unsigned char> raw;
    if (CachedMD5(raw) && raw == digest) return true;
    // One read serves the raw digest and the normalised one.
    std::vector<unsigned char> bytes = LoadRawAndMD5(raw);
    if (raw == digest) return true;
    if (bytes.empty()) return false;
    std::string text;
    try {
      T model;
      Parse(bytes.data(), static_cast<unsigned int>(bytes.size()), model);
      text = util::ToText(model);
    } catch (const util::Exception& e) {
      static log4cpp::Category& category = logline::Category("cve.filemanager");
      KOR_LINK_LOG(category, WARN, "Stored document does not read (" + std::string(e.what()) + "): " + GetPath());
      return false;
    }
    return CalcMD5(std::vector<unsigned char>(text.begin(), text.end())) == digest;
  }

  virtual bool IsInfoCurrent(const T& model) {
    std::string text = util::ToText(model);
    return IsMD5Current(CalcMD5(std::vector<unsigned char>(text.begin(), text.end())));
  }

  // A missing file gives the default model, or FileNotFoundException when
  // the caller's mustExist is set; an unexpected XML failure gives the model
  // as far as it was read.
  T Load(LoadParams params) {
    T model;
    try {
      std::vector<unsigned char> bytes = LoadRaw(LoadParams(true));
      Parse(bytes.data(), static_cast<unsigned int>(bytes.size()), model);
    } catch (const util::FileNotFoundException&) {
      if (params.mustExist) throw;
    } catch (const util::XMLUnexpectedException&) {
    }
    return model;
  }

  void Save(const T& model) {
    std::string text = util::ToText(model);
    SaveRaw(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
  }

  // Parses exactly these bytes and reads them into the model.
  static void Parse(const unsigned char* data, unsigned int length, T& model) {
    util::XMLStream stream(reinterpret_cast<const char*>(data), length, util::GetDefaultXMLErrorHandler());
    util::Convert(stream.GetDoc(), model);
  }
};

}  // namespace cve
