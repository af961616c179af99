// AppleSingle (version 2) files: a header, a table of entries (1 the data
// fork, 2 the resource fork, 3 the file name, others kept as they are) and
// their data. The rebuild lays the entries out again without gaps, largest
// id first, leaving out emptied ones.
#pragma once

#include <vector>

#include "decomposer/engines/mac/forkfile.h"

struct ASDescriptor {
  uint32_t id = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

class CASFile : public CForkFile {
 public:
  static constexpr uint32_t kMagic = 0x00051600;
  static constexpr uint32_t kVersion = 0x00020000;
  static constexpr uint32_t kMaxEntries = 49;

  using CForkFile::CForkFile;
  ~CASFile() override { Close(); }

  DECRESULT GetForkName(char* buffer, size_t size) override;
  const std::vector<ASDescriptor>& Descriptors() const { return table_; }

 protected:
  DECRESULT ReadHeader(DecFile input, uint64_t size) override;
  bool IsOpen() const override { return !table_.empty(); }
  uint64_t ForkOffset(int fork) const override;
  uint64_t ForkLength(int fork) const override;
  size_t MaxNewName() const override { return 256; }
  bool Rebuild(DecFile out) override;
  void ForgetHeader() override { table_.clear(); }

 private:
  const ASDescriptor* Find(uint32_t id) const;

  uint8_t header_[24] = {};  // magic, version and filler as read
  std::vector<ASDescriptor> table_;
  std::string name_;
};
