#pragma once
// What a save of the changes alone must know of the download list's order
// since the last save took it (decision 355): the records that took a new
// place (Item::moved), the task ids that left, and how the priorities were
// numbered. An add gives every record its place as its priority, numbered
// once before the priorities are next read (Manager::renumber); a line of
// the journal says so ("renumbered"), unless a record moved or left between
// that numbering and the save: then the priorities are of places a line
// cannot name, and the list is written whole. Every change of these marks
// goes through this class (decision 363).
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/logic/download/item.h"

namespace logic::download {

class OrderMarks {
 public:
  // A record went first: every place becomes its priority when next read.
  void added(Item& item) {
    item.moved = true;
    numberDue_ = true;
    movedSinceNumbered_ = true;
  }
  // A record took a new place (moved, listed again).
  void moved(Item& item) {
    item.moved = true;
    movedSinceNumbered_ = true;
  }
  // A record left the list.
  void left(const Item& item) {
    deleted_.push_back(item.id);
    movedSinceNumbered_ = true;
  }
  // Whether the places are to be numbered before they are next read.
  bool numberDue() const { return numberDue_; }
  // The places were numbered, now.
  void numbered() {
    numberDue_ = false;
    numberedSinceSave_ = true;
    movedSinceNumbered_ = false;
  }
  // Whether a save of the changes alone can say the priorities: not when
  // they were numbered by places that changed since, before this save.
  bool lineCanSay() const { return !numberedSinceSave_ || numberDue_ || !movedSinceNumbered_; }

  // A save takes the whole list (every record's place): whether it numbers
  // the places as it takes them (an add came since they were numbered).
  bool takenWhole(const std::list<std::shared_ptr<Item>>& items) {
    for (const std::shared_ptr<Item>& item : items) item->moved = false;
    deleted_.clear();
    numberedSinceSave_ = false;
    return std::exchange(numberDue_, false);
  }
  // What a save of the changes alone takes: whether it numbers the places
  // as it walks them, whether its line says every priority is its place,
  // and the task ids that left. Each record it walks is taken (taken).
  struct Line {
    bool numbering = false;
    bool renumbered = false;
    std::vector<std::string> deleted;
  };
  Line takenByLine() {
    Line line{numberDue_, numberDue_ || numberedSinceSave_, std::move(deleted_)};
    deleted_.clear();
    if (numberDue_) movedSinceNumbered_ = false;
    numberDue_ = false;
    numberedSinceSave_ = false;
    return line;
  }
  static void taken(Item& item) { item.moved = false; }

 private:
  // An add came since the places were numbered; they were numbered since
  // the last save took the list; a record took a new place or left since
  // they were; the task ids that left since the last save.
  bool numberDue_ = false;
  bool numberedSinceSave_ = false;
  bool movedSinceNumbered_ = false;
  std::vector<std::string> deleted_;
};

}  // namespace logic::download
