// A decomposer IO set up as the scanning daemon does it: one CDecSDKIO over
// one CFilteredIDecFiles, pushed on the test thread, temporary files in a
// private scratch directory.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decomposer/io/deccalls.h"
#include "decomposer/io/sdkio.h"
#include "testkit/scratchdir.h"

// While it lives, a write that would make any regular file of the process
// longer than `bytes` fails with EFBIG (the signal the kernel sends with
// it is ignored): a disk that fills up, for one test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit now = old_;
    now.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t previous_ = SIG_DFL;
};

class IoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = CDecIOAccessManager::GetInstance();
    ASSERT_EQ(CDecSDKIO::Create(&io, manager), 0);
    ASSERT_EQ(CFilteredIDecFiles::Create(&files), 0);
    io->SetFiles(files);
    base = static_cast<CDecFiles*>(files->GetBaseFiles());
    tempDir = scratch / "tmp";
    ASSERT_EQ(mkdir(tempDir.c_str(), 0700), 0);
    files->SetTempDir(tempDir.c_str());
    ASSERT_EQ(manager->PushIO(io), 0);
  }
  void TearDown() override {
    manager->PopIO(io);
    CFilteredIDecFiles::Delete(files);
    CDecSDKIO::Delete(io);
  }

  // The names of the files in the temporary directory.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    DIR* d = opendir(tempDir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
  }
  // Writes `data` into a new file through dec_* (mode "wb").
  void Put(const std::string& path, const std::string& data) {
    DecFile f = dec_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(dec_fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(dec_fclose(f), 0);
  }
  // Reads the rest of a stream.
  static std::string Rest(DecFile f) {
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = dec_fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    return out;
  }
  std::string Get(const std::string& path) {
    DecFile f = dec_fopen(path.c_str(), "rb");
    if (!f) return "<none>";
    std::string out = Rest(f);
    dec_fclose(f);
    return out;
  }
  static std::string ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteDisk(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed) & 0xFF);
    return s;
  }

  testkit::ScratchDir scratch;
  std::string tempDir;
  CDecIOAccessManager* manager = nullptr;
  IDecIO* io = nullptr;
  IDecFiles* files = nullptr;
  CDecFiles* base = nullptr;
};
