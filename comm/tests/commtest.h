// Small helpers shared by the communication library's unit tests.
#pragma once

#include <boost/function.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace commtest {

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A path provider that always answers `path`.
inline boost::function<std::string()> At(const std::string& path) {
  return [path] { return path; };
}

inline std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace commtest
