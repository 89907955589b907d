#pragma once
// One offline download as the download manager keeps it: what must survive a
// restart (identity, paths, sizes, state, times) and, while it may still
// run, its transfer task, which does the work and holds the live values;
// they are copied back into the record (CurlTask::exportTo) before the
// record is listed or saved. A finished download is its record alone.
//
// A record has two JSON forms: the state-file form (toJson without the
// listing flag) and the listing form of "/state/downloads", which adds the
// older lower-case aliases. Times are µs in memory except finishedTime and
// transferCompletedTime, which are seconds; both forms write seconds.
//
// Beside the record stand the rules for file paths: a free name for a path
// that is taken (uniqueFilePath), and the check that keeps every download
// inside the download directory (confineDownloadPath).
//
// Engine event-loop thread only.
// Decisions 75, 176 and 187.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/common/file.h"
#include "engine/json/value.h"

namespace logic::download {

class CurlTask;
class SavedRecord;

class Item {
 public:
  enum State : int32_t {
    kInit = 0,
    kStarted = 1,
    kFinished = 2,
    kPending = 3,
    kFailed = 4,
    kPaused = 5,
    kRemoved = 6,
    kConverting = 7,
  };
  static constexpr int32_t kDefaultRemoveState = 5;
  // The latest time a record may carry (seconds: 9999-12-31 23:59:59 UTC),
  // and the largest size or rate (bytes, bytes per second): 1 PiB, so that a
  // size times 100 (progress) stays far inside 64 bits.
  static constexpr int64_t kLatestTimeSeconds = 253'402'300'799;
  static constexpr int64_t kLargestFileBytes = int64_t{1} << 50;
  // The longest validator a record keeps (bytes); a longer one, or one with
  // control bytes, is not kept.
  // Decisions 173 and 189.
  static constexpr size_t kMaxValidatorBytes = 128;

  // Whether text may be kept as a validator.
  static bool validatorFits(const std::string& text);
  // The longest mark of a placed file a record keeps (bytes): three numbers.
  static constexpr size_t kMaxPlacedBytes = 64;
  // What tells the file a download placed at a name from any other file
  // put there later: "<inode>:<length>:<modification time, ns>" of it.
  // Decision 186.
  static std::string placedMark(const struct stat& status);
  // Whether text is such a mark.
  static bool placedMarkFits(const std::string& text);
  // What tells the bytes of a placed file from another file's when its mark
  // no longer matches (a touched file, a copy restored from a backup, a
  // card whose inode numbers change): fileDigest of it, as many hexadecimal
  // digits.
  // Decision 214.
  static constexpr size_t kDigestBytes = 64;
  // Whether text is such a digest.
  static bool digestFits(const std::string& text);
  // What vouches for the bytes of a partial file (held): its mark and the
  // digest of its bytes (fileDigest, as the finish takes it), "<mark>
  // <digest>"; the mark alone without a digest (the older form, whose bytes
  // are compared).
  // Decisions 232 and 288.
  static std::string heldProof(const std::string& mark, const std::string& digest);
  static constexpr size_t kMaxHeldBytes = kMaxPlacedBytes + 1 + kDigestBytes;
  // Whether text is of either form.
  static bool heldFits(const std::string& text);

  // The name of a state number ("init" ... "converting"); "unknown" for any
  // other number.
  static const char* stateName(int32_t state);

  // flag: kept for the manager's calls; not read.
  explicit Item(uint8_t flag = 0);

  // Every key of both forms (missing: 0, or empty text; texts through
  // lenient conversions; a validator or a placed mark that does not fit
  // reads empty, "networkFailed" and "comingBack" are true only as JSON's true).
  // createTime is read in seconds. A number must be a whole number (a JSON
  // number, or decimal digits in a text; "progress" may have a fraction)
  // inside its range (kLatestTimeSeconds, kLargestFileBytes, the known
  // states): otherwise false, with what was wrong in problem, and the record
  // is not to be used. The transfer is not touched.
  // Decisions 40 and 59.
  bool fromJson(const json::Value& in, std::string* problem = nullptr);
  // The state-file form, plus the aliases when listing.
  void toJson(json::Value& out, bool listing) const;

  // The transfer's pause command when the record is started.
  void stopTransfer();
  // Starts the transfer; true.
  bool start();
  // "pause", "resume" and "stop" act on the transfer; other words do nothing.
  // Without a transfer, "pause" marks the record paused. A pause marks the
  // record unsaved: its saved state changes (savedState).
  void control(const std::string& action);
  // Whether the record is started and its pause is asked, not yet done.
  bool pausing() const;
  // The state the state file holds of the record: paused once its pause is
  // asked of its running transfer, whose thread may still be ending (a
  // pause is answered once its save is on the disk: decision 363).
  int32_t savedState() const;
  // Why "pause" or "resume" would leave the record (refreshed from its
  // transfer) as it is: it is in the state asked already, finished, or in a
  // state the action does not leave; empty when the action acts. A pause
  // acts on a started or pending task, a resume on a paused or failed one
  // (which starts again from what its temporary file holds).
  std::string whyNothingFor(const std::string& action) const;
  // Removes what the download wrote, reached from the download directory
  // root without following a link (download_files.h): its partial file
  // (under a name only the engine makes, or "<file>.tmp" of older lists)
  // and the file of its validator beside it, and a file at its other names
  // (the final file, a download kept beside it) only while it is the file
  // this download placed there (ownsFile; one found by its digest under
  // another mark gives the record that mark); whatever else is at them
  // stays, named in kept (when given). The record becomes removed. False,
  // with the cause of the first and, in left (when given), the path of each
  // that could not be removed. The transfer must have stopped, or must not
  // open its file again.
  // Decisions 96, 186 and 214.
  bool removeFiles(const core::common::FolderPath& root, std::string& failure, std::vector<std::string>* left = nullptr,
                   std::vector<std::string>* kept = nullptr);
  // Takes the temporary file of other (a record of the same URL and file
  // added again) and what is known of it: the validators its bytes were
  // begun under and the mark they vouch for, and the mark and digest of a
  // whole download kept there.
  void takeTemporaryOf(const Item& other);
  // Whether the file at path (its status; digest reads its digest) is one
  // removeFiles would remove: its partial file, or, at a name the user
  // sees, the regular file it placed: its mark is placed, or, the mark
  // changed (a touch, a copy restored from a backup, a card whose inode
  // numbers change), its bytes' digest is placedDigest. In that case
  // remark (when given) gets the file's mark; it is left as it is
  // otherwise.
  // Decision 214.
  bool ownsFile(const std::string& path, const struct stat& status, const std::function<std::string()>& digest,
                std::string* remark = nullptr) const;

  int32_t state = kInit;
  int32_t priority = 0;
  // Whether the record may differ from the saved form the last save took of
  // it (saved, below): set by whatever changes a member of the state-file
  // form, cleared by the save that takes the form (savedEntryOf). Only such a
  // record is compared with its form, so a save costs what changed, not the
  // list; a change left unmarked would never be saved. A new record is
  // unsaved. Not saved.
  // Decision 322.
  bool unsaved = true;
  // Whether the record took a new place in the list (added, moved, listed
  // again) since the last save took the list's order: a save of the changes
  // alone writes it with its place. Not saved. (Beside the priority: a save
  // of the changes looks at both, and numbers the places, in one walk.)
  // Decision 355.
  bool moved = true;
  int32_t errorCode = 0;
  int32_t removeState = kDefaultRemoveState;
  double progress = 0;
  int64_t size = 0;
  int64_t finishedSize = 0;
  int64_t downloadRate = 0;
  int64_t downloadRateLastest = 0;
  int64_t createTime = 0;  // µs
  int64_t updateTime = 0;
  int64_t finishedTime = 0;           // s
  int64_t transferCompletedTime = 0;  // s
  std::string id;
  std::string url;
  std::string appTag;
  std::string name;
  std::string protocol;
  std::string tempPath;
  std::string filePath;
  std::string fileName;
  std::string fileExt;
  std::string errorDetails;
  // What tells the server's file the partial file began (the ETag of the
  // answer whose body starts the file, else its Last-Modified date); empty
  // when none is known: a partial file from before is then not continued.
  // Decision 173.
  std::string validator;
  // The names (validatorName) of other validators found to name the same
  // bytes (nodes of a pool), and what the partial file was when the
  // validator and they were taken (heldProof: its mark and its bytes'
  // digest): the bytes there are theirs only while it vouches for them
  // (rules::vouches), as the file beside the partial file says
  // (download_files.h), which comes first.
  // Decisions 228 and 232.
  std::vector<std::string> aliases;
  std::string held;
  // The server named the bytes more ways than the aliases keep: its
  // validators tell nothing of its versions, and the download goes on as
  // one from a server without them (validator empty).
  // Decision 238.
  bool validatorsIgnored = false;
  // The mark (placedMark) of the file this download placed under a name
  // the user sees: the finished file, or a whole download kept beside a
  // file that took its name. Empty: none; nothing at those names is then
  // this download's to remove.
  // Decisions 186 and 187.
  std::string placed;
  // The digest (fileDigest) of that file's bytes; empty when none is known.
  std::string placedDigest;
  // Whether the task failed because its server could not be reached: a
  // network change starts it again, after a restart too.
  // Decision 191.
  bool networkFailed = false;
  // Whether the task comes back from a failure (CurlTask::comingBack): it
  // gives way to those that have not had their turn, after a restart too.
  // Decisions 366 and 377.
  bool comingBack = false;
  // The transfer; none for a finished record (Manager).
  std::shared_ptr<CurlTask> transfer;
  // Why the record's files cannot be reached (a folder of its paths is a
  // link, or anything but a directory of its own), as its error text;
  // empty when they can. Such a record is listed failed with error
  // CurlTask::kOpenFileFailed and this text, saved with its own fields as
  // they are, and has no transfer until its folders are there again. Not
  // saved.
  // Decision 112.
  std::string unreachable;
  // What the manager counted this record at in the list's bytes
  // (savedBytesBound) when it listed it; not saved.
  size_t savedBytes = 0;
  // The saved form the last save took of the record (state_file_writer.h),
  // handed to later saves while the record's saved form stays the same
  // (sameSavedForm); not saved.
  std::shared_ptr<const SavedRecord> saved;
};

// Whether a and b have the same state-file form (toJson without the
// listing flag, the state their savedState), their priorities aside. Compares what the form is made of,
// so a difference that would not show counts too.
// Decisions 293 and 322.
bool sameSavedForm(const Item& a, const Item& b);

// A record's JSON form (with the aliases when listing): toJson, and with a
// root the file paths below it written relative to it (the state file's
// form).
void recordJson(const Item& record, bool listing, const std::string& root, json::Value& out);
// Appends the records' JSON forms (recordJson) to text, separated by commas:
// the inside of the array they make, in the same bytes as the compact writer
// gives the whole array, without holding it as values. The listing is
// written by it; the state file's records are their recordJson forms in the
// same bytes (StateFileWriter).
void appendRecordsJson(const std::vector<Item>& records, bool listing, std::string& text,
                       const std::string& root = std::string());

// The most bytes the record's state-file form (paths relative to root) and
// the comma before it can take while the record is listed: its texts as
// they are, every number at its widest and an error text of
// CurlTask::kMaxErrorTextBytes (or the record's own, when longer). A listed
// record's other texts never change, so the bound holds for as long as the
// record is listed, and the state file of a list is at most the sum of its
// records' bounds and a few bytes.
// Decision 93.
size_t savedBytesBound(const Item& record, const std::string& root);

// Whether text holds a control byte (below 0x20, or 0x7f).
bool hasControlBytes(std::string_view text);

// path relative to the directory root when it lies below it ("a/b.mp4" of
// "<root>/a/b.mp4"); otherwise path as it is.
std::string pathBelow(const std::string& root, const std::string& path);

// A number of the state file that must be whole: a JSON integer, a real
// without a fraction, or a text of decimal digits with an optional minus sign
// (numbers in texts are read as before). Missing (null) reads 0. False for
// anything else (other texts, true and false, arrays, objects) and for values
// beyond 64 bits.
bool readWholeNumber(const json::Value& value, int64_t& out);

// The first free path for path: the path itself when nothing is there, else
// "<dir>/<stem>(n).<ext>" for n = 1, 2, ..., where the stem loses a trailing
// "(digits)" of its own (clip(3) counts again from clip(1)). Empty when
// 100,001 numbered names are taken too. A path is taken when something is
// there, or, with a test of the caller's, when the test says so.
// Decision 187.
std::string uniqueFilePath(const std::string& path,
                           const std::function<bool(const std::string&)>& taken = nullptr);

// The longest path of a download's file, and the longest name of one of its
// components below the download directory (bytes): room is left for the
// "(n)" of a free name and for ".tmp" within the system's 255.
constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kMaxFileNameBytes = 240;

// The partial file of a download lies beside its file under a name only the
// engine makes: kPartPrefix, the mark of the download list that made it (8
// letters), '.', the file's name (its first kPartNameBytes bytes at most),
// '.', and kPartTokenBytes random letters, so that no other task's partial
// file, and no file of the user's ("*.tmp" or any other), is ever taken for
// it. Records of older lists name "<file>.tmp", which is read as it is.
// Decision 176.
constexpr const char* kPartPrefix = ".~ozm-part-";
constexpr size_t kPartMarkBytes = 8;
constexpr size_t kPartNameBytes = 200;
constexpr size_t kPartTokenBytes = 6;
// A new partial file's path for the file at filePath, of the list marked
// mark.
std::string partPathFor(const std::string& filePath, const std::string& mark);
// Whether name (a path's last component) is a partial file's name of the
// list marked mark; any list's when mark is empty.
bool isPartName(const std::string& name, const std::string& mark = std::string());
// The file beside a partial file that holds the validator of its bytes,
// written before them: the partial file's path and kValidatorSuffix. Empty
// for a path that is not a partial file's name the engine makes (an older
// list's "<file>.tmp", a whole download kept beside its file).
// Decisions 212 and 217.
constexpr const char* kValidatorSuffix = ".validator";
std::string validatorPathOf(const std::string& tempPath);
// The partial file whose validator file path is; empty when path is not a
// validator file's.
std::string partialPathOfValidator(const std::string& path);
// Whether a download's temporary path is a partial file (a partial file's
// name, or the "<file>.tmp" of older lists), not a whole download kept
// beside the file at filePath under a numbered name.
bool isPartialPath(const std::string& tempPath, const std::string& filePath);
// Whether name is a numbered name of the file fileName, as uniqueFilePath
// makes them ("clip(3).ts" of "clip.ts").
bool isNumberedName(const std::string& fileName, const std::string& name);
// The most bytes a numbered name adds to its file's name: "(100001)".
constexpr size_t kNumberedNameBytes = 8;
// The temporary path a record of the state file takes beside its file:
// the saved one's name when it is a partial file's name, or a numbered name
// of the file (a whole download kept beside a file that took its name),
// else "<filePath>.tmp" (older lists).
std::string tempPathBeside(const std::string& filePath, const std::string& savedTempPath);

// The place of a download's file inside the download directory root, by its
// text alone: a relative path lands under root, an absolute one is taken only
// when it lies inside root. Refused (false, with the reason): an empty path
// or root, a path with control bytes or a ".." component, a path that is
// root itself, a path longer than kMaxPathBytes or with a component below
// root longer than kMaxFileNameBytes. Backslashes count as "/"; "." and
// empty components are dropped.
bool placeDownloadPath(const std::string& root, const std::string& path, std::string& out, std::string& reason);
// placeDownloadPath, and refused too when a symbolic link (or anything but a
// directory) is among the place's existing parents below root.
bool confineDownloadPath(const std::string& root, const std::string& path, std::string& out, std::string& reason);

}  // namespace logic::download
