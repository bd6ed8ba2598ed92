#include "cli/pumped_input.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <istream>
#include <string>
#include <thread>

#include "platform/system.h"

namespace isp::cli {
namespace {

TEST(PumpedInput, TimersRunWhileALineIsAwaited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SystemClock clock;
  SystemEventLoop events(clock);
  int ticks = 0;
  events.addTimer(20, [&] { ++ticks; });
  PumpedInput buf(fds[0], events);
  std::istream in(&buf);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::write(fds[1], "yes\nno\n", 7), 7);
    ::close(fds[1]);
  });
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  writer.join();
  EXPECT_EQ(line, "yes");
  EXPECT_GE(ticks, 2); // the keep-alive timer of a real run would have fired meanwhile
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "no");
  EXPECT_FALSE(std::getline(in, line)); // end of the input
  ::close(fds[0]);
}

TEST(PumpedInput, GivingUpEndsTheInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SystemClock clock;
  SystemEventLoop events(clock);
  std::atomic<bool> stop{false};
  events.addTimer(20, [&] { stop = true; });
  PumpedInput buf(fds[0], events, [&] { return stop.load(); });
  std::istream in(&buf);
  std::string line;
  EXPECT_FALSE(std::getline(in, line));
  ::close(fds[0]);
  ::close(fds[1]);
}

} // namespace
} // namespace isp::cli
