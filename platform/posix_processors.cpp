#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/processors.h"

namespace isp {
namespace {

struct Start {
  const std::function<void(unsigned)>* work;
  unsigned index;
  cpu_set_t wide; // the process's own processors, taken back once running
  bool widen;
};

void* runStart(void* arg) {
  auto& start = *static_cast<Start*>(arg);
  if (start.widen) pthread_setaffinity_np(pthread_self(), sizeof start.wide, &start.wide);
  (*start.work)(start.index);
  return nullptr;
}

} // namespace

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void RunSideBySide(unsigned count, const std::function<void(unsigned)>& work) {
  if (count == 0) return;
  cpu_set_t wide;
  CPU_ZERO(&wide);
  std::vector<std::size_t> others; // the processors we may use, but the one we are on
  if (sched_getaffinity(0, sizeof wide, &wide) == 0) {
    const int here = sched_getcpu();
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &wide) && static_cast<int>(cpu) != here) others.push_back(cpu);
  }
  std::vector<Start> starts(count);
  std::vector<pthread_t> threads;
  threads.reserve(count);
  for (unsigned t = 1; t < count; ++t) {
    Start& start = starts[t];
    start = {&work, t, wide, !others.empty()};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (start.widen) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(others[(t - 1) % others.size()], &one);
      pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, runStart, &start);
    pthread_attr_destroy(&attr);
    if (started != 0) break;
    threads.push_back(thread);
  }
  // Whatever did not get a thread of its own runs here, so nothing is left undone.
  for (unsigned t = static_cast<unsigned>(threads.size()) + 1; t < count; ++t)
    work(t);
  work(0);
  for (const pthread_t thread : threads)
    pthread_join(thread, nullptr);
}

} // namespace isp
