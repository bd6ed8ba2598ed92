#include "package/listing.h"

#include <ostream>

#include "package/image.h"

namespace isp {
namespace {

// Answers nothing: a listing must never wait for a person.
class UnattendedUi final : public UserInterface {
public:
  explicit UnattendedUi(std::ostream& err) : err_(err) {}
  Answer messageBox(const std::string& text, BoxKind, unsigned) override {
    err_ << text << '\n';
    return Answer::Closed;
  }
  std::optional<int> chooseOne(const std::string&, const std::string&,
                               const std::vector<ChoiceItem>&, bool, int) override {
    return std::nullopt;
  }
  std::optional<std::vector<int>> chooseMany(const std::string&,
                                             const std::vector<ChoiceItem>&) override {
    return std::nullopt;
  }
  void showText(const std::string&, const std::string&) override {}
  std::optional<std::string> inputBox(const std::string&, const std::string&,
                                      const std::string&) override {
    return std::nullopt;
  }
  bool showPortDialog(PortDialog&) override { return false; }
  void setTitle(const std::string&) override {}
  void terminate() override {}

private:
  std::ostream& err_;
};

} // namespace

int ListPrograms(const std::string& executablePath, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err) {
  UnattendedUi ui(err);
  LoadEnvironment env{ui, executablePath, args};
  ImageStore store;
  ReadFiles(store, env);
  store.packageNumber = 1;
  OpenFile(store, env, "", 0, 0);
  out << "Programs:\n";
  for (const auto& p : store.programChoiceList) {
    // An image that names no device gets its device only from a person; say so.
    out << p << (p.size() <= 4 ? "(no device chosen)" : "") << '\n';
  }
  out << "Packages:\n";
  for (const auto& p : store.packageList)
    out << "  " << p << '\n';
  if (store.loadedFileName.empty()) {
    err << "No firmware image could be loaded.\n";
    return 1;
  }
  return 0;
}

} // namespace isp
