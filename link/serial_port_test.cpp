/*
 * Exercises SerialPort without hardware: a fake serial system supplies the port names and records
 * what reaches the wire, and a virtual clock makes waits cost no real time. The usual path is
 * LXinit to build the list, selectEntry to choose a port and RSinit to open it, after which bytes
 * and modem lines are checked through system.wire. Entry 0 of the list is the row for no port, so
 * ports start at entry 1.
 */
#include "link/serial_port.h"

#include <gtest/gtest.h>

#include "link/fake_serial.h"
#include "testsupport/virtual.h"

namespace isp {
namespace {

// port is built from the three members above it, so it must stay declared after them. The clock
// starts at 1000 ms, the value the read test compares with to show that nothing waited.
struct SerialPortTest : ::testing::Test {
  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  test::FakeSerialSystem system;
  SerialPort port{system, clock, events};

  std::vector<std::string> captions() const {
    std::vector<std::string> c;
    for (const auto& e : port.entries())
      c.push_back(e.caption);
    return c;
  }
};

TEST_F(SerialPortTest, ListIsSortedNumericallyWithAcceleratorsFromOnePool) {
  system.ports = {"COM10", "COM2", "COM1", "ttyUSB0", "COM3x"};
  port.LXinit(0, 0, 0, true);
  // COM3x is no number, so it is compared as a whole name; ttyUSB0 finds its 0 already taken.
  EXPECT_EQ(captions(),
            (std::vector<std::string>{"&none", "COM&1", "COM&2", "COM1&0", "COM&3x", "ttyUSB0"}));
  EXPECT_EQ(port.portCount(), 5);
  EXPECT_EQ(port.entries()[2].top, 8 + 2 * 18);
  EXPECT_EQ(port.entries()[2].height, 17);

  // A second LXinit rebuilds the list instead of adding to it. Now the port names carry no
  // accelerator and the first row uses e instead of n.
  port.LXinit(0, 0, 0, false);
  EXPECT_EQ(captions(),
            (std::vector<std::string>{"non&e", "COM1", "COM2", "COM10", "COM3x", "ttyUSB0"}));
}

TEST_F(SerialPortTest, AtMost255PortsAfterSorting) {
  // The names go in from highest to lowest: cutting to 255 before sorting would keep COM300 down
  // to COM46 and lose COM1.
  system.ports.clear();
  for (int i = 300; i >= 1; --i)
    system.ports.push_back("COM" + std::to_string(i));
  port.LXinit();
  ASSERT_EQ(port.portCount(), 255);
  EXPECT_EQ(port.portName(1).str(), "COM1");
  EXPECT_EQ(port.portName(255).str(), "COM255");
  EXPECT_EQ(port.entries().size(), 256u);
}

TEST_F(SerialPortTest, ClickChoosesPortAndRunsHandlerCapturedByLXinit) {
  system.ports = {"COM4", "COM9"};
  int clicks = 0;
  port.setClickHandler([&] { ++clicks; });
  // COM4 is in the list, yet LXinit still drops this earlier choice, so a port has to be selected
  // after it.
  port.setChosenPort("COM4");
  port.LXinit();
  EXPECT_TRUE(port.chosenPort().empty());
  port.selectEntry(2);
  EXPECT_EQ(port.chosenPort().str(), "COM9");
  EXPECT_EQ(clicks, 1);
  port.selectEntry(0);
  EXPECT_TRUE(port.chosenPort().empty());
  EXPECT_TRUE(port.PortExists("COM9"));
  EXPECT_FALSE(port.PortExists("com9"));
}

TEST_F(SerialPortTest, CheckAvailProbesEachPortAndLeavesItClosed) {
  system.ports = {"COM1", "COM2", "COM3"};
  system.unopenable = {"COM2"};
  port.LXinit();
  const auto before = clock.nowMs();
  port.CheckAvail(false);
  EXPECT_TRUE(port.entries()[1].enabled);
  EXPECT_FALSE(port.entries()[2].enabled);
  EXPECT_TRUE(port.entries()[3].enabled);
  EXPECT_FALSE(port.isOpen());
  EXPECT_GE(clock.nowMs() - before, 3u * 48u); // two settle pauses per port
  port.LXdisable();
  // COM2 is still unopenable here, so with true the rows must be enabled whatever a probe would
  // find.
  port.CheckAvail(true);
  for (const auto& e : port.entries())
    EXPECT_TRUE(e.enabled);
}

TEST_F(SerialPortTest, RSinitOpensChosenPortAtDivisorSpeedWithModemLinesUp) {
  port.LXinit();
  EXPECT_FALSE(port.RSinit(1, 'N')); // no port chosen
  EXPECT_EQ(system.wire->opens, 0);
  port.selectEntry(1);
  struct Case {
    std::uint16_t divisor;
    char parity;
    std::uint32_t baud;
    Parity expect;
  };
  // The baud rate is 115200 divided by the divisor, for example 115200 / 18 = 6400. A lower-case o
  // gives odd parity, and x gives none, as N does.
  for (const Case c : {Case{24, 'E', 4800, Parity::Even}, Case{18, 'N', 6400, Parity::None},
                       Case{4, 'o', 28800, Parity::Odd}, Case{1, 'x', 115200, Parity::None}}) {
    ASSERT_TRUE(port.RSinit(c.divisor, c.parity));
    EXPECT_EQ(system.wire->baud, c.baud);
    EXPECT_EQ(system.wire->parity, c.expect);
    EXPECT_TRUE(system.wire->dtr);
    EXPECT_TRUE(system.wire->rts);
  }
  port.RSclrDTR();
  port.RSclrRTS();
  EXPECT_FALSE(system.wire->dtr || system.wire->rts);
  system.wire->cts = true;
  EXPECT_TRUE(port.RSgetCTS());
}

TEST_F(SerialPortTest, OutputBufferWritesOutWhenFull) {
  port.LXinit();
  port.selectEntry(1);
  ASSERT_TRUE(port.RSinit(1, 'N'));
  for (int i = 0; i < 900; ++i)
    port.RSadd(std::uint8_t{1});
  // After 900 single bytes, 124 of these 200 fill the buffer to 1024, which goes out as one write;
  // the other 76 wait for RSflush.
  port.RSadd(Text(std::string(200, 'x')));
  ASSERT_EQ(system.wire->writes.size(), 1u);
  EXPECT_EQ(system.wire->writes[0].size(), 1024u);
  EXPECT_EQ(port.outputCount(), 76u);
  port.RSflush();
  EXPECT_EQ(system.wire->writes.back().size(), 76u);
  EXPECT_EQ(port.outputCount(), 0u);
}

TEST_F(SerialPortTest, ReadsOneByteAtATimeWithoutWaiting) {
  port.LXinit();
  port.selectEntry(1);
  ASSERT_TRUE(port.RSinit(1, 'N'));
  std::uint8_t b = 0;
  EXPECT_FALSE(port.RSread(b));
  system.wire->feed("ab");
  EXPECT_TRUE(port.RSread(b));
  EXPECT_EQ(b, 'a');
  EXPECT_TRUE(port.RSread(b));
  EXPECT_EQ(b, 'b');
  EXPECT_FALSE(port.RSread(b));
  EXPECT_EQ(clock.nowMs(), 1000u);
}

TEST_F(SerialPortTest, ClearDiscardsInputForItsTimeAcrossClockWrap) {
  // The clock starts 16 ms before its 32-bit wrap, so the 60 ms end at 44; the unsigned difference
  // below still comes to 60.
  test::VirtualClock wrapClock(0xFFFFFFF0u);
  test::VirtualEventLoop loop(wrapClock);
  SerialPort p(system, wrapClock, loop);
  p.LXinit();
  p.selectEntry(1);
  ASSERT_TRUE(p.RSinit(1, 'N'));
  system.wire->feed("junk");
  p.RSclear(60);
  EXPECT_EQ(wrapClock.nowMs() - 0xFFFFFFF0u, 60u);
  EXPECT_TRUE(system.wire->input.empty());
  // A discard of 0 ms still takes one waiting byte, and only one.
  system.wire->feed("xy");
  p.RSclear(0);
  std::uint8_t b = 0;
  EXPECT_TRUE(p.RSread(b));
  EXPECT_EQ(b, 'y');
}

TEST_F(SerialPortTest, ClosedOrVanishedPortIsHarmless) {
  std::uint8_t b = 0;
  EXPECT_FALSE(port.RSread(b));
  port.RSwrite("abc");
  port.RSsetDTR();
  EXPECT_FALSE(port.RSgetCTS());
  EXPECT_TRUE(system.wire->writes.empty());

  port.LXinit();
  port.selectEntry(1);
  ASSERT_TRUE(port.RSinit(1, 'N'));
  // The port vanishes while open: the write reports it through lineFailed, and RSdone must still
  // close the port.
  system.wire->gone = true;
  port.RSwrite("abc");
  EXPECT_TRUE(port.lineFailed());
  EXPECT_FALSE(port.RSread(b));
  port.RSdone();
  EXPECT_FALSE(port.isOpen());
}

} // namespace
} // namespace isp
