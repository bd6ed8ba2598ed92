#include "package/opened_packages.h"

#include <algorithm>
#include <numeric>

#include "package/formats.h"
#include "platform/processors.h"

namespace isp {

OpenedPackages::OpenedPackages(const ExecutableBytes& executable, unsigned threads) {
  const auto file = executable.bytes();
  const auto& where = executable.packages();
  LayoutVerdict layout = JudgeLayout(file, where);
  unseen_ = std::move(layout.unseen);
  opened_.resize(where.size());
  std::vector<SealedPackageJob> jobs;
  std::vector<std::size_t> jobPackage;
  std::size_t total = 0;
  for (std::size_t i = 0; i < where.size(); ++i) {
    const std::uint64_t length = where[i].packageLength;
    const std::uint64_t end = where[i].dataOffset + length;
    if (FormatByPackageLength(where[i].packageLength) == nullptr || end > file.size()) continue;
    Opened& o = opened_[i].emplace();
    o.size = length - 4;
    o.record = layout.packages[i].record;
    o.integrity = IntegrityOf(o.record.form);
    o.fault = std::move(layout.packages[i].fault);
    total += o.size;
    jobs.push_back(SealedPackageJob{
        file.subspan(where[i].dataOffset, length),
        file.subspan(end, std::min<std::uint64_t>(kFollowingBytes, file.size() - end))});
    jobPackage.push_back(i);
  }
  plain_ = AllocateLargeBuffer(total); // no zeroing: every byte is unscrambled into
  std::uint8_t* at = plain_.get();
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    Opened& o = *opened_[jobPackage[j]];
    o.bytes = at;
    jobs[j].out = at;
    at += o.size;
  }
  if (threads == 0) threads = UsableProcessors();
  // No more threads than packages. Where there are as many processors as packages, each takes
  // one alone in the plain steps (a lone chain's fastest); with fewer, each thread keeps
  // several going at once. The bytes, not the packages, are shared out evenly: longest first,
  // each to the thread with the fewest so far, so no thread is left with two long ones while
  // another idles.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return jobs[a].sealed.size() > jobs[b].sealed.size();
  });
  std::vector<std::vector<SealedPackageJob*>> shares(threads);
  std::vector<std::size_t> load(threads, 0);
  for (const std::size_t j : order) {
    const auto least =
        static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    shares[least].push_back(&jobs[j]);
    load[least] += jobs[j].sealed.size();
  }
  auto work = [&shares](unsigned t) {
    std::size_t next = 0;
    const auto& mine = shares[t];
    OpenSealedPackages(
        [&]() -> SealedPackageJob* { return next < mine.size() ? mine[next++] : nullptr; });
  };
  RunSideBySide(threads, work);
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    Opened& o = *opened_[jobPackage[j]];
    o.checkValueHolds = jobs[j].checkValueHolds;
    o.recordHolds = jobs[j].recordHolds;
    o.ok = jobs[j].ok && o.fault.empty();
  }
}

void OpenedPackages::releaseImages() {
  for (auto& o : opened_)
    if (o) o->bytes = nullptr;
  plain_.reset();
}

const OpenedPackages::Opened* OpenedPackages::package(unsigned n) const {
  if (n == 0 || n > opened_.size() || !opened_[n - 1]) return nullptr;
  return &*opened_[n - 1];
}

} // namespace isp
