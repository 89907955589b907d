#pragma once
// The record beside a store file that is kept aside for damage
// ("<store>-kept-aside"): why, where the damaged file goes with its
// companions, where the fresh store is made before it takes the store's
// place, and how far that went. The keep-aside
// (PersistentStoreCoordinator::replaceDamagedStore) writes it whole before
// the fresh store is begun and again once that store is whole on the disk,
// before anything of the damaged store moves; a start that finds a step
// under way finishes it before the store is opened (the fresh store put in
// place, or, when it is not known whole, the damaged store at its path
// again, to be kept aside once more). The application keeps the record
// until the subscriptions' other record (the reminders) followed the fresh
// store, and reads its words from it.
// Decisions 225, 250 and 306.
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

struct KeptAsideRecord {
  std::string cause;   // why the store is kept aside
  std::string keptAs;  // where the damaged file goes, or went, with its companions
  std::string fresh;   // where the fresh store is made, before it takes the store's place
  bool whole = false;  // the fresh store holds every row carried, on the disk
  size_t rows = 0;     // the rows it holds then, every entity's
  // The rows carried that the request asked for (the subscribed matches);
  // nothing when not known (a record of an older version, or one that
  // cannot be read).
  std::optional<size_t> carried;
  size_t unread = 0;  // stretches of rows of the damaged file that could not be read

  // A step of the keep-aside waits for a start to finish it: the fresh
  // store is not at the store's path yet.
  bool underWay() const { return !fresh.empty(); }

  std::string text() const;
  // What text says; a text of an older version (the cause alone) is a
  // record with nothing under way.
  static KeptAsideRecord fromText(const std::string& text);
};

// Where the record of the store at path is.
std::string keptAsideRecordPath(const std::string& store);

}  // namespace platform
