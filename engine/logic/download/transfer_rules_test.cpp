#include "engine/logic/download/transfer_rules.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace logic::download::rules {
namespace {

TEST(TransferRules, WhatIsFoundAtTheStart) {
  struct Row {
    const char* name;
    Found found;
    Open open;
  };
  const auto found = [](bool kept, bool missing, bool own, bool validator, int64_t bytes, bool vouched = false,
                         int64_t proved = -1) {
    Found f;
    f.kept = kept;
    f.missing = missing;
    f.own = own;
    f.validator = validator;
    f.vouched = vouched;
    f.proved = proved < 0 ? bytes : proved;
    f.bytes = bytes;
    return f;
  };
  const Row rows[] = {
      // A whole download kept beside its name is placed, whatever the
      // server does now: never emptied, never written into.
      {"kept, the download's", found(true, false, true, false, 4096), Open::kPlaceKept},
      {"kept, with a validator", found(true, false, true, true, 4096), Open::kPlaceKept},
      {"kept, another file there", found(true, false, false, false, 4096), Open::kKeptOther},
      {"kept, gone", found(true, true, false, false, 0), Open::kKeptGone},
      {"no partial file", found(false, true, false, false, 0), Open::kMakeNew},
      {"an empty partial file", found(false, false, false, false, 0), Open::kGoOn},
      {"bytes under a validator that vouches for them", found(false, false, false, true, 4096, true), Open::kGoOn},
      // Bytes the transfer that fetched them left before a wait for its
      // host go on without a validator.
      {"own bytes without a validator", found(false, false, true, false, 4096), Open::kGoOn},
      // After any other stop (a pause, a channel, a restart) nothing ties
      // them to the server's file: compared, never thrown away unseen.
      {"bytes without a validator after a stop", found(false, false, false, false, 4096), Open::kCompare},
      // A validator file that is not its partial file's (a backup put back
      // one of the two), or ahead of its bytes.
      {"a validator that does not vouch for the bytes", found(false, false, false, true, 4096, false), Open::kCompare},
      // Bytes past those the validator file proves: appended since it was
      // written (a kill), or an older version copied over them in place.
      {"bytes past those the validator file proves", found(false, false, false, true, 4096, true, 1024),
       Open::kCompare},
      {"a validator file written with none of the bytes", found(false, false, false, true, 4096, true, 0),
       Open::kCompare},
  };
  for (const Row& row : rows) EXPECT_EQ(decideOpen(row.found), row.open) << row.name;
  EXPECT_TRUE(isDownloadsFile(true, false));
  EXPECT_TRUE(isDownloadsFile(false, true)) << "touched, or put back from a copy: its bytes tell";
  EXPECT_FALSE(isDownloadsFile(false, false));
  // A finished record of an older list: a file of its length written no
  // later than its finish.
  EXPECT_TRUE(olderRecordTakes(true, 100, 100));
  EXPECT_FALSE(olderRecordTakes(true, 101, 100));
  EXPECT_FALSE(olderRecordTakes(false, 50, 100));
  EXPECT_FALSE(olderRecordTakes(true, 0, 0)) << "no finish known";
}

TEST(TransferRules, WhatAValidatorFileVouchesFor) {
  const auto mark = [](uint64_t inode, int64_t length, int64_t written, const char* digest = "") {
    FileMark m;
    m.known = true;
    m.inode = inode;
    m.length = length;
    m.written = written;
    m.digest = digest;
    return m;
  };
  const FileMark recorded = mark(7, 1000, 500, "d1");
  struct Row {
    const char* name;
    FileMark now;
    // The digest of its first 1000 bytes now.
    const char* digest;
    bool vouched;
  };
  const Row rows[] = {
      {"untouched since", mark(7, 1000, 500), "d1", true},
      {"bytes appended since", mark(7, 5000, 900), "d1", true},
      {"appended within the file system's time step", mark(7, 5000, 500), "d1", true},
      {"another file (a copy put back)", mark(8, 5000, 900), "d1", false},
      {"the validator file ahead of its bytes", mark(7, 999, 900), "d1", false},
      {"an older copy put back over it, its times kept", mark(7, 5000, 400), "d1", false},
      {"rewritten at its length", mark(7, 1000, 600), "d1", false},
      // A copy over it (cp, cat >): the same inode, longer, written later,
      // as bytes appended look; its bytes show another digest.
      {"another version copied over it in place", mark(7, 5000, 900), "d2", false},
      {"its bytes could not be read", mark(7, 5000, 900), "", false},
      {"nothing recorded", FileMark(), "d1", false},
  };
  for (const Row& row : rows) EXPECT_EQ(vouches(recorded, row.now, row.digest), row.vouched) << row.name;
  // The digest is read of the bytes recorded, and only where the marks
  // leave it to them.
  EXPECT_EQ(proofBytes(recorded, mark(7, 5000, 900)), 1000);
  EXPECT_EQ(proofBytes(recorded, mark(7, 5000, 400)), -1);
  // A mark of the older form proves nothing of the bytes: compared.
  const FileMark older = mark(7, 1000, 500);
  EXPECT_EQ(proofBytes(older, mark(7, 1000, 500)), -1);
  EXPECT_FALSE(vouches(older, mark(7, 1000, 500), ""));
  EXPECT_FALSE(vouches(FileMark(), mark(7, 1000, 500), "d1")) << "a record without a mark (an older list)";
  // A file of two names copied by the open for writing is judged as the
  // file it copies; a file of one name at another inode is another file.
  EXPECT_TRUE(openCopied(mark(7, 1000, 500), 2, mark(9, 1000, 800)));
  EXPECT_FALSE(openCopied(mark(7, 1000, 500), 1, mark(9, 1000, 800)));
  EXPECT_FALSE(openCopied(mark(7, 1000, 500), 2, mark(9, 900, 800))) << "not a copy of it";
  EXPECT_FALSE(lookBeforeOpen(false, 0, false)) << "a new download's file is not there yet";
  EXPECT_TRUE(lookBeforeOpen(false, 0, true));
  EXPECT_FALSE(lookBeforeOpen(true, 4096, true)) << "a kept download is never written";
}

Held holding(int64_t bytes, int64_t length, bool validator, bool lengthKnown = true, bool disputed = false,
            bool comparing = false, int comparesLeft = kCompareTries) {
  Held held;
  held.comparing = comparing;
  held.comparesLeft = comparesLeft;
  held.bytes = bytes;
  held.length = length;
  held.validator = validator;
  held.lengthKnown = lengthKnown;
  held.lengthDisputed = disputed;
  return held;
}

// Bytes held by a run that got further.
Held further(Held held) {
  held.furthered = true;
  return held;
}

// Bytes held under a validator whose transfer found nameless answers (a node
// of a pool that gives none) to name them too.
Held namelessToo(Held held) {
  held.namelessKnown = true;
  held.severalNames = true;
  return held;
}

// Bytes held that are to be compared: not vouched for, or with a validator
// to learn; those before proved were shown already.
Held proving(Held held, bool vouched, int64_t proved = 0) {
  held.vouched = vouched;
  held.proving = true;
  held.proved = proved;
  return held;
}

// Bytes held whose first proved the validator file vouches for under the
// names held; those past them are to be compared (a kill, a copy put back).
Held provedTo(Held held, int64_t proved) {
  held = proving(held, false, proved);
  held.provedNamed = true;
  return held;
}

// A 206 from first of total, its validator named or known.
Answer partial(int64_t asked, int64_t first, int64_t total, bool validator, bool known, bool proving = false) {
  Answer answer;
  answer.status = 206;
  answer.range = true;
  answer.askedFrom = asked;
  answer.contentRangeRead = true;
  answer.first = first;
  answer.total = total;
  answer.validator = validator;
  answer.knownValidator = known;
  answer.provingValidator = proving;
  return answer;
}

// A 200 of length to a range from asked (or none when asked < 0).
Answer whole(int64_t asked, int64_t length, bool validator, bool known) {
  Answer answer;
  answer.status = 200;
  answer.range = asked >= 0;
  answer.askedFrom = asked < 0 ? 0 : asked;
  answer.length = length;
  answer.validator = validator;
  answer.knownValidator = known;
  return answer;
}

// Another status to a range from asked: a 416's "bytes */<total>" (-1: none).
Answer status(int code, int64_t asked, int64_t total, bool validator, bool known) {
  Answer answer = whole(asked, 0, validator, known);
  answer.status = code;
  answer.total = total;
  return answer;
}

Answer probe(int64_t length, bool validator, bool known, bool lengthValidator = false, int status = 200) {
  Answer answer;
  answer.probe = true;
  answer.status = status;
  answer.length = length;
  answer.validator = validator;
  answer.knownValidator = known;
  answer.lengthValidator = lengthValidator;
  return answer;
}

// A row of the answers' tables.
struct AnswerRow {
  const char* name;
  Held held;
  Answer answer;
  Take take;
  int64_t length;
  bool takeValidator;
  bool prove = false;
  bool overlap = false;
};

void checkAnswers(const std::vector<AnswerRow>& rows) {
  for (const AnswerRow& row : rows) {
    const TakeAction action = decideAnswer(row.held, row.answer);
    EXPECT_EQ(action.take, row.take) << row.name;
    if (action.take != row.take) continue;
    EXPECT_EQ(action.length, row.length) << row.name;
    EXPECT_EQ(action.takeValidator, row.takeValidator) << row.name;
    if (row.take == Take::kCompare) {
      EXPECT_EQ(action.prove, row.prove) << row.name;
      EXPECT_EQ(action.overlap, row.overlap) << row.name;
    }
  }
}

constexpr int64_t kLength = 8 << 20;
constexpr int64_t kHeld = 3 << 20;

TEST(TransferRules, WhatAnAnswerMeansForTheBytesHeld) {
  constexpr int64_t kShown = 1 << 20;
  Answer unreadable = partial(kHeld, kHeld, kLength, true, true);
  unreadable.contentRangeRead = false;
  Answer unasked = partial(0, 0, kLength, true, false);
  unasked.range = false;
  const Held compare = holding(kHeld, kLength, true, true, false, true);
  Held dropped = holding(kHeld, kLength, false);
  dropped.namesDropped = true;
  checkAnswers({
      {"the first answer starts the file", holding(0, 0, false, false), partial(0, 0, kLength, true, false),
       Take::kWrite, kLength, true},
      {"the rest under the validator held", holding(kHeld, kLength, true), partial(kHeld, kHeld, kLength, true, true),
       Take::kWrite, 0, false},
      {"the rest under the validator held, the length unknown", holding(kHeld, 0, true, false),
       partial(kHeld, kHeld, kLength, true, true), Take::kWrite, kLength, false},
      {"the rest without validators (bytes of this transfer)", holding(kHeld, kLength, false),
       partial(kHeld, kHeld, kLength, false, false), Take::kWrite, 0, false},
      {"the rest under a validator, the bytes held without one", holding(kHeld, kLength, false),
       partial(kHeld, kHeld, kLength, true, false), Take::kCompareFirst, 0, false},
      // The end held asked again under several names: compared before the
      // rest is written, what it shows not kept; of a name not known, the
      // bytes held are compared first, as for a range from their end.
      {"an overlap with the end held, a known name", namelessToo(holding(kHeld, kLength, true)),
       partial(kHeld - kOverlapBytes, kHeld - kOverlapBytes, kLength, true, true), Take::kCompare, 0, false, false,
       true},
      {"an overlap with the end held, the names dropped", dropped,
       partial(kHeld - kOverlapBytes, kHeld - kOverlapBytes, kLength, false, false), Take::kCompare, 0, false, false,
       true},
      {"an overlap with the end held, another name", namelessToo(holding(kHeld, kLength, true)),
       partial(kHeld - kOverlapBytes, kHeld - kOverlapBytes, kLength, true, false), Take::kCompareFirst, 0, false},
      {"a 206 of another range", holding(kHeld, kLength, true), partial(kHeld, 0, kLength, true, true),
       Take::kWrongRange, 0, false},
      {"a 206 whose Content-Range cannot be read", holding(kHeld, kLength, true), unreadable, Take::kWrongRange, 0,
       false},
      {"a 206 to a request without a range", holding(0, 0, false, false), unasked, Take::kWrongRange, 0, false},
      // Two versions are never one file: another validator of the same
      // length has every byte held compared first.
      {"another validator, same length", holding(kHeld, kLength, true), partial(kHeld, kHeld, kLength, true, false),
       Take::kCompareFirst, 0, false},
      {"asked to compare, another validator answers", compare, partial(0, 0, kLength, true, false), Take::kCompare, 0,
       false, true},
      // Asked to compare another node's bytes, answered by a node known to
      // name them: nothing shown, asked again.
      {"asked to compare, a validator known answers", compare, partial(0, 0, kLength, true, true),
       Take::kNothingShown, 0, false},
      // A compare that was cut goes on from where it stopped with its
      // validator; yet another node there shows nothing, from byte 0 it is
      // compared in its place.
      {"a cut compare goes on, its validator answers", proving(compare, true, kShown),
       partial(kShown, kShown, kLength, true, false, true), Take::kCompare, 0, false, true},
      {"a cut compare goes on, a third node answers", proving(compare, true, kShown),
       partial(kShown, kShown, kLength, true, false), Take::kNothingShown, 0, false},
      {"a third node answers a compare from byte 0", proving(compare, true), partial(0, 0, kLength, true, false),
       Take::kCompare, 0, false, true},
      // Past the bytes the validator file proves, any name of theirs
      // compares on (a node of a pool learned before the kill); another
      // validator there was never compared before that byte: every byte
      // held is compared with it from 0, at once (a server of one node
      // whose file changed answers so again). Nameless, it shows nothing.
      {"past the bytes proved, the validator held answers", provedTo(compare, kShown),
       partial(kShown, kShown, kLength, true, true, true), Take::kCompare, 0, false, true},
      {"past the bytes proved, another name of theirs answers", provedTo(compare, kShown),
       partial(kShown, kShown, kLength, true, true), Take::kCompare, 0, false, true},
      {"past the bytes proved, another validator answers", provedTo(compare, kShown),
       partial(kShown, kShown, kLength, true, false), Take::kCompareFirst, 0, false},
      {"past the bytes proved, a nameless answer", provedTo(compare, kShown),
       partial(kShown, kShown, kLength, false, false), Take::kNothingShown, 0, false},
      {"a cut compare, a name of the bytes answers", proving(compare, false, kShown),
       partial(kShown, kShown, kLength, true, true), Take::kNothingShown, 0, false},
      // Bytes not vouched for (a stop without a validator, a validator
      // file that is not theirs): any answer is compared, the validator
      // they were kept with too.
      {"bytes not vouched for, their validator answers", proving(compare, false), partial(0, 0, kLength, true, true),
       Take::kCompare, 0, false, true},
      {"bytes without a validator, not vouched for", proving(holding(kHeld, kLength, false, true, false, true), false),
       partial(0, 0, kLength, false, false), Take::kCompare, 0, false, true},
      // An answer without a validator beside bytes held under one (a pool
      // whose nodes give one or none): compared first, then the file's for
      // the rest of the transfer. Asked to compare for another node, a
      // nameless answer beside nameless bytes shows nothing.
      {"no validator, the bytes held under one", holding(kHeld, kLength, true),
       partial(kHeld, kHeld, kLength, false, false), Take::kCompareFirst, 0, false},
      {"no validator, nameless answers learned", namelessToo(holding(kHeld, kLength, true)),
       partial(kHeld, kHeld, kLength, false, false), Take::kWrite, 0, false},
      {"asked to compare, nameless bytes, a nameless answer", holding(kHeld, kLength, false, true, false, true),
       partial(0, 0, kLength, false, false), Take::kNothingShown, 0, false},
      {"asked to compare, nameless answers learned, one answers", namelessToo(compare),
       partial(0, 0, kLength, false, false), Take::kNothingShown, 0, false},
      {"another validator, no compares left", holding(kHeld, kLength, true, true, false, false, 0),
       partial(kHeld, kHeld, kLength, true, false), Take::kAnotherFile, kLength, true},
      {"another validator, another length", holding(kHeld, kLength, true),
       partial(kHeld, kHeld, kLength - 1, true, false), Take::kAnotherFile, kLength - 1, true},
      {"another length from 0, another validator", compare, partial(0, 0, kLength - 1, true, false),
       Take::kAnotherFile, kLength - 1, true},
  });
}

TEST(TransferRules, WhatAnAnswerOfAnotherLengthOrStatusMeans) {
  checkAnswers({
      // One validator for two lengths: the server's answers disagree.
      {"the validator held, another total", holding(kHeld, kLength, true),
       partial(kHeld, kHeld, kLength - 1, true, true), Take::kDisagree, 0, false},
      {"no validator, another total", holding(kHeld, kLength, false), partial(kHeld, kHeld, kLength - 1, false, false),
       Take::kDisagree, 0, false},
      {"the file starts again after a dispute, another total", holding(0, kLength, false, true, true),
       partial(0, 0, kLength - 1, true, false), Take::kDisagree, 0, false},
      // A server that ignores ranges sends the whole file: the bytes held
      // are compared, not thrown away.
      {"200 for a range, the validator held", holding(kHeld, kLength, true), whole(kHeld, kLength, true, true),
       Take::kCompare, kLength, false},
      {"200 for a range, no validators", holding(kHeld, kLength, false), whole(kHeld, kLength, false, false),
       Take::kCompare, kLength, false},
      {"200 to If-Range, another validator", holding(kHeld, kLength, true), whole(kHeld, kLength, true, false),
       Take::kCompare, kLength, false, true},
      {"200 to If-Range, another length", holding(kHeld, kLength, true), whole(kHeld, kLength * 2, true, false),
       Take::kAnotherFile, kLength * 2, true},
      {"200 for a range, the validator held, another length", holding(kHeld, kLength, true),
       whole(kHeld, kLength * 2, true, true), Take::kDisagree, 0, false},
      {"200 for a range, the validator held, shorter than held", holding(kHeld, 0, true, false),
       whole(kHeld, kHeld - 1, true, true), Take::kDisagree, 0, false},
      {"200 without a range", holding(0, 0, false, false), whole(-1, kLength, true, false), Take::kWrite, kLength, true},
      {"200 without a range keeps the size asked", holding(0, kLength, false, false), whole(-1, kLength - 5, false, false),
       Take::kWrite, 0, true},
      // A 416 is the whole file only at the end of a file whose length was
      // not known; one that says the file is shorter than held under the
      // same validator is a disagreement, never the end.
      {"a 416 at the end of a file of unknown length", holding(kHeld, 0, true, false), status(416, kHeld, kHeld, true, true),
       Take::kWhole, 0, false},
      {"a 416 shorter than the length held", holding(kHeld, kLength, true), status(416, kHeld, kHeld, true, true),
       Take::kDisagree, 0, false},
      {"a 416 shorter than the bytes held", holding(kHeld, 0, true, false), status(416, kHeld, kHeld - 10, true, true),
       Take::kDisagree, 0, false},
      {"a 416 of another validator", holding(kHeld, kLength, true), status(416, kHeld, kHeld, true, false),
       Take::kAnotherFile, kHeld, true},
      // At the end held of a file of unknown length, another node's 416 is
      // compared first, as its range would be, never taken for another file.
      {"a 416 at the end, another node, the length unknown", holding(kHeld, 0, true, false),
       status(416, kHeld, kHeld, true, false), Take::kCompareFirst, 0, false},
      {"a 416 that names no length", holding(kHeld, 0, true, false), status(416, kHeld, -1, true, true), Take::kRefused,
       0, false},
      {"an error status", holding(kHeld, kLength, true), status(404, kHeld, -1, true, true), Take::kRefused, 0, false},
  });
}

TEST(TransferRules, WhatIsAskedNext) {
  constexpr int64_t kRange = 1 << 20;
  constexpr int64_t kLength = 8 << 20;
  constexpr int64_t kHeld = 3 << 20;
  struct Row {
    const char* name;
    Held held;
    bool none;
    bool compare;
    int64_t from;
    int64_t to;
    bool ifRange;
  };
  Held pool = holding(kHeld, kLength, true);
  pool.severalNames = true;
  Held few = pool;
  few.bytes = 100;
  Held poolUnknown = holding(kHeld, 0, true, false);
  poolUnknown.severalNames = true;
  // Names dropped for being more than kept: no validator, one file.
  Held dropped = holding(kHeld, kLength, false);
  dropped.namesDropped = true;
  const Row rows[] = {
      {"a new file", holding(0, 0, false, false), false, false, 0, -1, false},
      {"a range of a file of known length", holding(0, kLength, false), false, false, 0, kRange - 1, false},
      {"the rest of the file begun", holding(kHeld, kLength, true), false, false, kHeld, kHeld + kRange - 1, true},
      {"the last range", holding(kLength - 10, kLength, true), false, false, kLength - 10, -1, true},
      {"bytes without a validator", holding(kHeld, kLength, false), false, false, kHeld, kHeld + kRange - 1, false},
      // Several validators name the file: the answer's tells, and the end
      // held is asked again to be compared (nodes of two versions).
      {"a pool of nodes", pool, false, false, kHeld - kOverlapBytes, kHeld + kRange - 1, false},
      {"a pool of nodes, fewer bytes held than the overlap", few, false, false, 0, 100 + kRange - 1, false},
      {"a pool of nodes, the length unknown", poolUnknown, false, false, kHeld, -1, false},
      {"names dropped for being too many", dropped, false, false, kHeld - kOverlapBytes, kHeld + kRange - 1, false},
      {"whole", holding(kLength, kLength, true), true, false, 0, -1, false},
      // Bytes to compare are asked again to their end, from where a compare
      // of them stopped.
      {"bytes not vouched for", proving(holding(kHeld, kLength, true), false), false, true, 0, kHeld - 1, false},
      {"a whole file not vouched for", proving(holding(kLength, kLength, false), false), false, true, 0, kLength - 1,
       false},
      {"a compare cut", proving(holding(kHeld, kLength, true), true, 1000), false, true, 1000, kHeld - 1, false},
      {"bytes past those the validator file proves", provedTo(holding(kHeld, kLength, true), 1000), false, true,
       1000, kHeld - 1, false},
      {"a validator to learn, no compares left", proving(holding(kHeld, kLength, true, true, false, false, 0), true),
       false, false, kHeld, kHeld + kRange - 1, false},
      {"bytes not vouched for, no compares left",
       proving(holding(kHeld, kLength, true, true, false, false, 0), false, 1000), false, true, 0, kHeld - 1, false},
  };
  const Held spent = proving(holding(kHeld, kLength, true, true, false, false, 0), true);
  EXPECT_TRUE(decideRequest(spent, kRange).giveUp) << "a validator to learn that never answered is given up";
  EXPECT_FALSE(decideRequest(holding(kHeld, kLength, true, true, false, false, 0), kRange).giveUp);
  for (const Row& row : rows) {
    const Request request = decideRequest(row.held, kRange);
    EXPECT_EQ(request.none, row.none) << row.name;
    if (row.none) continue;
    EXPECT_EQ(request.compare, row.compare) << row.name;
    EXPECT_EQ(request.from, row.from) << row.name;
    EXPECT_EQ(request.to, row.to) << row.name;
    EXPECT_EQ(request.ifRange, row.ifRange) << row.name;
  }
}

TEST(TransferRules, TheLengthProbeIsOneMoreAnswer) {
  constexpr int64_t kLength = 8 << 20;
  constexpr int64_t kHeld = 3 << 20;
  struct Row {
    const char* name;
    Held held;
    Answer answer;
    Take take;
    int64_t length;
    bool compareNext;
  };
  const Row rows[] = {
      {"the length of a new file", holding(0, 0, false, false), probe(kLength, true, false), Take::kLength, kLength,
       false},
      {"an error page says nothing", holding(kHeld, kLength, true), probe(100, true, false, false, 404),
       Take::kNothing, 0, false},
      {"the file held", holding(kHeld, kLength, true), probe(kLength, true, true), Take::kLength, kLength, false},
      // The probe of the validator held naming another length than the
      // ranges: the answers disagree (not another file).
      {"the validator held, another length", holding(kHeld, kLength - 1, true), probe(kLength, true, true),
       Take::kDisagree, 0, false},
      {"nothing held yet, its validator gave the length", holding(0, kLength - 1, false, true, true),
       probe(kLength, true, false, true), Take::kDisagree, 0, false},
      {"another validator, another length", holding(kHeld, kLength, true), probe(kLength - 1, true, false),
       Take::kAnotherFile, kLength - 1, false},
      {"no validators, another length", holding(kHeld, kLength, false), probe(kLength - 1, false, false),
       Take::kAnotherFile, kLength - 1, false},
      {"another validator, same length: compared next", holding(kHeld, kLength, true), probe(kLength, true, false),
       Take::kLength, kLength, true},
      // Once the run got further, its range answers' names tell.
      {"another validator, the run got further", further(holding(kHeld, kLength, true)), probe(kLength, true, false),
       Take::kLength, kLength, false},
  };
  for (const Row& row : rows) {
    const TakeAction action = decideAnswer(row.held, row.answer);
    EXPECT_EQ(action.take, row.take) << row.name;
    if (action.take != row.take) continue;
    EXPECT_EQ(action.length, row.length) << row.name;
    EXPECT_EQ(action.compareNext, row.compareNext) << row.name;
  }
}

// Bytes past those the validator file proves are compared before they are
// used: from the length it proves, with the names held, until a probe
// names another validator, which has every byte compared with it.
TEST(TransferRules, BytesPastThoseProvedAreComparedFirst) {
  Found found;
  found.validator = true;
  found.vouched = true;
  found.bytes = 5000;
  found.proved = 1000;
  Opened opened = decideOpened(decideOpen(found), found);
  EXPECT_FALSE(opened.vouched);
  EXPECT_TRUE(opened.proving);
  EXPECT_EQ(opened.proved, 1000);
  EXPECT_TRUE(opened.provedNamed);
  // Nothing proved of them, or a validator file that vouches for none:
  // every byte, from 0, with any answer.
  for (const auto& [vouched, proved] : {std::pair{true, int64_t{0}}, std::pair{false, int64_t{1000}}}) {
    found.vouched = vouched;
    found.proved = proved;
    opened = decideOpened(decideOpen(found), found);
    EXPECT_TRUE(opened.proving);
    EXPECT_EQ(opened.proved, 0);
    EXPECT_FALSE(opened.provedNamed);
  }
  found.vouched = true;
  found.proved = found.bytes;
  opened = decideOpened(decideOpen(found), found);
  EXPECT_TRUE(opened.vouched);
  EXPECT_FALSE(opened.proving);
  found.bytes = 0;
  found.proved = 0;
  EXPECT_TRUE(decideOpened(Open::kMakeNew, found).vouched) << "nothing held";
  // A validator not known met during the compare past the bytes proved:
  // the server's file is another version, compared from byte 0; any other
  // compare under way goes on.
  EXPECT_TRUE(comparesAnew(provedTo(holding(kHeld, kLength, true), 1000)));
  EXPECT_TRUE(comparesAnew(holding(kHeld, kLength, true)));
  EXPECT_FALSE(comparesAnew(proving(holding(kHeld, kLength, true), true, 1000)));
  EXPECT_FALSE(comparesAnew(proving(holding(kHeld, kLength, true), false)));
}

// The file beside is written again as the bytes vouched for grow (every few
// MiB, at most about once a second however fast they come, and at least
// every ten seconds however slowly), and as the run
// stops short of the whole file where it does not prove them all; never for
// bytes that are being compared, nor without a validator.
TEST(TransferRules, TheValidatorFileIsWrittenAgainAsTheBytesGrow) {
  const auto proof = [](int64_t bytes, int64_t proven, bool current = false, bool vouched = true,
                        bool validator = true, int64_t age = kProofEvery) {
    Proof p;
    p.vouched = vouched;
    p.validator = validator;
    p.bytes = bytes;
    p.proven = proven;
    p.current = current;
    p.age = age;
    return p;
  };
  struct Row {
    const char* name;
    ProofAt at;
    Proof proof;
    bool due;
  };
  const Row rows[] = {
      {"grown by less than the step", ProofAt::kWritten, proof(kProofStep - 1, 0), false},
      {"grown by the step", ProofAt::kWritten, proof(kProofStep + 100, 100), true},
      {"grown by the step within a second of the last", ProofAt::kWritten,
       proof(kProofStep, 0, false, true, true, kProofEvery - 1), false},
      {"grown by the most within a second of the last", ProofAt::kWritten,
       proof(kProofMost + 100, 100, false, true, true, 0), true},
      // A slow link: what a kill leaves to fetch again is bounded in time too.
      {"grown by less than the step, the longest since the last", ProofAt::kWritten,
       proof(100, 0, false, true, true, kProofLongest), true},
      {"grown by less than the step, just within the longest", ProofAt::kWritten,
       proof(kProofStep - 1, 0, false, true, true, kProofLongest - 1), false},
      {"grown, bytes being compared", ProofAt::kWritten, proof(kProofStep, 0, false, false), false},
      {"grown, no validator", ProofAt::kWritten, proof(kProofStep, 0, false, true, false), false},
      {"stopped, bytes past those proved", ProofAt::kStopped, proof(100, 50), true},
      {"stopped, the file as proved", ProofAt::kStopped, proof(100, 100, true), false},
      // A copy of its own, of the same length: another file.
      {"stopped, the same length in another file", ProofAt::kStopped, proof(100, 100, false), true},
      {"stopped with nothing held", ProofAt::kStopped, proof(0, 0), false},
      {"stopped, bytes being compared", ProofAt::kStopped, proof(100, 50, false, false), false},
      {"finished: the placed mark goes with it", ProofAt::kFinished, proof(100, 50), false},
      {"the file gone", ProofAt::kRemoved, proof(100, 50), false},
  };
  for (const Row& row : rows) EXPECT_EQ(proofDue(row.at, row.proof), row.due) << row.name;
}

TEST(TransferRules, WhatAComparisonLeavesOfTheValidator) {
  const Answer other = partial(0, 0, 100, true, false);
  const Answer known = partial(0, 0, 100, true, true);
  const Answer none = partial(0, 0, 100, false, false);
  // Same bytes: another node's validator names them too (learned, kept);
  // a known one, or none, leaves the names as they are.
  EXPECT_TRUE(decideCompared(true, holding(50, 100, true), other).alias);
  EXPECT_FALSE(decideCompared(true, holding(50, 100, true), other).takeValidator);
  EXPECT_FALSE(decideCompared(true, holding(50, 100, true), known).alias);
  EXPECT_FALSE(decideCompared(true, holding(50, 100, true), known).takeValidator);
  EXPECT_FALSE(decideCompared(true, holding(50, 100, true), none).alias);
  EXPECT_FALSE(decideCompared(true, holding(50, 100, true), none).takeValidator);
  EXPECT_TRUE(decideCompared(true, holding(50, 100, false), other).takeValidator);
  EXPECT_FALSE(decideCompared(true, holding(50, 100, false), none).takeValidator);
  // A compare made for one node answered by yet another: learned, and the
  // compare goes on for the first (the pool is learned while little is
  // held); answered by the first, it is over.
  Answer due = other;
  due.dueValidator = true;
  EXPECT_TRUE(decideCompared(true, proving(holding(50, 100, true), true), other).compareOn);
  EXPECT_TRUE(decideCompared(true, proving(holding(50, 100, true), true), other).alias);
  EXPECT_FALSE(decideCompared(true, proving(holding(50, 100, true), true), due).compareOn);
  // Bytes not vouched for: the validator they were kept with names them
  // still; another becomes their only one.
  EXPECT_FALSE(decideCompared(true, proving(holding(50, 100, true), false), known).takeValidator);
  EXPECT_TRUE(decideCompared(true, proving(holding(50, 100, true), false), other).takeValidator);
  // A nameless answer of the same bytes: nameless answers name them for the
  // rest of the transfer; bytes of nameless answers shown to be a
  // validator's: it names them, and nameless answers still do.
  EXPECT_TRUE(decideCompared(true, proving(holding(50, 100, true), true), none).nameless);
  EXPECT_FALSE(decideCompared(true, proving(namelessToo(holding(50, 100, true)), true), none).nameless);
  EXPECT_TRUE(decideCompared(true, holding(50, 100, false), other).nameless);
  // No room for another name: the server's validators tell nothing; they
  // are dropped, and the compare is over.
  Held full = proving(holding(50, 100, true), true);
  full.namesFull = true;
  EXPECT_TRUE(decideCompared(true, full, other).dropNames);
  EXPECT_FALSE(decideCompared(true, full, other).alias);
  EXPECT_FALSE(decideCompared(true, full, other).compareOn);
  EXPECT_FALSE(decideCompared(true, full, known).dropNames);
  // Other bytes in an overlap with the end held: nothing before it was
  // compared with that node, so no version is known: the names go. Other
  // bytes in a compare (or a whole answer) from byte 0 or from where one
  // stopped: the file is cut there.
  const Answer overlap = partial(40, 40, 100, true, true);
  EXPECT_TRUE(decideCompared(false, holding(50, 100, true), overlap).unproved);
  EXPECT_FALSE(decideCompared(false, holding(50, 100, true), overlap).takeValidator);
  const Held comparing = proving(holding(50, 100, true, true, false, true), true, 40);
  EXPECT_FALSE(decideCompared(false, comparing, overlap).unproved);
  EXPECT_TRUE(decideCompared(false, comparing, overlap).takeValidator);
  // Other bytes: the file goes on under the new version's validator.
  EXPECT_TRUE(decideCompared(false, holding(50, 100, true), other).takeValidator);
  EXPECT_FALSE(decideCompared(false, holding(50, 100, true), other).alias);
}

TEST(TransferRules, WhatATryThatEndsMeans) {
  struct Row {
    const char* name;
    Ending ending;
    bool furthered;
    bool whole;
    int64_t age;
    RunCount before;
    Next next;
  };
  RunCount fresh;
  RunCount lastTry;
  lastTry.attempt = kAttempts - 1;
  RunCount changed;
  changed.restarts = kMostRestarts;
  RunCount reconnected;
  reconnected.reconnects = kAttempts - 1;
  reconnected.silent = (kAttempts - 1) * kNetworkStallTime;
  const Row rows[] = {
      {"a range in", Ending::kRange, true, false, 0, fresh, Next::kGoOn},
      {"the last range in", Ending::kRange, true, true, 0, fresh, Next::kFinished},
      {"the file changed", Ending::kChanged, false, false, 0, fresh, Next::kGoOn},
      {"the file changed once too often", Ending::kChanged, false, false, 0, changed, Next::kChangedTooOften},
      {"the new version whole in one answer", Ending::kChanged, true, true, 0, fresh, Next::kFinished},
      {"a length that disagreed, once", Ending::kStartedOver, false, false, 0, fresh, Next::kGoOn},
      {"bytes to compare", Ending::kAskAgain, false, false, 0, fresh, Next::kGoOn},
      {"bytes to compare, again", Ending::kAskAgain, false, false, 0, lastTry, Next::kGoOn},
      // A cut or an outage after new bytes goes on at once; without them
      // the run ends, to wait and try again.
      {"cut after new bytes", Ending::kCut, true, false, 0, lastTry, Next::kTryAgainNow},
      {"not reached after new bytes", Ending::kNotReached, true, false, 0, lastTry, Next::kTryAgainNow},
      {"cut without new bytes", Ending::kCut, false, false, 0, fresh, Next::kEndRun},
      {"not reached", Ending::kNotReached, false, false, 0, fresh, Next::kEndRun},
      {"an error status", Ending::kStatus, false, false, 0, fresh, Next::kNextTry},
      {"an error status, the last try", Ending::kStatus, false, false, 0, lastTry, Next::kEndRun},
      {"a range of another range", Ending::kRefused, false, false, 0, fresh, Next::kNextTry},
      {"a range of another range, the last try", Ending::kRefused, false, false, 0, lastTry, Next::kEndRun},
      {"a full disk", Ending::kDisk, false, false, 0, fresh, Next::kNextTry},
      {"a full disk, the last try", Ending::kDisk, false, false, 0, lastTry, Next::kEndRun},
      {"a range without data", Ending::kNoData, false, false, 0, lastTry, Next::kEndRun},
      {"a range without data, a fresh try", Ending::kNoData, false, false, 0, fresh, Next::kNextTry},
      // Bytes held shown the server's by a compare that was cut are
      // progress: on at once from there.
      {"a compare cut after it showed bytes", Ending::kCut, true, false, 0, lastTry, Next::kTryAgainNow},
      {"an answer of a validator to learn", Ending::kCompareFirst, false, false, 0, lastTry, Next::kGoOn},
      // Requests made again after network changes end the run once they
      // had their time together; short of it they go on.
      {"made again after a change", Ending::kReconnect, false, false, kNetworkStallTime, fresh, Next::kGoOn},
      {"made again, the last chance", Ending::kReconnect, false, false, kNetworkStallTime, reconnected,
       Next::kStalledAgain},
      {"made again, short of the time together", Ending::kReconnect, false, false, kNetworkStallTime - 1, reconnected,
       Next::kGoOn},
      {"made again after bytes came", Ending::kReconnect, true, false, kNetworkStallTime, reconnected, Next::kGoOn},
      {"stalled", Ending::kStall, false, false, 0, fresh, Next::kEndRun},
      {"paused or stopped", Ending::kUser, false, false, 0, fresh, Next::kEndRun},
      {"the answers disagree again", Ending::kDisagreed, false, false, 0, fresh, Next::kEndRun},
      {"fetched too often", Ending::kSpent, false, false, 0, fresh, Next::kEndRun},
      {"the file removed", Ending::kRemoved, false, false, 0, fresh, Next::kEndRun},
  };
  for (const Row& row : rows) {
    RunCount count = row.before;
    Ended ended;
    ended.ending = row.ending;
    ended.furthered = row.furthered;
    ended.whole = row.whole;
    ended.requestAge = row.age;
    EXPECT_EQ(decideEnd(ended, count), row.next) << row.name;
  }
}

TEST(TransferRules, WhatARunCounts) {
  RunCount lastTry;
  lastTry.attempt = kAttempts - 1;
  RunCount count = lastTry;
  Ended cut;
  cut.ending = Ending::kCut;
  cut.furthered = true;
  decideEnd(cut, count);
  EXPECT_EQ(count.attempt, 0) << "new bytes count the tries afresh";
  Ended compare;
  compare.ending = Ending::kAskAgain;
  decideEnd(compare, count);
  decideEnd(compare, count);
  Ended learn;
  learn.ending = Ending::kCompareFirst;
  decideEnd(learn, count);
  EXPECT_EQ(count.compares, 2) << "only requests made to compare that show nothing count";
  // One that ended with nothing shown counts whatever answered it (a name
  // that could not be learned); one that showed bytes does not.
  Ended compared;
  compared.compare = true;
  decideEnd(compared, count);
  EXPECT_EQ(count.compares, 3);
  compared.furthered = true;
  EXPECT_EQ(decideEnd(compared, count), Next::kGoOn);
  EXPECT_EQ(count.compares, 0);
  Ended range;
  range.furthered = true;
  decideEnd(range, count);
  EXPECT_EQ(count.compares, 0) << "new bytes count the compares afresh";
}

// A download that gets further between failures (a node that sheds load
// with an error status now and then, a disk or a read that fails once) is
// never ended by its tries: a failed try after bytes came is the first
// again. Only failures with nothing written between them use the tries up.
TEST(TransferRules, ProgressGivesTheTriesBack) {
  for (const Ending ending : {Ending::kStatus, Ending::kRefused, Ending::kDisk, Ending::kFailed, Ending::kNoData}) {
    SCOPED_TRACE(static_cast<int>(ending));
    RunCount count;
    Ended range;
    range.furthered = true;
    Ended failed;
    failed.ending = ending;
    for (int round = 0; round < 3 * kAttempts; ++round) {
      EXPECT_EQ(decideEnd(range, count), Next::kGoOn);
      EXPECT_EQ(decideEnd(failed, count), Next::kNextTry) << round;
      EXPECT_EQ(count.attempt, 1) << "the first failed try again";
    }
    // Bytes shown or written by the failing request itself count too (a
    // compare that got further, then a read of the disk failed).
    Ended furtherThenFailed = failed;
    furtherThenFailed.furthered = true;
    EXPECT_EQ(decideEnd(failed, count), Next::kNextTry);
    EXPECT_EQ(decideEnd(furtherThenFailed, count), Next::kNextTry);
    EXPECT_EQ(count.attempt, 1);
    for (int left = kAttempts - 2; left > 0; --left) EXPECT_EQ(decideEnd(failed, count), Next::kNextTry);
    EXPECT_EQ(decideEnd(failed, count), Next::kEndRun) << "failures with nothing written between them";
  }
  // An answer cut after bytes goes on at once and gives the tries back too.
  RunCount count;
  count.attempt = kAttempts - 1;
  count.furthered = true;
  Ended cut;
  cut.ending = Ending::kCut;
  cut.furthered = true;
  EXPECT_EQ(decideEnd(cut, count), Next::kTryAgainNow);
  Ended status;
  status.ending = Ending::kStatus;
  EXPECT_EQ(decideEnd(status, count), Next::kNextTry);
  EXPECT_EQ(count.attempt, 1) << "nothing came since the cut";
}

// An error status's Retry-After is waited before the next try, within
// reason; nothing else waits.
TEST(TransferRules, ARetryAfterIsWaitedWithinReason) {
  Ended status;
  status.ending = Ending::kStatus;
  status.retryAfter = 5'000'000;
  EXPECT_EQ(retryWait(status, Next::kNextTry), 5'000'000);
  EXPECT_EQ(retryWait(status, Next::kEndRun), 0) << "the run ends: nothing to wait for";
  status.retryAfter = 3600'000'000;
  EXPECT_EQ(retryWait(status, Next::kNextTry), kLongestRetryAfter);
  EXPECT_LT(kLongestRetryAfter, kStallTime) << "a wait never stalls the request after it";
  status.retryAfter = -1;
  EXPECT_EQ(retryWait(status, Next::kNextTry), 0);
  Ended disk;
  disk.ending = Ending::kDisk;
  disk.retryAfter = 5'000'000;
  EXPECT_EQ(retryWait(disk, Next::kNextTry), 0);
}

// Requests made again after network changes that show no byte end the run
// for the network whatever the pace of the changes, once they have had
// kAttempts times kNetworkStallTime together; a flap of quick changes after
// a silence does not, nor do requests with a byte between them.
TEST(TransferRules, RequestsMadeAgainWithoutAByteFailAtAnyPaceOfChanges) {
  struct Row {
    const char* name;
    std::vector<int64_t> ages;  // of the requests made again, in turn
    int endsAfter;              // requests; 0: goes on
  };
  const Row rows[] = {
      {"a change every 20 s", std::vector<int64_t>(8, 20'000'000), 3},
      {"a change every 2 s", std::vector<int64_t>(8, 2'000'000), 5},
      {"a change every 100 ms", std::vector<int64_t>(100, 100'000), 90},
      {"a silence, then a flap of two changes", {4'000'000, 100'000, 100'000}, 0},
  };
  for (const Row& row : rows) {
    RunCount count;
    Ended reconnect;
    reconnect.ending = Ending::kReconnect;
    int ended = 0;
    for (size_t i = 0; i < row.ages.size() && ended == 0; ++i) {
      reconnect.requestAge = row.ages[i];
      const Next next = decideEnd(reconnect, count);
      if (next != Next::kGoOn) {
        EXPECT_EQ(next, Next::kStalledAgain) << row.name;
        ended = static_cast<int>(i) + 1;
      }
    }
    EXPECT_EQ(ended, row.endsAfter) << row.name;
  }
  // A byte between them counts them afresh.
  RunCount count;
  Ended reconnect;
  reconnect.ending = Ending::kReconnect;
  reconnect.requestAge = 2'000'000;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decideEnd(reconnect, count), Next::kGoOn);
  Ended range;
  range.furthered = true;
  decideEnd(range, count);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decideEnd(reconnect, count), Next::kGoOn);
  EXPECT_EQ(decideEnd(reconnect, count), Next::kStalledAgain);
}

TEST(TransferRules, WhatARunThatFailedLeaves) {
  size_t tries = 0;
  // A host not reached: the short waits, pending, its bytes its own, a
  // change starting it at once.
  for (const int64_t wait : kNetworkRetryWaits) {
    const Outcome outcome = decideOutcome(Ending::kNotReached, false, false, false, tries);
    EXPECT_TRUE(outcome.networkFailed);
    EXPECT_TRUE(outcome.pending);
    EXPECT_TRUE(outcome.atChange);
    EXPECT_TRUE(outcome.keepOwn);
    EXPECT_EQ(outcome.wait, wait);
  }
  // Then failed with its cause, tried again when a growing wait ends.
  Outcome outcome = decideOutcome(Ending::kCut, false, false, false, tries);
  EXPECT_TRUE(outcome.networkFailed);
  EXPECT_FALSE(outcome.pending);
  EXPECT_FALSE(outcome.keepOwn);
  EXPECT_FALSE(outcome.atChange) << "an answer cut after a few bytes waits its time";
  EXPECT_EQ(outcome.wait, kNetworkWaitFirst);
  EXPECT_EQ(decideOutcome(Ending::kNotReached, false, false, false, tries).wait, 2 * kNetworkWaitFirst);
  // Real progress counts the waits afresh.
  outcome = decideOutcome(Ending::kCut, true, false, false, tries);
  EXPECT_EQ(outcome.wait, kNetworkRetryWaits[0]);
  EXPECT_TRUE(outcome.pending);
  // A run that got nothing (fetched too often, requests made again after
  // changes without a byte, a stall): failed at once, started again by its
  // growing wait, not by a change.
  for (const Ending ending : {Ending::kSpent, Ending::kNetworkSilent, Ending::kStall}) {
    tries = 0;
    for (const int64_t wait : {kNetworkWaitFirst, 2 * kNetworkWaitFirst, 4 * kNetworkWaitFirst}) {
      outcome = decideOutcome(ending, false, false, ending == Ending::kSpent, tries);
      EXPECT_TRUE(outcome.networkFailed);
      EXPECT_FALSE(outcome.pending);
      EXPECT_FALSE(outcome.atChange);
      EXPECT_FALSE(outcome.keepOwn);
      EXPECT_EQ(outcome.wait, wait);
    }
  }
  EXPECT_FALSE(decideOutcome(Ending::kRange, true, false, false, tries).keepOwn) << "finished, paused or stopped";
  // An error answer: failed, no network wait.
  for (const Ending ending : {Ending::kStatus, Ending::kRefused, Ending::kDisagreed, Ending::kFailed}) {
    tries = 2;
    outcome = decideOutcome(ending, false, false, false, tries);
    EXPECT_FALSE(outcome.networkFailed);
    EXPECT_EQ(outcome.wait, 0);
    EXPECT_EQ(tries, 0u);
  }
}

TEST(TransferRules, TheWaitForTheNetworkGrowsToItsMost) {
  EXPECT_EQ(networkWait(0), kNetworkWaitFirst);
  EXPECT_EQ(networkWait(1), 2 * kNetworkWaitFirst);
  EXPECT_EQ(networkWait(3), 8 * kNetworkWaitFirst);
  EXPECT_EQ(networkWait(4), kNetworkWaitMost);
  EXPECT_EQ(networkWait(1000), kNetworkWaitMost) << "no overflow";
}

// A stall gives the waits back only for progress at the pace it asks: a
// trickle's bytes are real progress for the tries, and the waits after it
// grow all the same; a run that held the pace for a window's bytes is tried
// again after the shortest wait each time.
TEST(TransferRules, AStallGivesTheWaitBackOnlyForProgressAtItsPace) {
  constexpr int64_t kSecond = 1'000'000;
  const int64_t window = kLowestRate * kLowSpeedTime / kSecond;
  struct PaceRow {
    const char* name;
    int64_t bytes;
    int64_t age;
    bool held;
  };
  const PaceRow paces[] = {
      {"300 B/s for 120 s", 300 * 120, 120 * kSecond, false},
      {"the lowest rate for a window", window, kLowSpeedTime, true},
      {"a window's bytes at once", window, kSecond / 10, true},
      {"fast, but fewer than a window's bytes", window - 1, kSecond / 10, false},
      {"a window's bytes, under the rate over the run", window, kLowSpeedTime + kSecond, false},
      {"1 MiB/s for a minute, then silent for two", 60 * 1024 * 1024, 181 * kSecond, true},
  };
  for (const PaceRow& row : paces) EXPECT_EQ(heldPace(row.bytes, row.age), row.held) << row.name;
  struct Row {
    const char* name;
    bool paced;
    std::vector<int64_t> waits;
  };
  const Row rows[] = {
      {"a trickle, furthered each run", false,
       {kNetworkWaitFirst, 2 * kNetworkWaitFirst, 4 * kNetworkWaitFirst, 8 * kNetworkWaitFirst, kNetworkWaitMost,
        kNetworkWaitMost}},
      {"the pace held, then a stall each run", true,
       {kNetworkWaitFirst, kNetworkWaitFirst, kNetworkWaitFirst, kNetworkWaitFirst}},
  };
  for (const Row& row : rows) {
    size_t tries = 0;
    for (const int64_t wait : row.waits) {
      const Outcome outcome = decideOutcome(Ending::kStall, true, row.paced, false, tries);
      EXPECT_TRUE(outcome.networkFailed) << row.name;
      EXPECT_FALSE(outcome.pending) << row.name;
      EXPECT_EQ(outcome.wait, wait) << row.name;
    }
  }
  // Other failures of the network are given the waits back by real
  // progress, as before.
  size_t tries = 3;
  EXPECT_EQ(decideOutcome(Ending::kCut, true, false, false, tries).wait, kNetworkRetryWaits[0]);
}

// Tries are given back by real progress only: a range answered to its end,
// bytes held shown, or kRealProgress bytes since the last failed try; a
// byte cut off is a failed try, so an answer reset after a byte ends in
// the tries.
TEST(TransferRules, OnlyRealProgressGivesTheTriesBack) {
  const auto ending = [](Ending how, int64_t gained) {
    Ended ended;
    ended.ending = how;
    ended.furthered = true;
    ended.gained = gained;
    return ended;
  };
  struct Row {
    const char* name;
    Ended ended;
    int64_t gainedBefore;
    Next next;
  };
  const Row rows[] = {
      {"a byte cut off", ending(Ending::kCut, 1), 0, Next::kEndRun},
      {"a byte cut off, enough before it", ending(Ending::kCut, 1), kRealProgress - 1, Next::kTryAgainNow},
      {"real progress cut off", ending(Ending::kCut, kRealProgress), 0, Next::kTryAgainNow},
      {"bytes held shown", ending(Ending::kCut, 0), 0, Next::kTryAgainNow},
      {"a byte of a range answered to its end", ending(Ending::kRange, 1), 0, Next::kGoOn},
  };
  for (const Row& row : rows) {
    RunCount count;
    count.attempt = kAttempts - 1;
    count.gained = row.gainedBefore;
    EXPECT_EQ(decideEnd(row.ended, count), row.next) << row.name;
  }
  // A byte per answer, each cut: the tries are used up.
  RunCount count;
  EXPECT_EQ(decideEnd(ending(Ending::kCut, 1), count), Next::kNextTry);
  EXPECT_EQ(decideEnd(ending(Ending::kCut, 1), count), Next::kNextTry);
  EXPECT_EQ(decideEnd(ending(Ending::kCut, 1), count), Next::kEndRun);
  // A whole range between error statuses gives them back, whatever its size.
  count = RunCount();
  Ended status;
  status.ending = Ending::kStatus;
  for (int i = 0; i < 2 * kAttempts; ++i) {
    EXPECT_EQ(decideEnd(ending(Ending::kRange, 1), count), Next::kGoOn);
    EXPECT_EQ(decideEnd(status, count), Next::kNextTry) << i;
  }
  // Ranges asked smaller than kRealProgress: their bytes are enough.
  count = RunCount();
  count.realProgress = kRealProgress / 2;
  count.attempt = kAttempts - 1;
  EXPECT_EQ(decideEnd(ending(Ending::kCut, kRealProgress / 2), count), Next::kTryAgainNow);
  // Answers cut after half of it, twice: the second is real progress.
  count = RunCount();
  EXPECT_EQ(decideEnd(ending(Ending::kCut, kRealProgress / 2), count), Next::kNextTry);
  EXPECT_EQ(decideEnd(ending(Ending::kCut, kRealProgress / 2), count), Next::kTryAgainNow);
}

// A request is made again at a change only once it has itself had no byte
// for its time, whatever the run had before it.
TEST(TransferRules, ARequestIsMadeAgainAtAChangeAfterItsOwnSilence) {
  EXPECT_FALSE(madeAgainAtChange(0));
  EXPECT_FALSE(madeAgainAtChange(4'000'000)) << "a first byte after 4 s comes through changes every 2 s";
  EXPECT_FALSE(madeAgainAtChange(kRequestSilence - 1));
  EXPECT_TRUE(madeAgainAtChange(kRequestSilence));
}

// A wait a server asks for counts against a run that gets nowhere: taken
// while the waits stay within the lowest rate's window, or the run keeps
// the lowest rate over its time with them.
TEST(TransferRules, AServersWaitIsTakenWhileTheRunKeepsTheLowestRate) {
  EXPECT_TRUE(waitPays(0, 0, 0, kLongestRetryAfter));
  EXPECT_TRUE(waitPays(kLongestRetryAfter, 10, kLongestRetryAfter, kLowSpeedTime - kLongestRetryAfter))
      << "two hours' minutes: the third try is made";
  EXPECT_FALSE(waitPays(kLowSpeedTime, 10, kLowSpeedTime, kLongestRetryAfter)) << "a byte a minute";
  const int64_t age = 10 * kLowSpeedTime;
  EXPECT_TRUE(waitPays(age, kLowestRate * (age + kLongestRetryAfter) / 1'000'000, age / 2, kLongestRetryAfter));
  EXPECT_FALSE(waitPays(age, kLowestRate * (age + kLongestRetryAfter) / 1'000'000 - 1, age / 2, kLongestRetryAfter));
}

TEST(TransferRules, AStallIsNoByteOrTooFewForTooLong) {
  EXPECT_EQ(decidePace(kStallTime, kLowSpeedTime - 1, 0), Pace::kFine);
  EXPECT_EQ(decidePace(kStallTime + 1, 0, 0), Pace::kNoByte);
  // One byte every two seconds keeps no transfer alive.
  EXPECT_EQ(decidePace(2'000'000, kLowSpeedTime, kLowSpeedTime / 2'000'000), Pace::kTooSlow);
  EXPECT_EQ(decidePace(0, kLowSpeedTime, kLowestRate * (kLowSpeedTime / 1'000'000) - 1), Pace::kTooSlow);
  EXPECT_EQ(decidePace(0, kLowSpeedTime, kLowestRate * (kLowSpeedTime / 1'000'000)), Pace::kNewWindow);
}

TEST(TransferRules, TheBoundOnBytesFetchedAgain) {
  EXPECT_FALSE(overFetched(100, 200, 100));
  EXPECT_TRUE(overFetched(100, 201, 100));
  EXPECT_FALSE(overFetched(1000, 1'000'000, 0)) << "a file of unknown length";
  Fetched fetched;
  EXPECT_TRUE(countWritten(fetched, 0, 100)) << "further";
  EXPECT_FALSE(countWritten(fetched, 50, 50)) << "below the most held";
  EXPECT_EQ(fetched.again, 50);
  EXPECT_TRUE(countWritten(fetched, 80, 40)) << "partly further";
  EXPECT_EQ(fetched.again, 70);
  EXPECT_EQ(fetched.mostHeld, 120);
  // Cut for another version: what follows is new; cut for a length that
  // disagrees: fetched again.
  countCut(fetched, 30, true);
  EXPECT_TRUE(countWritten(fetched, 30, 10));
  countCut(fetched, 0, false);
  EXPECT_FALSE(countWritten(fetched, 0, 40));
  EXPECT_EQ(fetched.again, 110);
}

TEST(TransferRules, WhatEndedARequest) {
  const auto end = [](auto set) {
    RequestEnd facts;
    set(facts);
    return decideEnding(facts);
  };
  EXPECT_EQ(failureOf(CURLE_OK), Failure::kNone);
  EXPECT_EQ(failureOf(CURLE_WRITE_ERROR), Failure::kWrite);
  EXPECT_EQ(failureOf(CURLE_PARTIAL_FILE), Failure::kCut);
  EXPECT_EQ(failureOf(CURLE_RECV_ERROR), Failure::kCut);
  for (const CURLcode code : {CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_CONNECT,
                              CURLE_OPERATION_TIMEDOUT, CURLE_GOT_NOTHING})
    EXPECT_EQ(failureOf(code), Failure::kNotReached) << code;
  EXPECT_EQ(failureOf(CURLE_UNSUPPORTED_PROTOCOL), Failure::kOther);
  // A pause or stop comes before anything else the request met.
  EXPECT_EQ(end([](RequestEnd& e) {
              e.interrupted = true;
              e.spent = e.stalled = true;
              e.failure = Failure::kCut;
            }),
            Ending::kUser);
  EXPECT_EQ(end([](RequestEnd& e) {
              e.spent = true;
              e.disagreed = true;
            }),
            Ending::kSpent);
  EXPECT_EQ(end([](RequestEnd& e) {
              e.changed = true;
              e.failure = Failure::kWrite;
            }),
            Ending::kChanged);
  EXPECT_EQ(end([](RequestEnd& e) {
              e.compareFirst = true;
              e.failure = Failure::kWrite;
            }),
            Ending::kCompareFirst)
      << "a request ended on purpose";
  EXPECT_EQ(end([](RequestEnd& e) {
              e.wrongRange = true;
              e.status = 206;
            }),
            Ending::kRefused);
  // A cut after some of the body is a cut; before it, the host was not kept.
  EXPECT_EQ(end([](RequestEnd& e) {
              e.failure = Failure::kCut;
              e.bodyCame = true;
            }),
            Ending::kCut);
  EXPECT_EQ(end([](RequestEnd& e) { e.failure = Failure::kCut; }), Ending::kNotReached);
  EXPECT_EQ(end([](RequestEnd& e) { e.failure = Failure::kWrite; }), Ending::kDisk);
  EXPECT_EQ(end([](RequestEnd& e) { e.status = 206; }), Ending::kRange);
  EXPECT_EQ(end([](RequestEnd& e) {
              e.status = 200;
              e.cutInRequest = true;
            }),
            Ending::kChanged);
  EXPECT_EQ(end([](RequestEnd& e) { e.status = 416; }), Ending::kStatus);
  EXPECT_EQ(end([](RequestEnd& e) { e.status = 404; }), Ending::kStatus);
  EXPECT_EQ(end([](RequestEnd& e) {
              e.status = 200;
              e.selectFailed = true;
            }),
            Ending::kFailed);
}

TEST(TransferRules, WhatAMoveStops) {
  Place running;
  running.running = true;
  Place pending;
  pending.pending = true;
  Place pausing = running;
  pausing.pausing = true;
  Place waiting = pending;
  waiting.waitsToTry = true;
  Place ending = pending;
  ending.threadEnding = true;
  Place unreachable = pending;
  unreachable.reachable = false;
  EXPECT_TRUE(mayRun(running));
  EXPECT_TRUE(mayRun(pending));
  for (const Place& place : {pausing, waiting, ending, unreachable}) EXPECT_FALSE(mayRun(place));
  // Three may run: the fourth that may run and runs is stopped; one that
  // may not run (pausing, waiting for its host) keeps no place and is not
  // stopped by the move.
  const std::vector<Place> places = {running, pending, pausing, running, running, pending};
  EXPECT_EQ(outrun(places, 3), (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(outrun(places, 0), (std::vector<bool>{true, false, false, true, true, false}));
  // One told to stop keeps no place; one coming back from a failure has
  // its place after those that have not had their turn, wherever it is.
  Place stopping = running;
  stopping.stopping = true;
  EXPECT_FALSE(mayRun(stopping));
  Place back = running;
  back.back = true;
  EXPECT_EQ(outrun({back, stopping, pending, running, running}, 3),
            (std::vector<bool>{true, false, false, false, false}));
  EXPECT_TRUE(wholeAsWritten(100, 100, 100));
  EXPECT_FALSE(wholeAsWritten(150, 100, 150)) << "longer on the disk than the file";
  EXPECT_FALSE(wholeAsWritten(100, 100, 90));
}

// Places go first to the records that have not had their turn, then to
// those coming back from a failure, front first within each; a running one
// coming back gives its place up to one not yet started, and no other.
TEST(TransferRules, TheOrderInWhichPlacesAreGiven) {
  Place fresh;
  fresh.pending = true;
  Place back = fresh;
  back.back = true;
  Place runs;
  runs.running = true;
  Place backRuns = runs;
  backRuns.back = true;
  Place leaving = backRuns;
  leaving.stopping = true;
  Place pausing = runs;
  pausing.pausing = true;
  Place waits = back;
  waits.waitsToTry = true;
  struct Row {
    const char* name;
    std::vector<Place> places;
    std::vector<bool> start;
    std::vector<bool> giveWay;
  };
  const std::vector<bool> none(5, false);
  const Row rows[] = {
      {"free places: those not started first, front first", {back, fresh, back, fresh, fresh},
       {false, true, false, true, true}, none},
      {"then those coming back, front first", {back, fresh, back, back, runs}, {true, true, false, false, false},
       none},
      {"one place freed: one not started, behind one coming back", {back, backRuns, back, fresh, runs},
       {false, false, false, true, false}, none},
      {"none free: the one coming back furthest back gives way", {backRuns, back, backRuns, fresh, runs}, none,
       {false, false, true, false, false}},
      {"two not started: two give way", {backRuns, fresh, backRuns, fresh, backRuns}, none,
       {false, false, true, false, true}},
      {"while it ends, no other gives way and none starts", {backRuns, back, leaving, fresh, runs}, none, none},
      {"never for another coming back", {back, back, backRuns, backRuns, backRuns}, none, none},
      {"never one that has had its turn", {fresh, runs, runs, fresh, runs}, none, none},
      {"a pause holds its place until it ends", {pausing, fresh, runs, backRuns, fresh}, none,
       {false, false, false, true, false}},
      {"one waiting its time is given none", {waits, waits, back, runs, backRuns}, {false, false, true, false, false},
       none},
  };
  for (const Row& row : rows) {
    const Turns turns = decideTurns(row.places, 3);
    EXPECT_EQ(turns.start, row.start) << row.name;
    EXPECT_EQ(turns.giveWay, row.giveWay) << row.name;
  }
}

}  // namespace
}  // namespace logic::download::rules
