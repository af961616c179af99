// The payload codec keeps one deflate state per thread and resets it for
// each payload: every payload, in any order and on any thread, still comes
// out byte for byte as compress2 makes it at the default level, followed by
// its length.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/channel/payload.h"

namespace {

std::vector<unsigned char> Compress2Framed(const std::string& in) {
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(in.size())));
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                      Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(size);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(in.size() >> (8 * i)));
  return out;
}

std::vector<std::string> DeflateCasesT() {
  std::mt19937 random(5);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string text;
  for (int n = 0; text.size() < 200000; ++n) text += "line " + std::to_string(n) + " verdict=clean\n";
  // Incompressible data grows: the output never runs short.
  return {"", "a", std::string(70000, 'x'), noise, text, "a"};
}

TEST(PayloadDeflate, ReusedStateGivesCompress2sBytesForEveryPayload) {
  for (int round = 0; round < 2; ++round)
    for (const std::string& payload : DeflateCasesT())
      EXPECT_EQ(cve::WrapPayload(payload, "", true, false), Compress2Framed(payload)) << payload.size();
}

TEST(PayloadDeflate, ThreadsEachCompressWithTheirOwnState) {
  const std::vector<std::string> cases = DeflateCasesT();
  std::vector<std::vector<unsigned char>> expected;
  for (const std::string& payload : cases) expected.push_back(Compress2Framed(payload));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (size_t i = 0; i < cases.size(); ++i) {
          const size_t pick = (i + static_cast<size_t>(t)) % cases.size();
          if (cve::WrapPayload(cases[pick], "", true, false) != expected[pick]) ++mismatches[static_cast<size_t>(t)];
        }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
