/*
 * Checks how mountinfo text becomes mount entries keyed by mount ID, and how paths are then judged
 * against them. Parsing, placing a path within its file system, and tree membership are tested
 * separately on literal strings, so no real mounts are needed.
 */
#include "standins/koregd/mounts.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace {

using koregd::FileSystemPath;
using koregd::InTree;
using koregd::MountEntry;
using koregd::ParseMountInfo;

TEST(Mounts, MountInfoLinesGiveRootAndMountPoint) {
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "31 22 0:40 /srv/data /mnt/with\\040space rw - tmpfs tmpfs rw\n"
      "garbage\n"
      "x 22 0:41 / /bad rw - tmpfs tmpfs rw\n"
      "40 22 0:42 relative /rel rw - tmpfs tmpfs rw\n"
      "41 22 0:43 /a\\134b /b rw - tmpfs tmpfs rw";
  auto mounts = ParseMountInfo(text);
  // Dropped are the line without fields, the non-numeric ID and the relative root; the last line
  // counts despite lacking a newline.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[22].root, "/");
  EXPECT_EQ(mounts[22].point, "/");
  EXPECT_EQ(mounts[31].root, "/srv/data");
  EXPECT_EQ(mounts[31].point, "/mnt/with space");
  EXPECT_EQ(mounts[31].device, makedev(0, 40));
  // Octal escapes are decoded in roots as well as mount points: \134 is a backslash.
  EXPECT_EQ(mounts[41].root, "/a\\b");
}

TEST(Mounts, APathIsPlacedFromTheRootOfItsFileSystem) {
  struct Case {
    MountEntry mount;  // root, mount point
    const char* path;
    const char* place;  // null: not below the mount point
  };
  // The mount point prefix is replaced by the root: /run/bound/a/b leaves /a/b, giving
  // /protected/a/b.
  const Case cases[] = {
      {{"/", "/"}, "/opt/x", "/opt/x"},
      {{"/", "/opt"}, "/opt/protected/a", "/protected/a"},
      {{"/", "/opt"}, "/opt", "/"},
      {{"/protected", "/run/bound"}, "/run/bound/a/b", "/protected/a/b"},
      {{"/protected", "/run/bound"}, "/run/bound", "/protected"},
      {{"/protected", "/run/bound"}, "/run/boundary/a", nullptr},
      {{"/protected", "/run/bound"}, "/elsewhere", nullptr},
  };
  for (const Case& c : cases) {
    auto place = FileSystemPath(c.mount, c.path);
    if (!c.place) {
      EXPECT_FALSE(place) << c.path;
    } else {
      // Must stop here on failure, since the next line dereferences the result.
      ASSERT_TRUE(place) << c.path;
      EXPECT_EQ(*place, c.place) << c.path;
    }
  }
}

TEST(Mounts, TreeMembershipIsByWholeComponents) {
  EXPECT_TRUE(InTree("/protected", "/protected"));
  EXPECT_TRUE(InTree("/protected", "/protected/a/b"));
  EXPECT_FALSE(InTree("/protected", "/protected2/a"));
  EXPECT_FALSE(InTree("/protected", "/"));
  // The root already ends in a slash, so no second one may be demanded after the prefix.
  EXPECT_TRUE(InTree("/", "/anything"));
}

}  // namespace
