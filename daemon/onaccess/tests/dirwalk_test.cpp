/*
 * Runs FindFirstNode, FindNextNode and FindCloseNode over real directory trees built under a
 * scratch directory. The fixture registers Builder as the scan-node builder, and Builder records
 * the path it receives in the current test's map through a global pointer. Walk drives a complete
 * search and returns names with flags, while tests that need the search handle call the three
 * functions themselves. The return code separates a delivered entry (0) from the end, an error and
 * an overlong path.
 */
#include "daemon/onaccess/dirwalk.h"

#include "testkit/process.h"
#include "testkit/scratchdir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// Paths handed to the scan-node builder, by the name of the entry.
std::map<std::string, std::string>* built = nullptr;

DWORD Builder(void*, const char* path, DWORD, DWORD volumeId) {
  // Calls that supply a scan-node buffer pass volume 5, so this checks that the number reaches the
  // builder unchanged.
  EXPECT_EQ(volumeId, 5u);
  (*built)[fs::path(path).filename().string()] = path;
  return 0;
}

class DirWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path();
    built = &paths;
    SetWalkScanNodeBuilder(Builder);
  }
  void TearDown() override {
    // Unregister before clearing the pointer: Builder dereferences it without a check.
    SetWalkScanNodeBuilder(nullptr);
    built = nullptr;
    // Deeper than a path-based removal reaches.
    testkit::Run({"/bin/rm", "-rf", root});
  }
  // The temporary stream closes at the end of the statement, so the single byte is in the file
  // before the next step looks at it.
  void Touch(const std::string& relative) { std::ofstream(root + "/" + relative) << "x"; }

  // Every delivered entry: name -> node flags.
  std::map<std::string, DWORD> Walk(const std::string& path, bool withNode, DWORD followLinks) {
    std::map<std::string, DWORD> seen;
    auto node = std::make_unique<NodeInfo>();
    // The link option travels in the node, so it must be set before the first call.
    node->followLinks = followLinks;
    char scanNode[64];
    FindNodeSearch* search = nullptr;
    DWORD rc = FindFirstNode(nullptr, 5, path.c_str(), node.get(), withNode ? scanNode : nullptr, &search);
    while (rc == 0) {
      seen[node->name] = node->flags;
      rc = FindNextNode(search, node.get(), withNode ? scanNode : nullptr);
    }
    // The loop stops on any nonzero code; this tells a normal end from a walk cut short by an
    // error.
    EXPECT_EQ(rc, kWalkNoMore);
    FindCloseNode(search);
    return seen;
  }

  testkit::ScratchDir scratch;
  std::string root;
  std::map<std::string, std::string> paths;
};

TEST_F(DirWalkTest, EmptyDirectoryHasNoEntriesAndNoHandle) {
  auto node = std::make_unique<NodeInfo>();
  // A non-null start value proves that the call itself clears the handle. A missing directory
  // answers like an empty one, but a null node is an error.
  FindNodeSearch* search = reinterpret_cast<FindNodeSearch*>(1);
  EXPECT_EQ(FindFirstNode(nullptr, 0, root.c_str(), node.get(), nullptr, &search), kWalkNoMore);
  EXPECT_EQ(search, nullptr);
  EXPECT_EQ(FindFirstNode(nullptr, 0, (root + "/missing").c_str(), node.get(), nullptr, &search), kWalkNoMore);
  EXPECT_EQ(FindFirstNode(nullptr, 0, root.c_str(), nullptr, nullptr, &search), kWalkError);
}

TEST_F(DirWalkTest, EntriesLinksAndExtensions) {
  Touch("a.tar.gz");
  fs::create_directory(root + "/sub");
  Touch("sub/inner");
  fs::create_symlink(root + "/a.tar.gz", root + "/link");
  fs::create_directory_symlink(root + "/sub", root + "/dirlink");
  fs::create_symlink(root + "/gone", root + "/dangling");

  // The exact map also shows what is left out: the link to a directory, the dangling link and
  // sub/inner, which lies one level down.
  auto plain = Walk(root, false, 0);
  EXPECT_EQ(plain, (std::map<std::string, DWORD>{{"a.tar.gz", kEntryFile}, {"sub", kEntryDirectory},
                                                 {"link", kEntryFile}}));

  // Building scan nodes: a linked file is skipped unless links are followed,
  // then it is scanned at its target.
  auto skipping = Walk(root, true, 0);
  EXPECT_EQ(skipping.count("link"), 0u);
  EXPECT_EQ(paths.count("link"), 0u);
  EXPECT_EQ(paths["a.tar.gz"], root + "/a.tar.gz");
  // The previous walk already stored a.tar.gz, which would satisfy the check below by itself.
  paths.clear();
  auto following = Walk(root, true, 1);
  EXPECT_EQ(following.count("link"), 1u);
  // Both a.tar.gz and link hand Builder the same target path, so they share one key: two entries,
  // one record.
  EXPECT_EQ(paths.size(), 1u);  // the target's name
  EXPECT_EQ(paths["a.tar.gz"], root + "/a.tar.gz");

  auto node = std::make_unique<NodeInfo>();
  FindNodeSearch* search = nullptr;
  // The trailing slash is deliberate: the child's directory below must still come out with a
  // single separator.
  ASSERT_EQ(FindFirstNode(nullptr, 0, (root + "/").c_str(), node.get(), nullptr, &search), 0u);
  while (strcmp(node->name, "a.tar.gz") != 0) ASSERT_EQ(FindNextNode(search, node.get(), nullptr), 0u);
  EXPECT_STREQ(node->extension, "gz");
  EXPECT_STREQ(node->secondName, "a.tar.gz");
  EXPECT_EQ(node->size, 1u);
  // A child search relative to its parent takes one level only.
  FindNodeSearch* child = reinterpret_cast<FindNodeSearch*>(1);
  // The refused name leaves the child pointer at its marker value.
  EXPECT_EQ(FindFirstNode(search, 0, "sub/x", node.get(), nullptr, &child), kWalkError);
  EXPECT_EQ(child, reinterpret_cast<FindNodeSearch*>(1));
  ASSERT_EQ(FindFirstNode(search, 0, "sub", node.get(), nullptr, &child), 0u);
  EXPECT_STREQ(node->name, "inner");
  EXPECT_EQ(child->directory, root + "/sub");
  EXPECT_EQ(FindNextNode(child, node.get(), nullptr), kWalkNoMore);
  EXPECT_EQ(FindCloseNode(child), 1u);
  EXPECT_EQ(FindCloseNode(search), 1u);
}

// A subdirectory swapped for a link to another directory after its parent
// listed it is not searched: the walk never leaves the tree it was given.
TEST_F(DirWalkTest, ASubdirectorySwappedForALinkIsNotSearched) {
  fs::create_directory(root + "/sub");
  Touch("sub/mine");
  fs::create_directory(root + "/elsewhere");
  Touch("elsewhere/secret");
  auto node = std::make_unique<NodeInfo>();
  FindNodeSearch* search = nullptr;
  ASSERT_EQ(FindFirstNode(nullptr, 0, root.c_str(), node.get(), nullptr, &search), 0u);
  fs::rename(root + "/sub", root + "/sub.aside");
  fs::create_directory_symlink(root + "/elsewhere", root + "/sub");
  FindNodeSearch* child = nullptr;
  EXPECT_EQ(FindFirstNode(search, 0, "sub", node.get(), nullptr, &child), kWalkError);
  EXPECT_EQ(child, nullptr);
  // The node may still hold the entry from the parent's search, so only the foreign name is
  // excluded.
  EXPECT_STRNE(node->name, "secret");
  // The directory itself is searched as before.
  fs::remove(root + "/sub");
  // Renaming back keeps the directory's identity, so it is the same one the parent listed.
  fs::rename(root + "/sub.aside", root + "/sub");
  ASSERT_EQ(FindFirstNode(search, 0, "sub", node.get(), nullptr, &child), 0u);
  EXPECT_STREQ(node->name, "mine");
  EXPECT_EQ(child->directory, root + "/sub");
  FindCloseNode(child);
  FindCloseNode(search);
}

TEST_F(DirWalkTest, ProcIsNeverDelivered) {
  auto seen = Walk("/", false, 0);
  EXPECT_EQ(seen.count("proc"), 0u);
  // Finding tmp shows that the root really was listed, so the absence of proc means something.
  EXPECT_EQ(seen.count("tmp"), 1u);
}

TEST_F(DirWalkTest, PathTooLongIsReported) {
  // A directory whose path is just short enough to open, holding a file whose
  // full path is not.
  std::string dir = root;
  const std::string part(200, 'd');
  // Each round adds 201 bytes and stops below 4050, so the directory path ends between 3849 and
  // 4049 bytes long.
  while (dir.size() + 1 + part.size() < 4050) {
    dir += "/" + part;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  // The length makes the full path 4100 bytes: a directory of 3849 gets a name of 250, one of 4049
  // a name of 50.
  const std::string name(std::min<size_t>(255, 4099 - dir.size()), 'f');
  {
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // Created relative to the directory descriptor, because the full path exceeds what a
    // path-based open accepts.
    int fd = openat(dirFd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dirFd);
  }
  ASSERT_GT(dir.size() + 1 + name.size(), 4095u);
  auto node = std::make_unique<NodeInfo>();
  char scanNode[64];
  FindNodeSearch* search = nullptr;
  EXPECT_EQ(FindFirstNode(nullptr, 5, dir.c_str(), node.get(), scanNode, &search), kWalkPathTooLong);
  // Unlike an empty directory, this result leaves an open search that the caller must close.
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(FindCloseNode(search), 1u);
  EXPECT_TRUE(paths.empty());
}

}  // namespace
