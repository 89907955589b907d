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
// Paths are whole paths below root, as the download records hold them. An
// empty root stands for the path's own folder (a transfer without a manager,
// in tests). Any thread; each call opens what it needs and closes it.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace logic::download {

// Opens path as a file of the engine's own (core::common::openOwnFileAt:
// flags as open(2) takes them; no link, no FIFO or other file that is not
// regular, and a file of one link when it is written), making its missing
// folders below root (0700) when makeFolders: the descriptor, or -1 with
// errno set and the cause in failure ("\"<path>\" is a link", "\"<path>\":
// a file of 2 links").
int openBelow(const std::string& root, const std::string& path, int flags, mode_t mode, bool makeFolders,
              std::string& failure);
// Makes path anew (core::common::makeOwnFileAt: what is at its name goes
// first, a directory there fails), with its missing folders; as openBelow.
int makeBelow(const std::string& root, const std::string& path, int flags, mode_t mode, std::string& failure);
// lstat of path: false with errno set (ENOENT when nothing is there, also
// when a folder of it is missing) and the cause in failure.
bool statBelow(const std::string& root, const std::string& path, struct stat& status, std::string& failure);
// Moves from over to (whatever is at to, a link included, is replaced).
bool renameBelow(const std::string& root, const std::string& from, const std::string& to, std::string& failure);
// Removes what is at path (a link itself, never what it names); true when
// it is gone or was never there.
bool removeBelow(const std::string& root, const std::string& path, std::string& failure);
// Whether the folders of path can be reached without a link: true when they
// can, or when one of them is missing (there is nothing below it to reach).
bool foldersReachableBelow(const std::string& root, const std::string& path, std::string& failure);

// Tells which download directory the engine made itself in its data
// directory ("<data directory>/downloads"): root's last folder is then
// reached from the folder above it without following a link. Empty: the
// download directory is named by a setting. The manager says so when it
// learns its directory.
void setOwnDownloadDirectory(const std::string& root);

// Tests only: hook is called with the path on the calling thread just before
// openBelow or makeBelow opens it (a test holds a transfer's thread there);
// empty: none.
void setBeforeOpenBelow(std::function<void(const std::string& path)> hook);

}  // namespace logic::download
