#include "app/views/vx_collection_cell_status.h"

#include "app/data/focus_item.h"
#include "app/data/match.h"
#include "app/data/menu_item.h"

VXCollectionCellFlagModel::VXCollectionCellFlagModel() : data_(std::make_shared<VXSectionDictionary>()) {}

void VXCollectionCellFlagModel::setData(std::shared_ptr<VXSectionDictionary> data) {
  data_ = data ? std::move(data) : std::make_shared<VXSectionDictionary>();
}

VXCollectionCellStatus::VXCollectionCellStatus()
    : leftFlag_(std::make_shared<VXCollectionCellFlagModel>()),
      rightFlag_(std::make_shared<VXCollectionCellFlagModel>()) {
  flag_ = rightFlag_;
}

void VXCollectionCellStatus::setChooseHasEndedMatch(bool ended) {
  chooseHasEndedMatch_ = ended;
  flag_ = ended ? leftFlag_ : rightFlag_;
}
