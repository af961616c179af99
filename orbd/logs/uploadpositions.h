// Where log upload remembers how far it got: 8-byte unsigned numbers, least
// significant byte first, as REG_BINARY values of the configuration
// database. The system log's last uploaded record number is "SystemEventID"
// under the KoLink key; each extension log's last uploaded slot is a value
// named after the extension under its TechExtensions sub-key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace orb {

inline constexpr char kKoLinkKey[] = "Korvalis Bexguard\\ORB\\KoLink";
inline constexpr char kTechExtensionsKey[] = "Korvalis Bexguard\\ORB\\KoLink\\TechExtensions";
inline constexpr char kSystemEventIdValue[] = "SystemEventID";

class UploadPositions {
 public:
  virtual ~UploadPositions() = default;
  // True only for a stored 8-byte binary value.
  virtual bool Read(const std::string& key, const std::string& name, uint64_t* value) = 0;
  // Creates the key when needed.
  virtual bool Write(const std::string& key, const std::string& name, uint64_t value) = 0;

  // The configuration database (through the registry client).
  static UploadPositions* Registry();
};

// Positions kept in memory: tests and the fuzz targets.
class MemoryPositions : public UploadPositions {
 public:
  bool Read(const std::string& key, const std::string& name, uint64_t* value) override;
  bool Write(const std::string& key, const std::string& name, uint64_t value) override;

 private:
  std::mutex lock_;
  std::map<std::string, uint64_t> values_;
};

}  // namespace orb
