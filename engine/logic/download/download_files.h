#pragma once
// The files of downloads, reached from the download directory one folder at a
// time, never through a symbolic link. A path checked when its task was added
// can change before the transfer writes it: a folder of it may be replaced by
// a link to somewhere else meanwhile. So every file of a download is created,
// opened, looked at, renamed and removed here, at the moment of use: the
// download directory is opened (it is a setting and may itself be a link),
// then each folder below it with O_NOFOLLOW, and the file inside the last
// folder with O_NOFOLLOW too, or renamed and unlinked in it (which act on a
// link itself, never on what it names). A link met on the way fails the
// operation with a cause that names it. The download directory a setting
// names may be a link (that is the user's choice); the one the engine makes
// in its data directory when none is named is a folder of its own, reached
// from the data directory without following a link (core::common's folders
// of the engine's own).
//
// Paths are whole paths below root, as the download records hold them.
// root is the download directory as the start took it: the one the engine
// makes in its data directory ("downloads"), reached from the data
// directory held, or one a setting names, held as named
// (core::common::EngineFolders); a root given by its text alone (a
// transfer without a manager, in tests) is opened as named at each call. An
// empty root stands for the path's own folder. Any thread; each call opens
// what it needs below root and closes it.
// Decisions 95, 110 and 130.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/common/file.h"

namespace logic::download {

using Root = core::common::FolderPath;

// Opens path as a file of the engine's own (base::openOwnFileAt:
// flags as open(2) takes them; no link, no FIFO or other file that is not
// regular; one of several links written gets a file of its own first),
// making its missing folders below root (0700) when makeFolders: the
// descriptor, or -1 with errno set and the cause in failure ("\"<path>\" is
// a link", "\"<path>\": not a regular file"). A file of its own copied
// for it asks stopped between its chunks and ends at a stop (ECANCELED),
// the name left as it was.
int openBelow(const Root& root, const std::string& path, int flags, mode_t mode, bool makeFolders,
              std::string& failure, const std::function<bool()>& stopped = nullptr);
// Makes path anew (base::makeOwnFileAt: what is at its name goes
// first, a directory there fails), with its missing folders; as openBelow.
int makeBelow(const Root& root, const std::string& path, int flags, mode_t mode, std::string& failure);
// Whether anything is at path (statBelow).
bool presentBelow(const Root& root, const std::string& path);
// lstat of path: false with errno set (ENOENT when nothing is there, also
// when a folder of it is missing) and the cause in failure.
bool statBelow(const Root& root, const std::string& path, struct stat& status, std::string& failure);
// Moves from to to, both in one folder, only where nothing is at to: a
// file (a link, a directory...) there stays, and the move fails with EEXIST.
// Decision 177.
bool renameBelow(const Root& root, const std::string& from, const std::string& to, std::string& failure);
// Removes what is at path (a link itself, never what it names); true when
// it is gone or was never there.
bool removeBelow(const Root& root, const std::string& path, std::string& failure);
// Whether the file at a name is the one a caller means, told its lstat and
// how to read its digest (fileDigest): digest() opens it from the folder
// the name was looked at in, without following a link and without waiting
// on a FIFO, and reads it only while it is the regular file looked at
// (empty otherwise, or when it cannot be read).
using FileTest = std::function<bool(const struct stat& status, const std::function<std::string()>& digest)>;
// Removes what is at path only when ours says it is (its lstat, looked at in
// the folder the name is removed from); true when it is gone, was never
// there, or is another file, which stays (other then true).
bool removeBelowIf(const Root& root, const std::string& path, const FileTest& ours, bool& other,
                   std::string& failure);
// Whether the folders of path can be reached without a link: true when they
// can, or when one of them is missing (there is nothing below it to reach).
bool foldersReachableBelow(const Root& root, const std::string& path, std::string& failure);

// The digest a download keeps of a file it placed (Item::placedDigest), and
// of the bytes of a partial file its validator file vouches for
// (Item::heldProof), of the first length bytes read from fd: SHA-256 of
// the length (8 bytes, little-endian) and of the bytes, all of them up to
// kDigestWholeBytes, else the first and last kDigestEndBytes and
// kDigestBlocks blocks of kDigestBlockBytes spread evenly between. What
// it reads is bounded, so it may be taken on the event loop; bytes that
// differ elsewhere in a large file of one length go unseen. Empty when the
// file cannot be read so far (it is shorter than length, or a read fails).
// Decisions 214 and 288.
constexpr int64_t kDigestWholeBytes = 1024 * 1024;
constexpr int64_t kDigestEndBytes = 64 * 1024;
constexpr int64_t kDigestBlocks = 64;
constexpr int64_t kDigestBlockBytes = 4096;
std::string fileDigest(int fd, int64_t length);
// Whether the files open as a and b hold the same length bytes (read with
// pread, the descriptors' offsets left as they were).
bool sameBytes(int a, int b, int64_t length);
// The digest of the regular file at path below root, read only while it is
// the file status names (its device and inode; a link, FIFO or other file
// is not opened): empty when it is not, or cannot be read.
std::string digestBelow(const Root& root, const std::string& path, const struct stat& status);

// What the file beside a partial file of the engine's naming holds
// (validatorPathOf): the validator of the partial file's bytes, the names
// of other validators found to name the same bytes (validatorName: nodes of
// a pool), what the partial file was when it was written (Item::heldProof:
// its mark and its bytes' digest), which tells whether the bytes there now
// are those it vouches for (rules::vouches), and, once the download is
// whole and about to be placed at its name, the mark and digest of the file
// it places (Item::placed, Item::placedDigest). It is written before what
// it tells of: a kill at any moment leaves the next start the validator of
// the bytes there, or the proof that the file at the download's name is the
// download's.
// Decisions 212, 228, 232, 238 and 288.
struct ValidatorFile {
  std::string validator;
  std::vector<std::string> aliases;
  std::string held;
  // The server's validators tell nothing (Item::validatorsIgnored).
  bool ignored = false;
  std::string placed;
  std::string placedDigest;
};
// Writes it anew at path below root (what is at the name goes first, as a
// file of the engine's own is made): "<validator>\n", then "<mark>
// <digest>\n" or an empty line, "held <mark> <digest>\n" (or "held
// <mark>\n", the older form) with a mark, "alias <name>\n" for each alias,
// and "validators ignored\n" when they are. False, with the cause.
bool writeValidatorFileBelow(const Root& root, const std::string& path, const ValidatorFile& contents,
                             std::string& failure);
// Reads it (a regular file, never through a link; a second name of it, as a
// backup made with hard links gives, is read too; its first
// kValidatorFileBytes):
// false when nothing is there or it cannot be read, or its validator line
// is not a validator; a mark, digest or alias that does not fit reads
// empty (a file of an older version has no held mark, or one without a
// digest: its bytes are compared).
// Decisions 212 and 232.
constexpr size_t kValidatorFileBytes = 4096;
bool readValidatorFileBelow(const Root& root, const std::string& path, ValidatorFile& contents);

// The name a validator is kept under among the aliases: 16 hexadecimal
// digits of its SHA-256 (what an alias is told by, bounded whatever the
// server's validator).
// Decision 228.
constexpr size_t kValidatorNameBytes = 16;
std::string validatorName(const std::string& validator);
bool validatorNameFits(const std::string& text);

// A file a walk found below root: its path, and what it was then.
struct FoundFile {
  std::string path;
  dev_t device;
  ino_t inode;
};
// The regular files of the partial-file naming of the list marked mark
// (isPartName: partial files and their validators' files) below the download
// directory root (whose path is directory), folder by folder, never through a
// link nor into another file system mounted below it; deeper than 32 folders
// no download lies. Only names of such files, and folders, are looked at.
// Ends early once stopped.
std::vector<FoundFile> findPartFiles(const Root& root, const std::string& directory, const std::string& mark,
                                     const std::atomic<bool>& stopped);

// Tests only: hook is called with the path on the calling thread just before
// openBelow or makeBelow opens it (a test holds a transfer's thread there);
// empty: none.
void setBeforeOpenBelow(std::function<void(const std::string& path)> hook);

}  // namespace logic::download
