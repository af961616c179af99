// What the LHA tests share: the decomposer IO on the test's thread, the
// public corpus, the input table and a walk of an archive's members
// through the library.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decomposer/engines/lha/lhaarchive.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/tools/hostsession.h"

namespace lhatest {

// The decomposer IO for the calling thread while the object lives.
class IoScope {
 public:
  IoScope() { CDecIOAccessManager::GetInstance()->PushIO(io_.io()); }
  ~IoScope() { CDecIOAccessManager::GetInstance()->PopIO(io_.io()); }
  HostIO& io() { return io_; }

 private:
  HostIO io_;
};

inline std::string Corpus() {
  const char* env = getenv("KOR_CORPUS");
  return env && *env ? env : std::string(KOR_SOURCE_DIR) + "/../shared/corpus";
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline uint16_t Crc(const std::string& data) { return KorLHA::Crc16(0, data.data(), data.size()); }

inline std::string Random(size_t n, uint32_t seed = 2463534242u) {
  std::string s(n, 0);
  uint32_t x = seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

inline std::string Text(size_t n) {
  static const char* words[] = {"archive ", "member ", "header ", "level ", "dictionary ", "the ", "a ", "\n"};
  std::string s;
  uint32_t x = 7;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += words[(x >> 16) % 8];
  }
  s.resize(n);
  return s;
}

// The inputs every encoder and every fixture writer is tried on.
inline std::vector<std::pair<std::string, std::string>> InputTable() {
  return {{"empty", ""},
          {"one", "x"},
          {"text", Text(200000)},
          {"random", Random(1 << 20)},
          {"zeros", std::string(1 << 20, '\0')}};
}

struct Member {
  KorLHA::CLHAHeader header;
  KorLHA::_E_LHA_ERROR result;
  std::string data;
};

// Every member of an archive extracted through the library; the header
// read's last outcome in *end.
inline std::vector<Member> Members(const std::string& path, const std::string& scratch,
                                   KorLHA::_E_LHA_ERROR* end, uint32_t start = 0) {
  std::vector<Member> out;
  KorLHA::CLHAArchive archive;
  if (archive.Open(path.c_str(), start) != KorLHA::E_LHA_OK) {
    *end = archive.LastError();
    return out;
  }
  const std::string temp = scratch + "/member.out";
  for (int i = 0; i < 10000; ++i) {
    Member m;
    *end = archive.ReadHeader(&m.header);
    if (*end != KorLHA::E_LHA_OK) break;
    if (memcmp(m.header.method, "-lhd-", 5) == 0) continue;
    unlink(temp.c_str());
    m.result = archive.ExtractMember(&m.header, temp.c_str());
    m.data = Read(temp);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace lhatest
