#include "engine/logic/download/download_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/common/file.h"
#include "testing/temp_dir.h"

namespace logic::download {
namespace {

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A download directory with a folder of its own, and a folder outside it
// holding a file that nothing here may change.
class DownloadFilesTest : public ::testing::Test {
 protected:
  DownloadFilesTest() {
    ::mkdir(root().c_str(), 0700);
    ::mkdir((root() + "/sub").c_str(), 0700);
    ::mkdir(outside().c_str(), 0700);
    testing_support::writeFile(canary(), "canary");
  }
  std::string root() const { return dir.file("downloads"); }
  std::string outside() const { return dir.file("outside"); }
  std::string canary() const { return outside() + "/x.bin"; }
  void link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }
  void expectCanaryIntact() {
    EXPECT_EQ(testing_support::readFile(canary()), "canary");
    struct stat st;
    ASSERT_EQ(::stat(outside().c_str(), &st), 0);
    EXPECT_FALSE(present(outside() + "/made")) << "a folder was made outside";
    EXPECT_FALSE(present(outside() + "/x.bin.tmp")) << "a file was made outside";
  }

  testing_support::TempDir dir;
};

TEST_F(DownloadFilesTest, FilesAreMadeOpenedMovedAndRemovedInsideTheDirectory) {
  std::string failure;
  // Missing folders are made, the download directory too.
  ASSERT_EQ(::rename(root().c_str(), dir.file("earlier").c_str()), 0);
  const int fd = openBelow(root(), root() + "/a/b/x.bin.tmp", O_RDWR | O_CREAT, 0644, true, failure);
  ASSERT_GE(fd, 0) << failure;
  ASSERT_EQ(::write(fd, "data", 4), 4);
  ::close(fd);
  struct stat st;
  ASSERT_TRUE(statBelow(root(), root() + "/a/b/x.bin.tmp", st, failure)) << failure;
  EXPECT_EQ(st.st_size, 4);
  // A move never replaces what is at its name, nor leaves its folder.
  testing_support::writeFile(root() + "/a/b/x.bin", "there first");
  EXPECT_FALSE(renameBelow(root(), root() + "/a/b/x.bin.tmp", root() + "/a/b/x.bin", failure));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing_support::readFile(root() + "/a/b/x.bin"), "there first");
  EXPECT_FALSE(renameBelow(root(), root() + "/a/b/x.bin.tmp", root() + "/a/y.bin", failure));
  EXPECT_EQ(errno, EXDEV);
  ASSERT_TRUE(removeBelow(root(), root() + "/a/b/x.bin", failure)) << failure;
  ASSERT_TRUE(renameBelow(root(), root() + "/a/b/x.bin.tmp", root() + "/a/b/x.bin", failure)) << failure;
  EXPECT_EQ(testing_support::readFile(root() + "/a/b/x.bin"), "data");
  ASSERT_TRUE(removeBelow(root(), root() + "/a/b/x.bin", failure)) << failure;
  EXPECT_FALSE(present(root() + "/a/b/x.bin"));
  // Nothing there, or no folder there: nothing to remove.
  EXPECT_TRUE(removeBelow(root(), root() + "/a/b/x.bin", failure));
  EXPECT_TRUE(removeBelow(root(), root() + "/none/x.bin", failure));
  EXPECT_FALSE(statBelow(root(), root() + "/none/x.bin", st, failure));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(foldersReachableBelow(root(), root() + "/none/deeper/x.bin", failure));
  EXPECT_TRUE(foldersReachableBelow(root(), root() + "/a/b/x.bin", failure));

  // The download directory itself is a setting and may be a link.
  link(root(), dir.file("alias"));
  const int again = openBelow(dir.file("alias"), dir.file("alias") + "/a/y", O_RDWR | O_CREAT, 0644, false, failure);
  ASSERT_GE(again, 0) << failure;
  ::close(again);
  EXPECT_TRUE(present(root() + "/a/y"));
}

TEST_F(DownloadFilesTest, ALinkOnTheWayIsNeverFollowed) {
  // A folder of the path is a link to the outside folder, at the first
  // level and below; the file itself is a link.
  link(outside(), root() + "/late");
  link(outside(), root() + "/sub/late");
  link(canary(), root() + "/file.bin");
  struct Case {
    std::string path;
    const char* cause;  // the end of the failure
  };
  const Case cases[] = {
      {root() + "/late/x.bin", "/late\" is not a directory of its own"},
      {root() + "/late/made/x.bin", "/late\" is not a directory of its own"},
      {root() + "/sub/late/x.bin", "/sub/late\" is not a directory of its own"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    std::string failure;
    EXPECT_LT(openBelow(root(), row.path + ".tmp", O_RDWR | O_CREAT, 0644, true, failure), 0);
    EXPECT_NE(failure.find(row.cause), std::string::npos) << failure;
    struct stat st;
    EXPECT_FALSE(statBelow(root(), row.path, st, failure));
    EXPECT_FALSE(removeBelow(root(), row.path, failure));
    EXPECT_NE(failure.find(row.cause), std::string::npos) << failure;
    EXPECT_FALSE(foldersReachableBelow(root(), row.path, failure));
    testing_support::writeFile(root() + "/sub/moving", "moving");
    EXPECT_FALSE(renameBelow(root(), root() + "/sub/moving", row.path, failure));
    expectCanaryIntact();
  }
  // The file is a link: it is not opened (so not emptied), a move does not
  // replace it, and removing it acts on the link alone.
  std::string failure;
  EXPECT_LT(openBelow(root(), root() + "/file.bin", O_RDWR | O_CREAT | O_TRUNC, 0644, false, failure), 0);
  EXPECT_EQ(failure, "\"" + root() + "/file.bin\" is a link");
  expectCanaryIntact();
  testing_support::writeFile(root() + "/file.bin.tmp", "new");
  EXPECT_FALSE(renameBelow(root(), root() + "/file.bin.tmp", root() + "/file.bin", failure));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing_support::readFile(root() + "/file.bin.tmp"), "new");
  expectCanaryIntact();
  link(canary(), root() + "/other.bin");
  ASSERT_TRUE(removeBelow(root(), root() + "/other.bin", failure)) << failure;
  EXPECT_FALSE(present(root() + "/other.bin"));
  expectCanaryIntact();
}

// The download directory the engine makes in its data directory is its own:
// a link at its name is not followed; one a setting names may be a link.
TEST_F(DownloadFilesTest, TheDownloadDirectoryTheEngineMadeIsNeverALink) {
  // As the manager holds it: reached from the data directory, held.
  Root own(core::common::parentDirectory(root()), core::common::fileName(root()));
  own.held = std::make_shared<const ::base::HeldFolder>(
      ::base::Descriptor(::open(core::common::parentDirectory(root()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      core::common::parentDirectory(root()));
  std::string failure;
  ASSERT_EQ(::rename(root().c_str(), dir.file("earlier").c_str()), 0);
  const int made = openBelow(own, root() + "/a/x.bin.tmp", O_RDWR | O_CREAT, 0644, true, failure);
  ASSERT_GE(made, 0) << failure;
  ::close(made);
  struct stat st;
  ASSERT_EQ(::lstat(root().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ASSERT_EQ(::rename(root().c_str(), dir.file("later").c_str()), 0);
  link(outside(), root());
  const std::string cause = "download directory \"" + root() + "\" is not a directory of its own";
  EXPECT_LT(openBelow(own, root() + "/x.bin.tmp", O_RDWR | O_CREAT, 0644, true, failure), 0);
  EXPECT_EQ(failure, cause);
  EXPECT_LT(makeBelow(own, root() + "/made/x.bin.tmp", O_RDWR, 0644, failure), 0);
  EXPECT_FALSE(removeBelow(own, root() + "/x.bin", failure));
  EXPECT_EQ(failure, cause);
  EXPECT_FALSE(foldersReachableBelow(own, root() + "/x.bin", failure));
  expectCanaryIntact();

  // Named by a setting: opened as named.
  EXPECT_TRUE(foldersReachableBelow(root(), root() + "/x.bin", failure));
  struct stat canaryStatus;
  EXPECT_TRUE(statBelow(root(), root() + "/x.bin", canaryStatus, failure)) << failure;
}

TEST_F(DownloadFilesTest, PathsOutsideTheDirectoryAreRefused) {
  for (const std::string& path : {outside() + "/x.bin", root() + "/../outside/x.bin", root() + "/a/../../x.bin",
                                  root() + "extra/x.bin", root(), std::string("x.bin")}) {
    SCOPED_TRACE(path);
    std::string failure;
    EXPECT_LT(openBelow(root(), path, O_RDWR | O_CREAT, 0644, true, failure), 0);
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(removeBelow(root(), path, failure));
    expectCanaryIntact();
  }
}

// A removal's test reads the digest of what is at the name, from the folder
// held, only while a regular file is there: a link to the download's file
// outside, or a FIFO, gives no digest (and never holds the caller), and
// stays.
TEST_F(DownloadFilesTest, ARemovalReadsTheDigestOfTheRegularFileAtTheNameOnly) {
  testing_support::writeFile(root() + "/x.bin", "canary");
  const int fd = ::open(canary().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string canaryDigest = fileDigest(fd, 6);
  ::close(fd);
  ASSERT_FALSE(canaryDigest.empty());
  link(canary(), root() + "/link.bin");
  ASSERT_EQ(::mkfifo((root() + "/fifo.bin").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool regular;
  } rows[] = {{"x.bin", true}, {"link.bin", false}, {"fifo.bin", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = root() + "/" + row.name;
    std::string read;
    bool other = false;
    std::string failure;
    const FileTest sameBytes = [&](const struct stat&, const std::function<std::string()>& digest) {
      read = digest();
      return read == canaryDigest;
    };
    EXPECT_TRUE(removeBelowIf(root(), path, sameBytes, other, failure)) << failure;
    EXPECT_EQ(read, row.regular ? canaryDigest : std::string());
    EXPECT_EQ(other, !row.regular);
    EXPECT_EQ(present(path), !row.regular);
  }
  expectCanaryIntact();
}

}  // namespace
}  // namespace logic::download
