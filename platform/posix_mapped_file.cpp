#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/mapped_file.h"

namespace isp {
namespace {

// A mapped file that shrinks under us raises SIGBUS on the pages past its new end. The handler
// puts zero pages over the rest of that mapping and lets the read go on; every check over the
// bytes then fails, as it would for a damaged file. Mappings are few (the executable), so a
// fixed table that the handler can read without locks holds them.
struct Guarded {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
std::array<Guarded, 8> gGuarded;
struct sigaction gPrevious;
std::once_flag gInstalled;
std::uintptr_t gPageSize = 4096; // set before the handler goes in

void chainPrevious(int sig, siginfo_t* info, void* context) {
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(sig, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN &&
             gPrevious.sa_handler != nullptr) {
    gPrevious.sa_handler(sig);
  } else {
    // Ours to die of: the default action, raised again once this handler returns.
    signal(sig, SIG_DFL);
  }
}

void onBusError(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t page = gPageSize;
  for (Guarded& g : gGuarded) {
    const std::uintptr_t begin = g.begin.load(), end = g.end.load();
    if (begin == 0 || at < begin || at >= end) continue;
    const std::uintptr_t from = at / page * page;
    // mmap is a plain system call here, safe in a handler on this system.
    if (mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;
    g.cut.store(true);
    return;
  }
  chainPrevious(sig, info, context);
}

void installHandler() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) gPageSize = static_cast<std::uintptr_t>(page);
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &gPrevious);
}

class Mapped final : public FileBytes {
public:
  Mapped(void* at, std::size_t size, Guarded* guard) : at_(at), size_(size), guard_(guard) {}
  ~Mapped() override {
    if (guard_ != nullptr) {
      guard_->end.store(0);
      guard_->begin.store(0);
    }
    munmap(at_, size_);
  }
  std::span<const std::uint8_t> bytes() const override {
    return {static_cast<const std::uint8_t*>(at_), size_};
  }
  bool cutShort() const override { return guard_ != nullptr && guard_->cut.load(); }

private:
  void* at_;
  std::size_t size_;
  Guarded* guard_;
};

class Empty final : public FileBytes {
public:
  std::span<const std::uint8_t> bytes() const override { return {}; }
};

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Read into memory of our own, for files that do not map or when no guard is free.
std::unique_ptr<FileBytes> copy(int fd, std::size_t size) {
  LargeBuffer bytes = AllocateLargeBuffer(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, bytes.get() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    done += static_cast<std::size_t>(got);
  }
  return HeldFileBytes(std::move(bytes), size);
}

} // namespace

std::unique_ptr<FileBytes> MapWholeFile(const std::string& path) {
  Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return nullptr;
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return std::make_unique<Empty>();
  Guarded* guard = nullptr;
  for (Guarded& g : gGuarded) {
    std::uintptr_t free = 0;
    if (g.begin.compare_exchange_strong(free, 1)) { // taken, not yet live
      guard = &g;
      break;
    }
  }
  if (guard == nullptr) return copy(file.fd, size);
  std::call_once(gInstalled, installHandler);
  // Populated at once: one call fills the page tables instead of a fault every few pages.
  void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
  if (at == MAP_FAILED) {
    guard->begin.store(0);
    return copy(file.fd, size);
  }
  guard->cut.store(false);
  guard->end.store(reinterpret_cast<std::uintptr_t>(at) + size);
  guard->begin.store(reinterpret_cast<std::uintptr_t>(at));
  return std::make_unique<Mapped>(at, size, guard);
}

} // namespace isp
