/*
 * Reads lines through PumpedInput from a local pipe, with the real clock and event loop, to show
 * that timers fire during the wait and how the input ends.
 */
#include "cli/pumped_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <istream>
#include <string>
#include <thread>

#include "platform/system.h"

namespace isp::cli {
namespace {

TEST(PumpedInput, TimersRunWhileALineIsAwaited) {
  LocalPipe pipe = MakeLocalPipe();
  ASSERT_TRUE(pipe.in && pipe.out);
  SystemClock clock;
  SystemEventLoop events(clock);
  int ticks = 0;
  events.addTimer(20, [&] { ++ticks; });
  PumpedInput buf(*pipe.in, events);
  std::istream in(&buf);
  // The write comes from a second thread because getline holds this one. In 300 ms a 20 ms timer
  // could fire about 15 times; asking for 2 leaves room for a slow machine.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(pipe.out->write("yes\nno\n"));
    pipe.out->close();
  });
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  writer.join();
  EXPECT_EQ(line, "yes");
  EXPECT_GE(ticks, 2); // the keep-alive timer of a real run would have fired meanwhile
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "no");
  EXPECT_FALSE(std::getline(in, line)); // end of the input
}

TEST(PumpedInput, GivingUpEndsTheInput) {
  LocalPipe pipe = MakeLocalPipe();
  ASSERT_TRUE(pipe.in && pipe.out);
  SystemClock clock;
  SystemEventLoop events(clock);
  std::atomic<bool> stop{false};
  // Nothing is written to the pipe, so the wait ends through this flag, set by a timer that the
  // wait itself keeps running.
  events.addTimer(20, [&] { stop = true; });
  PumpedInput buf(*pipe.in, events, [&] { return stop.load(); });
  std::istream in(&buf);
  std::string line;
  EXPECT_FALSE(std::getline(in, line));
}

} // namespace
} // namespace isp::cli
