#pragma once
// The feedback page: two paragraphs that invite users to the feedback QQ
// group, the group's number (AboutPagesSettings) and a thin line under them.
// Main thread only.
#include <memory>

#include "app/views/vx_view_controller.h"
#include "platform/ui/label.h"

class VXAppFeedbackViewController : public VXViewController {
 public:
  static inline const char* const kTitle = "反馈";
  static inline const char* const kFirstParagraph =
      "       各位亲，快来成为ArenixAPP粉丝，加入“Arenix用户反馈QQ群”吧！";
  static inline const char* const kSecondParagraph =
      "       群内有工作人员解答任何产品使用问题，还有不定期有奖活动和线下聚会，粉丝们还可以进行新版本优先体验，"
      "更有机会勾搭萌萌哒工作人员，成为研发团队的铁杆儿小伙伴！";
  static inline const char* const kGroupNumberPrefix = "用户反馈QQ群号码：";

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  const std::shared_ptr<platform::Label>& firstLabel() const { return firstLabel_; }
  const std::shared_ptr<platform::Label>& secondLabel() const { return secondLabel_; }
  const std::shared_ptr<platform::Label>& qqLabel() const { return qqLabel_; }
  const std::shared_ptr<platform::View>& bottomView() const { return bottomView_; }

 private:
  std::shared_ptr<platform::Label> firstLabel_;
  std::shared_ptr<platform::Label> secondLabel_;
  std::shared_ptr<platform::Label> qqLabel_;
  std::shared_ptr<platform::View> bottomView_;
};
