#pragma once
// The user interface as the run sees it in the automatic modes: nobody is at the station, so
// every question takes the answer that ends the attempt (No, Cancel, Abort, OK) at once,
// input boxes are cancelled and texts are not shown. Full-auto mode takes a choice's
// preselected entry too (the card address, say); plain automatic mode still shows the choice
// of one entry. The choice of several (the expanders) takes its ticked entries in both.
// Outside the automatic modes every call goes to the front end's interface unchanged.
#include <functional>
#include <string>

#include "devices/run_state.h"
#include "platform/ui.h"

namespace isp {

class AutomaticAnswers final : public UserInterface {
public:
  AutomaticAnswers(UserInterface& inner, const RunState& state) : inner_(inner), state_(state) {}

  // Told each question answered here and its answer, for the front end's log.
  void setNotice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }
  // Told each retry of the run, in every mode.
  void setRetryNotice(std::function<void(const RetryNotice&)> retry) { retry_ = std::move(retry); }

  Answer messageBox(const std::string& text, BoxKind kind, unsigned buttons) override;
  std::optional<int> chooseOne(const std::string& caption, const std::string& info,
                               const std::vector<ChoiceItem>& items, bool sorted,
                               int preselect) override;
  std::optional<std::vector<int>> chooseMany(const std::string& caption,
                                             const std::vector<ChoiceItem>& items) override;
  void showText(const std::string& caption, const std::string& text) override;
  std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& preset) override;
  bool showPortDialog(PortDialog& dialog) override;
  void setTitle(const std::string& title) override { inner_.setTitle(title); }
  void terminate() override { inner_.terminate(); }
  void retrying(const RetryNotice& n) override {
    if (retry_) retry_(n);
    inner_.retrying(n);
  }
  // Told what the bus search found, and whether the choice is answered here (nobody sees it).
  void setExpanderNotice(std::function<void(const std::vector<ExpanderListing>&, bool)> found) {
    found_ = std::move(found);
  }
  void expandersFound(const std::vector<ExpanderListing>& list) override {
    if (found_) found_(list, unattended());
    inner_.expandersFound(list);
  }
  bool canAsk() const override { return !unattended() && inner_.canAsk(); }

private:
  bool unattended() const { return state_.automaticMode; }
  void notice(const std::string& what, const std::string& answer);

  UserInterface& inner_;
  const RunState& state_;
  std::function<void(const std::string&)> notice_;
  std::function<void(const RetryNotice&)> retry_;
  std::function<void(const std::vector<ExpanderListing>&, bool)> found_;
};

} // namespace isp
