#pragma once
// `isp --station 5`: device after device on a production fixture. The station waits for the
// next device, runs it as `isp 5 FULLAUTO` would (an isp process of its own, whose JSON stream
// it reads), then waits until that device has gone before it waits for the next one, so that a
// device left on the fixture is never programmed twice. A device is there when a presence
// check (Programmer::checkPresence) finds it, gone when one finds nothing; devices that only
// their run can find (switched on, or with a person's part in the entry) are waited for by
// their runs. Each device is counted and shown; the station ends on Ctrl+C or SIGTERM (at once
// between devices, after the run during one), after --count devices, at the first failure with
// --stop-on-fail, or when a device of another type is put on. Its exit status is 0 when every
// device passed, else the result of the last one that failed.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/station_screen.h"
#include "run/programming.h"
#include "shell/run_report.h"

namespace isp::cli {

class StationLog;

// Why a station ended.
enum class StationEnd : std::uint8_t {
  Stopped,     // Ctrl+C or a termination signal
  Count,       // --count devices were run
  Failure,     // --stop-on-fail and a device failed
  TypeChanged, // a device of another type was put on
  PortMissing, // the port did not open before any device was found
  NotOne,      // the packages are for expanders on a bus, which one run updates together
};
// "stopped", "count", "failure", "type changed", "port", "bus".
const char* StationEndWord(StationEnd e);

// One device as the station saw it.
struct StationDevice {
  int number = 0;       // since the station started, from 1
  std::string identity; // serial number where the device has one; empty otherwise
  std::string hardware; // the type the run found on the fixture when it refused it as another
  RunRecord record;     // its run's result
  bool passed() const;  // result 5 or 6
  int result() const { return static_cast<int>(record.exitCode & 0xFFu); }
};

// The world of a station: the presence check, the runs and the time, so that its course can
// be tested without devices or processes.
class StationSeams {
public:
  virtual ~StationSeams() = default;
  virtual PresenceCheck check(PresenceLook look) = 0;
  // Why the port did not open at the last check.
  virtual std::string portFailure() = 0;
  // Runs one device as "PORT FULLAUTO" would; usb names the USB device to take (empty: the
  // port's). seen gets each object of the run's JSON stream as it comes.
  virtual RunRecord run(const std::string& usb,
                        const std::function<void(const std::string& object)>& seen) = 0;
  // Waits ms, or less when a stop is requested.
  virtual void pause(std::uint32_t ms) = 0;
  virtual bool stopRequested() = 0;
  virtual std::uint64_t nowMs() = 0;
};

// Where the station's words go: the person's screen, the JSON stream, the log.
class StationReport {
public:
  // port: "COM5". Any of screen, json and log may be null.
  StationReport(std::string port, StationScreen* screen, std::ostream* json, StationLog* log);

  // The first line: what the station does (on the screen and in the log).
  void begin(const std::string& text);
  // What the station does or waits for now (logged, and a "state" object).
  void state(const std::string& text);
  // A step of the run under way (on the screen only; the run logs its own lines).
  void progress(const std::string& text);
  void device(const StationDevice& device, const StationCounts& counts);
  void problem(const std::string& text);
  void end(StationEnd why, int status, const StationCounts& counts);

private:
  std::string port_;
  StationScreen* screen_;
  std::ostream* json_;
  StationLog* log_;
  std::string state_;
};

// The closing line: "isp: station COM5 ended (count): 5 devices, 4 passed, 1 failed, 212
// devices an hour; exit status 4".
// ended: StationEndWord.
std::string StationSummary(const std::string& port, const std::string& ended, int status,
                           const StationCounts& counts);

struct StationConfig {
  std::string port; // its name: "COM5", "/dev/ttyUSB0"
  int count = 0;    // end after this many devices; 0: no limit
  bool stopOnFail = false;
};

// How often a device that stays on the fixture is looked for again (ms), and how long after
// its run the first look comes: a device restarted at the end of its run is given the time to
// start its application, so that one look that finds nothing means it has gone.
inline constexpr std::uint32_t kStationLookEveryMs = 1000;
inline constexpr std::uint32_t kStationAfterRunMs = 2000;
// How long the station waits before it looks again for a port that has gone (ms).
inline constexpr std::uint32_t kStationPortEveryMs = 1000;

// Runs the station to its end; returns its exit status.
int RunStation(const StationConfig& config, StationSeams& seams, StationReport& report);

// A single run's result object read back (the fields of ResultFields).
RunRecord RecordFromResult(const std::string& object);

} // namespace isp::cli
