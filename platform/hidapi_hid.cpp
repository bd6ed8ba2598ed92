#include "platform/hidapi_hid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace isp {

ReportLayout ParseReportDescriptor(std::span<const std::uint8_t> d) {
  struct Globals {
    std::uint32_t size = 0, count = 0, id = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  std::map<std::uint32_t, std::uint64_t> bits; // output bits per report ID
  ReportLayout layout;
  for (std::size_t i = 0; i < d.size();) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) { // a long item: its data size follows
      if (i + 1 >= d.size()) break;
      i += 3u + d[i + 1];
      continue;
    }
    const std::size_t n = (prefix & 3u) == 3u ? 4u : (prefix & 3u);
    if (i + 1 + n > d.size()) break;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k)
      v |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const unsigned type = (prefix >> 2) & 3u, tag = prefix >> 4;
    if (type == 1) { // global
      if (tag == 7) g.size = v;
      if (tag == 8) {
        g.id = v & 0xFFu;
        layout.numbered = true;
      }
      if (tag == 9) g.count = v;
      if (tag == 10 && stack.size() < 16) stack.push_back(g);
      if (tag == 11 && !stack.empty()) {
        g = stack.back();
        stack.pop_back();
      }
    } else if (type == 0 && tag == 9) { // main: Output
      bits[g.id] += static_cast<std::uint64_t>(g.size) * g.count;
    }
    i += 1 + n;
  }
  for (const auto& [id, b] : bits) {
    const std::uint64_t bytes = (b + 7) / 8;
    // Unnumbered reports are written with a leading 0 all the same.
    if (bytes != 0 && bytes < 0x10000)
      layout.output[static_cast<std::uint8_t>(layout.numbered ? id : 0)] =
          static_cast<std::size_t>(bytes) + 1;
  }
  return layout;
}

class HidapiSystem::Device final : public HidDevice {
public:
  Device(HidapiSystem& sys, HidDeviceInfo info, void* handle, std::optional<ReportLayout> layout)
      : sys_(sys), systemAlive_(sys.alive_), close_(sys.calls_.close), info_(std::move(info)),
        handle_(handle), layout_(std::move(layout)) {}
  ~Device() override {
    *alive_ = false;
    if (handle_ != nullptr) close_(handle_);
    if (!*systemAlive_) return; // closed after its system: nothing left to tell
    sys_.devices_.erase(this);
    if (sys_.devices_.empty() && sys_.readTimer_ != 0) {
      sys_.events_.removeTimer(sys_.readTimer_);
      sys_.readTimer_ = 0;
    }
  }
  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength(std::uint8_t id) const override {
    if (!layout_) return kDefaultReportLength;
    const auto it = layout_->output.find(id);
    return it == layout_->output.end() ? 0 : it->second;
  }
  bool numberedReports() const override { return !layout_ || layout_->numbered; }
  bool writeReport(const std::vector<std::uint8_t>& report) override {
    if (handle_ == nullptr || report.empty()) {
      errorCode_ = ENODEV;
      return false;
    }
    errno = 0;
    const int n = sys_.calls_.write(handle_, report.data(), report.size());
    errorCode_ = n == static_cast<int>(report.size()) ? 0 : errno != 0 ? errno : EIO;
    if (n < 0) lost();
    return errorCode_ == 0;
  }
  std::string writeErrorText() const override { return std::strerror(errorCode_); }
  int writeErrorCode() const override { return errorCode_; }
  bool gone() const override { return handle_ == nullptr; }
  void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) override {
    handler_ = std::move(h);
  }
  // Every waiting report to the handler; a device that has gone reads nothing more.
  void readAll() {
    const std::shared_ptr<bool> alive = alive_; // a handler may close this device
    std::array<std::uint8_t, 1024> buf{};
    for (int reports = 0; handle_ != nullptr && reports < 64; ++reports) {
      const int n = sys_.calls_.read(handle_, buf.data(), buf.size());
      if (n < 0) lost();
      if (n <= 0) return;
      if (handler_) handler_(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
      if (!*alive) return;
    }
  }

private:
  // A read or write that fails on a device that is there no more.
  void lost() {
    if (handle_ == nullptr) return;
    close_(handle_);
    handle_ = nullptr;
    if (*systemAlive_) sys_.deviceGone(info_.path);
  }
  HidapiSystem& sys_;
  std::shared_ptr<bool> systemAlive_;
  std::function<void(void*)> close_;
  HidDeviceInfo info_;
  void* handle_;
  std::optional<ReportLayout> layout_;
  std::function<void(const std::vector<std::uint8_t>&)> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int errorCode_ = 0;
};

HidapiSystem::HidapiSystem(EventLoop& events, HidApiCalls calls)
    : events_(events), calls_(std::move(calls)) {}

HidapiSystem::~HidapiSystem() {
  *alive_ = false;
  if (readTimer_ != 0) events_.removeTimer(readTimer_);
  if (lookTimer_ != 0) events_.removeTimer(lookTimer_);
  if (watching_ && calls_.unwatch) calls_.unwatch();
}

std::vector<HidDeviceInfo> HidapiSystem::enumerate() {
  std::vector<HidDeviceInfo> once;
  std::set<std::string> paths;
  for (auto& i : calls_.enumerate())
    if (paths.insert(i.path).second) once.push_back(std::move(i));
  return once;
}

std::unique_ptr<HidDevice> HidapiSystem::open(const HidDeviceInfo& info) {
  openFailure_ = {};
  HidOpenFailure why;
  void* h = calls_.open(info.path, why);
  if (h == nullptr) {
    if (why.error == HidOpenError::None) why.error = HidOpenError::Other;
    why.path = info.path;
    openFailure_ = why;
    return nullptr;
  }
  auto layout = calls_.reportLayout ? calls_.reportLayout(info.path) : std::nullopt;
  auto d = std::make_unique<Device>(*this, info, h, std::move(layout));
  devices_.insert(d.get());
  if (readTimer_ == 0) readTimer_ = events_.addTimer(kReadEveryMs, [this] { readAll(); });
  return d;
}

void HidapiSystem::setChangeHandler(std::function<void(const HidChange&)> h) {
  change_ = std::move(h);
  if (change_ && lookTimer_ == 0) {
    watching_ = calls_.watch && calls_.watch();
    seen_.clear();
    if (!watching_)
      for (const auto& i : calls_.enumerate())
        seen_.insert(i.path);
    lookTimer_ = events_.addTimer(watching_ ? kWatchEveryMs : kLookEveryMs, [this] {
      if (watching_)
        takeChanges();
      else
        look();
    });
  } else if (!change_ && lookTimer_ != 0) {
    events_.removeTimer(lookTimer_);
    lookTimer_ = 0;
    if (watching_ && calls_.unwatch) calls_.unwatch();
    watching_ = false;
    pending_.clear();
    toldGone_.clear();
  }
}

void HidapiSystem::readAll() {
  const std::shared_ptr<bool> alive = alive_;
  // A handler may close its device (a Stop); walk a copy.
  for (Device* d : std::vector<Device*>(devices_.begin(), devices_.end()))
    if (devices_.count(d) != 0) d->readAll();
  if (*alive) tellPending();
}

void HidapiSystem::deviceGone(const std::string& path) {
  if (!change_ || !toldGone_.insert(path).second) return;
  pending_.push_back({HidChange::Kind::Left, path});
}

void HidapiSystem::tell(const HidChange& c) {
  if (c.kind == HidChange::Kind::Left && toldGone_.erase(c.path) != 0) return; // told already
  if (c.kind == HidChange::Kind::Arrived) toldGone_.erase(c.path);
  if (c.kind == HidChange::Kind::Left) seen_.erase(c.path);
  if (change_) change_(c);
}

void HidapiSystem::tellPending() {
  const std::shared_ptr<bool> alive = alive_; // a handler may end this system
  while (!pending_.empty() && *alive) {
    const HidChange c = pending_.front();
    pending_.pop_front();
    if (change_) change_(c);
  }
}

void HidapiSystem::takeChanges() {
  const std::shared_ptr<bool> alive = alive_;
  tellPending();
  if (!*alive || !calls_.changes) return;
  for (const HidChange& c : calls_.changes()) {
    tell(c);
    if (!*alive) return;
  }
}

void HidapiSystem::look() {
  const std::shared_ptr<bool> alive = alive_;
  tellPending();
  if (!*alive) return;
  std::set<std::string> now;
  for (const auto& i : calls_.enumerate())
    now.insert(i.path);
  std::vector<HidChange> changes;
  for (const auto& p : seen_)
    if (now.count(p) == 0) changes.push_back({HidChange::Kind::Left, p});
  for (const auto& p : now)
    if (seen_.count(p) == 0) changes.push_back({HidChange::Kind::Arrived, p});
  seen_ = std::move(now);
  for (const HidChange& c : changes) {
    tell(c);
    if (!*alive) return;
  }
}

} // namespace isp
