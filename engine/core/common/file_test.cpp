/*
 * Runs the path helpers, the directory functions, the whole-file queries and the File class
 * against real files. A test that touches the disk makes its own TempDir, so no test depends on
 * what another left behind. Results are often checked twice, by the return value and then by
 * looking at the disk through readFile or pathExists. Where a failure has a particular cause,
 * getLastError is compared with the errno value straight after the failing call, before another
 * call can change it.
 */
#include "engine/core/common/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "engine/core/common/process.h"
#include "testing/temp_dir.h"

namespace core::common {
namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(FilePaths, NameHelpers) {
  struct Row {
    std::string path, parent, name, extension;
  };
  // Paths split at the last separator, after backslashes have become slashes. A trailing slash
  // therefore gives an empty name: "/a/b/" is parent "/a/b" and name "". The parent of "/a" stays
  // "/", while a bare name has the parent "". The extension is what follows the last dot of the
  // name alone, so the dot in "x.d/y" does not count and "name." has none.
  const Row rows[] = {
      {"/a", "/", "a", ""},
      {"a", "", "a", ""},
      {"a\\b\\c", "a/b", "c", ""},
      {"/a/b/", "/a/b", "", ""},
      {"x.d/y", "x.d", "y", ""},
      {"name.", "", "name.", ""},
      {"/p/a.tar.gz", "/p", "a.tar.gz", "gz"},
      {"C:\\dir\\f.TS", "C:/dir", "f.TS", "TS"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parentDirectory(row.path), row.parent) << row.path;
    EXPECT_EQ(fileName(row.path), row.name) << row.path;
    EXPECT_EQ(fileExtension(row.path), row.extension) << row.path;
  }
  // Only the separators change; the trailing one is kept.
  EXPECT_EQ(normalizePath("a\\b/c\\"), "a/b/c/");
}

TEST(FilePaths, SanitizeReplacesElevenCharacters) {
  // Each of the eleven replaced characters stands once between two letters, so a missed one shows
  // up both in the count and in the text. The dot is not among them.
  std::string name = "a/b\\c:d;e*f?g\"h<i>j|k&l.ts";
  EXPECT_EQ(sanitizeFileName(name, "_"), 11u);
  EXPECT_EQ(name, "a_b_c_d_e_f_g_h_i_j_k_l.ts");
  // Replacement goes character by character and runs are not merged: two question marks become two
  // copies of "%3F", and four characters grow to eight.
  EXPECT_EQ(sanitizedFileName("x??y", "%3F"), "x%3F%3Fy");
  EXPECT_EQ(sanitizedFileName("plain-name_1.block", "_"), "plain-name_1.block");
}

TEST(FileDirectories, RecursiveMakeSkipsWhatExists) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  EXPECT_FALSE(makeDirectory(deep));  // one mkdir cannot make the parents
  EXPECT_EQ(getLastError(), ENOENT);
  ASSERT_TRUE(makeDirectory(dir.file("a")));
  // Only "a" exists here, so this call creates "b" and "c". The two trailing slashes must not
  // count as further path components.
  EXPECT_TRUE(makeDirectory(deep + "//", 0, true));
  EXPECT_TRUE(getFileInfo(deep).isDirectory);
  EXPECT_TRUE(makeDirectory(deep, 0, true));  // all present: nothing to do
  EXPECT_FALSE(makeDirectory(deep));          // exists
  EXPECT_EQ(getLastError(), EEXIST);

  writeFile(dir.file("file"), "x");
  // A file in the way is a failure, not a directory that "exists".
  EXPECT_FALSE(makeDirectory(dir.file("file/sub"), 0, true));
  EXPECT_FALSE(getFileInfo(dir.file("file/sub")).isDirectory);
  // Recursive mode accepts an existing last component only when it is a directory. Here it is a
  // regular file, so the call fails with EEXIST.
  EXPECT_FALSE(makeDirectory(dir.file("file"), 0, true));
  EXPECT_EQ(getLastError(), EEXIST);
  // Backslashes separate components here as well. Taken literally, they would make one directory
  // with backslashes in its name, and the slash path below would not exist.
  EXPECT_TRUE(makeDirectory(dir.file("back\\slash\\path"), 0700, true));
  EXPECT_TRUE(pathExists(dir.file("back/slash/path")));
}

TEST(FileDirectories, ListInNameOrderWithStatusAndLimit) {
  TempDir dir;
  writeFile(dir.file("b.block"), "12345");
  writeFile(dir.file("a.block"), "1");
  ASSERT_TRUE(makeDirectory(dir.file("c")));

  // The stale entry shows that a listing replaces the map's contents: if it were kept, the size
  // below would be 4.
  std::map<std::string, FileInfo> entries = {{"stale", FileInfo()}};
  ASSERT_TRUE(listDirectory(dir.path(), entries, true));
  ASSERT_EQ(entries.size(), 3u);
  // The map sorts by name, so "a.block" comes first although "b.block" was written before it.
  auto it = entries.begin();
  EXPECT_EQ(it->first, "a.block");
  EXPECT_EQ(it->second.size, 1);
  ++it;
  EXPECT_EQ(it->first, "b.block");
  EXPECT_EQ(it->second.size, 5);
  EXPECT_FALSE(it->second.isDirectory);
  EXPECT_GT(it->second.mtime, 0);
  ++it;
  EXPECT_EQ(it->first, "c");
  EXPECT_TRUE(it->second.isDirectory);

  ASSERT_TRUE(listDirectory(dir.path(), entries, false));
  // Size -1 means that no status was read, which keeps it apart from an empty file's size of 0.
  EXPECT_EQ(entries.begin()->second.size, -1);  // no status asked

  // Three entries exist and the limit is 2. Reaching the limit still counts as success, and which
  // two are returned is left open.
  ASSERT_TRUE(listDirectory(dir.path(), entries, false, 2));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_FALSE(listDirectory(dir.file("missing"), entries, false));
}

TEST(FileDirectories, RemoveNonRecursiveNeedsEmptyDirectory) {
  TempDir dir;
  ASSERT_TRUE(makeDirectory(dir.file("d/e"), 0, true));
  writeFile(dir.file("d/e/f"), "x");
  EXPECT_FALSE(removeDirectory(dir.file("d"), false));
  // The refused removal must not have deleted part of the tree on its way.
  EXPECT_TRUE(pathExists(dir.file("d/e/f")));
  EXPECT_TRUE(removeDirectory(dir.file("d"), true));
  EXPECT_FALSE(pathExists(dir.file("d")));
  // A directory that is already gone is a failure, even in recursive mode.
  EXPECT_FALSE(removeDirectory(dir.file("d"), true));
}

TEST(FileDirectories, RecursiveRemoveNeverFollowsSymbolicLinks) {
  TempDir dir;
  // Outside the tree: a directory and a file that links inside the tree name.
  ASSERT_TRUE(makeDirectory(dir.file("outside")));
  writeFile(dir.file("outside/keep"), "precious");
  writeFile(dir.file("outside-file"), "also precious");

  ASSERT_TRUE(makeDirectory(dir.file("tree/sub"), 0, true));
  writeFile(dir.file("tree/sub/piece.block"), "data");
  // The tree holds three kinds of link: to a directory, to a file and to nothing. Descending
  // through the first would delete "outside/keep". The dangling one has no target to ask about, so
  // the removal has to examine and unlink the link itself.
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("tree/sub/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside-file").c_str(), dir.file("tree/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("tree/dangling").c_str()), 0);

  EXPECT_TRUE(removeDirectory(dir.file("tree"), true));
  EXPECT_FALSE(pathExists(dir.file("tree")));
  EXPECT_EQ(readFile(dir.file("outside/keep")), "precious");
  EXPECT_EQ(readFile(dir.file("outside-file")), "also precious");

  // A link given as the directory itself is not descended either.
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(removeDirectory(dir.file("link"), true));
  EXPECT_EQ(readFile(dir.file("outside/keep")), "precious");
}

TEST(FileWholeFiles, RemoveSizeAndInfo) {
  TempDir dir;
  writeFile(dir.file("c"), "aaa");

  EXPECT_EQ(fileSize(dir.file("c")), 3);
  // A missing file has size -1, so callers can tell it from an empty one.
  EXPECT_EQ(fileSize(dir.file("b")), -1);
  FileInfo info;
  EXPECT_TRUE(getFileInfo(dir.file("c"), info));
  EXPECT_EQ(info.size, 3);
  EXPECT_FALSE(info.isDirectory);
  EXPECT_FALSE(getFileInfo(dir.file("b"), info));
  EXPECT_EQ(getFileInfo(dir.file("b")).size, -1);
  EXPECT_TRUE(getFileInfo(dir.path()).isDirectory);

  EXPECT_TRUE(removeFile(dir.file("c")));
  // The second removal finds nothing and reports ENOENT instead of passing as already done.
  EXPECT_FALSE(removeFile(dir.file("c")));
  EXPECT_EQ(getLastError(), ENOENT);
  EXPECT_FALSE(pathExists(dir.file("c")));
}

TEST(FileObject, ReadWriteSeekTruncate) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  File file;
  ASSERT_TRUE(file.open(path, File::Write | File::Binary));
  EXPECT_EQ(file.path(), path);
  EXPECT_EQ(file.flags(), uint32_t{File::Write | File::Binary});
  // The differing last byte lets the later read prove that it reached the true end of the file.
  std::string data(20000, 'x');
  data[19999] = 'z';
  // 20000 is not a multiple of 3000, so writing in pieces of that size ends with a short one of
  // 2000 bytes. The result counts bytes, not pieces.
  EXPECT_EQ(file.writeAll(data.data(), data.size(), 3000), data.size());
  EXPECT_EQ(file.size(), 20000);  // buffered bytes count
  EXPECT_TRUE(file.close());
  EXPECT_FALSE(file.isOpen());

  ASSERT_TRUE(file.open(path, File::Read | File::Write | File::Binary));
  std::string text = "prefix:";
  // readAll appends to the text: 7 bytes of prefix and 15000 read make 15007. The second argument
  // is a limit, so the last call below asks for 1000000 and gets the remaining 5000.
  EXPECT_EQ(file.readAll(text, 15000), 15000u);
  EXPECT_EQ(text.size(), 15007u);
  EXPECT_EQ(file.tell(), 15000);
  EXPECT_EQ(file.readAll(text, 0), 0u);
  EXPECT_EQ(file.readAll(text, 1000000), 5000u);
  EXPECT_EQ(text.back(), 'z');

  // Origin 2 is the end of the file, so the position becomes 19999 and "Q" overwrites the final
  // 'z'. The seek also makes the change from reading to writing legal for stdio.
  EXPECT_TRUE(file.seek(-1, 2));
  EXPECT_EQ(file.write("Q", 1, 1), 1u);
  EXPECT_TRUE(file.seek(2, 0));
  // Origin 1 is relative to the current position: 2 + 3 = 5.
  EXPECT_TRUE(file.seek(3, 1));
  EXPECT_EQ(file.tell(), 5);
  EXPECT_TRUE(file.seek(4, 99));  // unknown origin counts as the start
  EXPECT_EQ(file.tell(), 4);
  // Cuts the file from 20000 bytes to 10, which drops the "Q" and leaves only 'x' bytes.
  EXPECT_TRUE(file.truncate(10));
  EXPECT_EQ(file.size(), 10);
  EXPECT_TRUE(file.flush());
  EXPECT_TRUE(file.close());
  EXPECT_EQ(readFile(path), std::string(10, 'x'));

  // Write only truncates; no flags at all reads and writes an existing file.
  ASSERT_TRUE(file.open(path, 0));
  char buffer[4] = {};
  EXPECT_EQ(file.read(buffer, 1, 4), 4u);
  EXPECT_TRUE(file.seek(0, 1));  // stdio wants a seek between reading and writing
  EXPECT_EQ(file.write("yy", 1, 2), 2u);
  file.close();
  // Four bytes were read, so "yy" landed on offsets 4 and 5. The bytes after them survive, which
  // shows that opening with no flags does not truncate.
  EXPECT_EQ(readFile(path), "xxxxyyxxxx");
  ASSERT_TRUE(file.open(path, File::Write | File::Text));
  file.close();
  EXPECT_EQ(fileSize(path), 0);
  // Read together with Write needs an existing file and does not create one.
  EXPECT_FALSE(file.open(dir.file("missing"), File::Read | File::Write));
  EXPECT_FALSE(file.isOpen());
}

// The stdio file of an own file opens it as the engine's own files are
// opened, and says why it refused one.
TEST(FileOwnFiles, TheStdioFileOpensAnOwnFile) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  writeFile(outside, "outside bytes");
  // "second" and "hardlink" become further names of the same inode as "outside", so a write in
  // place through either would change all three.
  ASSERT_EQ(::link(outside.c_str(), dir.file("second").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), dir.file("hardlink").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. The alarm set below ends
  // the process after 60 seconds if an open hangs here.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.file("symlink").c_str()), 0);
  ::alarm(60);
  std::string failure;
  // The stdio file of an own file checks the same, and says why.
  File file;
  ASSERT_TRUE(file.open(dir.file("second"), File::Write | File::Binary | File::Own, &failure)) << failure;
  file.close();
  EXPECT_FALSE(file.open(dir.file("fifo"), File::Read | File::Binary | File::Own, &failure));
  EXPECT_EQ(failure, "not a regular file");
  // The symbolic link is refused although its target is an ordinary file that could be opened
  // directly.
  EXPECT_FALSE(file.open(dir.file("symlink"), File::Read | File::Write | File::Own, &failure));
  EXPECT_EQ(failure, "a link");
  // A second hard link is no reason to refuse reading; the bytes come from the shared inode.
  ASSERT_TRUE(file.open(dir.file("hardlink"), File::Read | File::Binary | File::Own, &failure)) << failure;
  std::string text;
  file.readAll(text, 100);
  EXPECT_EQ(text, "outside bytes");
  file.close();
  ASSERT_TRUE(file.open(dir.file("new"), File::Write | File::Binary | File::Own, &failure)) << failure;
  EXPECT_EQ(file.write("n", 1, 1), 1u);
  file.close();
  EXPECT_EQ(readFile(dir.file("new")), "n");
  // "second" shared this inode when it was opened for writing. Truncating it in place would have
  // emptied this file too, so the name must have been given a file of its own.
  EXPECT_EQ(readFile(outside), "outside bytes");

  ::alarm(0);
}

TEST(FileObject, OpenTwiceFailsAndKeepsTheFirstFile) {
  TempDir dir;
  File file;
  ASSERT_TRUE(file.open(dir.file("first"), File::Write | File::Binary));
  // The refusal has to come before the new path is touched. Otherwise the write mode would create
  // "second", which the last line checks for.
  EXPECT_FALSE(file.open(dir.file("second"), File::Write | File::Binary));
  EXPECT_EQ(getLastError(), EEXIST);
  EXPECT_TRUE(file.isOpen());
  EXPECT_EQ(file.path(), dir.file("first"));
  EXPECT_EQ(file.write("abc", 1, 3), 3u);
  EXPECT_TRUE(file.close());
  EXPECT_EQ(readFile(dir.file("first")), "abc");
  EXPECT_FALSE(pathExists(dir.file("second")));
}

TEST(FileObject, EveryOperationOnAClosedFileReportsNotOpen) {
  File file;
  char buffer[4];
  std::string text;
  // Each entry compares a call with its own failure value: false, 0 bytes or -1.
  const std::function<bool()> calls[] = {
      [&] { return file.close() == false; },
      [&] { return file.read(buffer, 1, 4) == 0; },
      [&] { return file.write(buffer, 1, 4) == 0; },
      [&] { return file.readAll(text, 10) == 0; },
      [&] { return file.writeAll(buffer, 4) == 0; },
      [&] { return file.seek(0, 0) == false; },
      [&] { return file.tell() == -1; },
      [&] { return file.size() == -1; },
      [&] { return file.truncate(0) == false; },
      [&] { return file.flush() == false; },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    // Clearing the error before each call means that the ENOENT seen afterwards was set by that
    // call and not left over from the previous one.
    setLastError(0);
    EXPECT_TRUE(calls[i]()) << "call " << i;
    EXPECT_EQ(getLastError(), ENOENT) << "call " << i;
  }
}

}  // namespace
}  // namespace core::common
