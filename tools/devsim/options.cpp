/*
 * Turns command-line arguments into an Options, reads the files they name into the device
 * configuration, and writes memory contents back out to files. ParseOptions comes first: it stores
 * the values, then checks the combinations, and may leave the device format at 0. LoadImage
 * settles that format from the image file, so it must run before BusConfigs, which copies the
 * finished device settings once per expander and measures each expander's own image against the
 * format. These three return false with a message in error on failure, and what they stored up to
 * then stays in place.
 */
#include "tools/devsim/options.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "package/formats.h"

namespace isp::devsim {
namespace {

// Reads the whole of s as an unsigned number, hexadecimal after 0x or 0X and decimal otherwise:
// "0x1F" gives 31, "010" gives 10. from_chars skips no blanks and takes no sign for an unsigned
// type, so " 5", "+5" and "-1" fail, as do an empty string and a value beyond 64 bits. A number
// above max fails too but has already been written to v, so v must not be used after false.
bool number(const std::string& s, std::uint64_t& v, std::uint64_t max) {
  int base = 10;
  std::string_view t = s;
  // The size test demands something after the prefix. A bare "0x" stays decimal, where parsing
  // stops at the x and the end-of-text comparison below rejects it.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty() && v <= max;
}

// Accepts a fraction from 0 to 1, both ends included. stod throws on text that is no number or is
// out of range, and the catch turns that into false. It also stops quietly at the first foreign
// character, so "0.05x" uses 4 of its 5 characters and is refused by the comparison with used. NaN
// fails as well, since both range comparisons are false for it.
bool rate(const std::string& s, double& v) {
  try {
    std::size_t used = 0;
    v = std::stod(s, &used);
    return used == s.size() && v >= 0.0 && v <= 1.0;
  } catch (...) {
    return false;
  }
}

// Each pair of digits goes through number() with 0x put in front, so "0A" becomes "0x0A" and gives
// 10, while "G1" fails. An odd length is refused before out is cleared. An empty string succeeds
// with no bytes, which is why the callers also test the size or emptiness of the result.
bool hexBytes(const std::string& s, std::vector<std::uint8_t>& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint64_t v = 0;
    if (!number("0x" + s.substr(i, 2), v, 255)) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// ADDR:TYPE[:FLAG...]
bool expander(const std::string& spec, std::vector<ExpanderSpec>& out, std::string& error) {
  // Splits at every colon and keeps empty pieces: "0x012:196:late" gives three parts, and a colon
  // left hanging after the type gives an empty third part that fails below as an unknown flag. For
  // the last piece colon is npos, so the length passed to substr exceeds what is left and substr
  // stops at the end of the text.
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const auto colon = spec.find(':', from);
    parts.push_back(spec.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  ExpanderSpec e;
  std::uint64_t v = 0;
  // Sets the message and yields false in one step, so each refusal below repeats the whole spec
  // and the accepted syntax.
  const auto bad = [&](const std::string& why) {
    error = "bad --expander " + spec + ": " + why + " (ADDR:TYPE[:late][:code=N][:dead-block=N]" +
            "[:image=FILE])";
    return false;
  };
  if (parts.size() < 2) return bad("address and type needed");
  if (!number(parts[0], v, 1023)) return bad("the address is 0 to 1023");
  e.address = static_cast<std::uint16_t>(v);
  // The range is tested only after number() has succeeded, because after a failure v may still
  // hold the address parsed just before.
  if (!number(parts[1], v, 65535) || v < 193 || v > 207)
    return bad("the type is an expander type, 193 to 207");
  e.type = static_cast<std::uint16_t>(v);
  // Flags may come in any order, and a repeated one overwrites the earlier value. rfind with
  // position 0 matches only at the start of the text, so it serves as a prefix test, and the
  // substr offsets 5, 11 and 6 are the lengths of the prefixes. An "image=" without a file name
  // misses its branch and ends as an unknown flag.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const std::string& f = parts[i];
    if (f == "late") {
      e.late = true;
    } else if (f.rfind("code=", 0) == 0) {
      if (!number(f.substr(5), v, 65535)) return bad("code=N takes 0 to 65535");
      e.code = static_cast<std::uint16_t>(v);
    } else if (f.rfind("dead-block=", 0) == 0) {
      if (!number(f.substr(11), v, 100000)) return bad("dead-block=N takes a block number");
      e.deadBlock = static_cast<int>(v);
    } else if (f.rfind("image=", 0) == 0 && f.size() > 6) {
      e.imagePath = f.substr(6);
    } else {
      return bad("unknown flag " + f);
    }
  }
  // Reached only when every part was valid, so a refused spec adds nothing to the list.
  out.push_back(e);
  return true;
}

// The longest path a Unix-domain socket address holds (sun_path, less its NUL).
constexpr std::size_t kMaxSocketPath = 107;

// Joins the table with commas for the message about a wrong --hid-socket type, so that text
// follows the table when a type is added. The socket server test compares it with a fixed list,
// which then needs the same change.
std::string UsbTypes() {
  std::string s;
  for (const std::uint16_t t : kUsbHidTypes)
    s += (s.empty() ? "" : ", ") + std::to_string(t);
  return s;
}

} // namespace

// Every device starts as a copy of o.device, memory included, so an expander without an image of
// its own holds the one LoadImage read. Before LoadImage the format can still be 0, and then any
// non-empty expander image would be refused as too long. No expanders gives an empty list and
// true; after a failure, out holds the devices finished before the failing one.
bool BusConfigs(const Options& o, std::vector<DeviceConfig>& out, std::string& error) {
  out.clear();
  std::uint32_t n = 0;
  for (const ExpanderSpec& e : o.expanders) {
    DeviceConfig d = o.device;
    // These settings come from the spec even where it leaves them at their defaults, so a common
    // --code or --dead-block does not carry over to the bus.
    d.type = e.type;
    d.busAddress = e.address;
    d.reportedCode = e.code;
    d.lateWake = e.late;
    d.faults.deadBlock = e.deadBlock;
    // n goes up before it is used: with --seed 1 the first expander gets 7920 and the second
    // 15839. The seeds depend only on --seed and the order of the --expander options, so the same
    // arguments give the same seeds again.
    d.faults.seed = o.device.faults.seed + 7919u * ++n; // each its own random numbers
    if (!e.imagePath.empty()) {
      std::ifstream f(e.imagePath, std::ios::binary);
      if (!f) {
        error = "cannot read " + e.imagePath;
        return false;
      }
      d.memory.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      // The format is common to the whole bus, so no expander can have a larger memory than the
      // others. A shorter image is accepted.
      if (d.memory.size() > d.format) {
        error = e.imagePath + " is longer than the device memory";
        return false;
      }
    }
    out.push_back(std::move(d));
  }
  return true;
}

// The phase names stand here, in kPhases and in the error text of ParseOptions, and the defaults
// quoted here are set elsewhere. A change to any of them has to be carried into this text by hand.
std::string Usage() {
  return "usage: isp-devsim --type N [options]\n"
         "  --type N            device type code the simulated device has\n"
         "  --format 0xLEN      memory layout (image length); default the image's length\n"
         "  --image FILE        firmware the device holds (plain image); default blank\n"
         "  --knows FILE        a firmware it may be given (repeatable): once written and\n"
         "                      started it reports that image's version\n"
         "  --loader DDD        boot loader version digits, default 500\n"
         "  --id v|W|Y|V|old    identification answer layout, default Y\n"
         "  --code N            device code the boot loader reports, default the type\n"
         "  --region HEX16      the 8 region register bytes, default unset (FF...)\n"
         "  --language N        language the device's firmware reports\n"
         "  --options HEX       option register bytes; --protected sets read-out protection\n"
         "  --card N            bus card address 0..15, default 3\n"
         "  --bus-address N     RS-485 expander address 0..1023, default 0x012\n"
         "  --expander ADDR:TYPE[:FLAG...]  an expander on a simulated RS-485 bus instead of\n"
         "                      one device (repeatable; two at one address collide); flags:\n"
         "                      late (takes the wake byte only after a restart), code=N\n"
         "                      (reports N), dead-block=N (block N never stores right),\n"
         "                      image=FILE (its own firmware instead of --image)\n"
         "  --plain-line        no line framing: 94/95/129 wired directly, 199 alone\n"
         "  --power-on          switch the device off and on a second after the tool first\n"
         "                      opens the port, as a technician does when the tool says so\n"
         "                      (over --hid-socket: at start); SIGUSR1 does it at any time\n"
         "  --fixture           a production fixture, empty at first: each line of standard\n"
         "                      input puts a new device of this kind on (\"on\", \"on failing\":\n"
         "                      one block never stores right, \"on blank\": no program, \"on\n"
         "                      code=N\": one reporting device code N), takes it off (\"off\")\n"
         "                      or asks what it went through (\"status\"); each\n"
         "                      device has its own serial number, and the answer line says\n"
         "                      how often it was erased and how many blocks it was written\n"
         "  --line-time         hear each byte only once the line has carried it at the tool's\n"
         "                      speed (answers always take their line time); at exit the\n"
         "                      block phase is told against the line's time\n"
         "  --report            at exit, how many exchanges the tool had with the device (its\n"
         "                      sends that followed an answer)\n"
         "  --port-dir DIR      alias folder (default $ISP_PORTS_DIR); --com N alias COMN\n"
         "  --dump FILE         write the device memory to FILE at exit\n"
         "  --module FILE       type 40: the firmware its cellular module holds (32 KiB, image\n"
         "                      format 0x8000; it runs the boot loader when sound); default\n"
         "                      none: the device's own loader (--loader) is in charge\n"
         "  --dump-module FILE  type 40: write its module to FILE at exit\n"
         "  --hid-socket PATH   a USB HID device type served on the Unix-domain socket PATH\n"
         "                      instead of a pseudo-terminal (the tool finds it through\n"
         "                      ISP_HID_SOCKET=PATH)\n"
         "  --usb-twin SERIAL   one more device of the type, alike but for its serial number\n"
         "                      (repeatable)\n"
         "  --usb-no-access     its node does not open for the tool (no access rights)\n"
         "  --usb-access-after MS  its node opens only MS after each return\n"
         "  --usb-away MS       a restart keeps it off the bus MS (default: as the device)\n"
         "  --usb-quiet-switch  it restarts on its switch frame without saying \"ISP-Ready\"\n"
         "  faults: --seed N --loss R --corrupt R --in-loss R --dup R --in-dup R --silent\n"
         "          --late MS --fail-blank N --bad-block N --bad-write N --dead-block N\n"
         "          --withhold N\n"
         "          --stubborn N --reset-at-write N (resets into its application, half of\n"
         "          the N-th written block stored)\n"
         "          --stuck-options (option register writes change nothing) --fail-defaults\n"
         "          (the default settings are never restored) --ignore-entries N (the first N\n"
         "          entry strings are missed) --entry-late MS (the answer to the encrypted\n"
         "          entry request comes that much later) --garble-blank N (the first byte of\n"
         "          the N-th blank check's answer arrives garbled)\n"
         "          --silent-at PHASE[:N] --hangup-at PHASE[:N]  fall silent, or hang up the\n"
         "          port (--hid-socket: drop the connection), at the N-th command of\n"
         "          PHASE: entry identify version erase blank write verify options restart\n"
         "signals: SIGUSR1 switches the device off and on, SIGUSR2 runs its service functions\n"
         "  (the types entered that way); SIGTERM or SIGINT end it, writing the dumps first\n";
}

// Works in two stages: the loop stores each option and checks it by itself, then the tests after
// the loop judge the combinations, so those do not depend on the order of the arguments.
// Repeatable options append to lists in o and nothing is reset, so each call needs a fresh
// Options.
bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  bool typeGiven = false, formatGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // a stays bound to the option's name while value() moves i on to the argument after it.
    // Messages can therefore still name the option, and args[i] is by then its value.
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, even one that starts with dashes or is
    // empty; only the end of the list fails. Options that cannot use an empty value test for it
    // themselves.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    // The limit is applied before the branches below narrow v, so each max must fit the field its
    // branch casts to, such as 65535 for a std::uint16_t.
    auto num = [&](std::uint64_t max, std::uint64_t& v) {
      std::string s;
      if (!value(s)) return false;
      if (!number(s, v, max)) {
        error = "bad value for " + a + ": " + s;
        return false;
      }
      return true;
    };
    auto real = [&](double& v) {
      std::string s;
      if (!value(s)) return false;
      if (!rate(s, v)) {
        error = "bad rate for " + a + ": " + s;
        return false;
      }
      return true;
    };
    std::uint64_t v = 0;
    std::string s;
    DeviceConfig& d = o.device;
    // Help does not end the loop, so a bad argument elsewhere on the line still fails the call.
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--type") {
      if (!num(65535, v)) return false;
      d.type = static_cast<std::uint16_t>(v);
      typeGiven = true;
    } else if (a == "--format") {
      if (!num(0xFFFFFFFF, v)) return false;
      if (FormatByImageLength(static_cast<std::uint32_t>(v)) == nullptr) {
        error = "no image format of length " + args[i];
        return false;
      }
      d.format = static_cast<std::uint32_t>(v);
      formatGiven = true;
    } else if (a == "--image") {
      if (!value(o.imagePath)) return false;
    } else if (a == "--knows") {
      if (!value(s)) return false;
      o.knownPaths.push_back(s);
    } else if (a == "--loader") {
      if (!value(s)) return false;
      // The version stays text, so its form is all that is checked: "500" passes, "50" and "5.0"
      // do not.
      if (s.size() != 3 || s.find_first_not_of("0123456789") != std::string::npos) {
        error = "the boot loader version is three digits: " + s;
        return false;
      }
      d.loaderVersion = s;
    } else if (a == "--id") {
      if (!value(s)) return false;
      if (s == "v")
        d.idLayout = IdLayout::LowerV;
      else if (s == "W")
        d.idLayout = IdLayout::W;
      else if (s == "Y")
        d.idLayout = IdLayout::Y;
      else if (s == "V")
        d.idLayout = IdLayout::V;
      else if (s == "old")
        d.idLayout = IdLayout::Old;
      else {
        error = "unknown identification layout: " + s;
        return false;
      }
    } else if (a == "--code") {
      if (!num(65535, v)) return false;
      d.reportedCode = static_cast<std::uint16_t>(v);
    } else if (a == "--region") {
      std::vector<std::uint8_t> bytes;
      if (!value(s)) return false;
      // The count has to be tested before the copy, which writes every parsed byte into d.region
      // without a bound of its own.
      if (!hexBytes(s, bytes) || bytes.size() != 8) {
        error = "the region is 16 hexadecimal digits: " + s;
        return false;
      }
      std::copy(bytes.begin(), bytes.end(), d.region.begin());
    } else if (a == "--language") {
      if (!num(255, v)) return false;
      d.language = static_cast<int>(v);
    } else if (a == "--options") {
      if (!value(s)) return false;
      // Any number of bytes from one up is accepted here, and they are parsed straight into the
      // configuration rather than through a temporary as for the region.
      if (!hexBytes(s, d.optionBytes) || d.optionBytes.empty()) {
        error = "option bytes are pairs of hexadecimal digits: " + s;
        return false;
      }
    } else if (a == "--protected") {
      d.protectedMemory = true;
    } else if (a == "--card") {
      if (!num(15, v)) return false;
      d.cardAddress = static_cast<std::uint8_t>(v);
    } else if (a == "--bus-address") {
      if (!num(1023, v)) return false;
      d.busAddress = static_cast<std::uint16_t>(v);
    } else if (a == "--plain-line") {
      d.plainLine = true;
    } else if (a == "--power-on") {
      o.powerOn = true;
    } else if (a == "--fixture") {
      o.fixture = true;
    } else if (a == "--report") {
      o.report = true;
    } else if (a == "--line-time") {
      o.lineTime = true;
    } else if (a == "--port-dir") {
      if (!value(o.portDir)) return false;
    } else if (a == "--com") {
      if (!num(255, v)) return false;
      o.com = static_cast<int>(v);
    } else if (a == "--dump") {
      if (!value(o.dumpPath)) return false;
    } else if (a == "--module") {
      if (!value(o.modulePath)) return false;
    } else if (a == "--dump-module") {
      if (!value(o.moduleDumpPath)) return false;
    } else if (a == "--hid-socket") {
      if (!value(o.hidSocket)) return false;
      if (o.hidSocket.empty() || o.hidSocket.size() > kMaxSocketPath) {
        error =
            "the --hid-socket path must be 1 to " + std::to_string(kMaxSocketPath) + " bytes long";
        return false;
      }
    } else if (a == "--usb-twin") {
      std::string serial;
      if (!value(serial)) return false;
      if (serial.empty() || serial.size() > 126) {
        error = "--usb-twin takes a serial number of 1 to 126 characters";
        return false;
      }
      o.usbTwins.push_back(serial);
    } else if (a == "--usb-no-access") {
      o.usbNoAccess = true;
    } else if (a == "--usb-access-after") {
      if (!num(600000, v)) return false;
      o.usbAccessAfterMs = static_cast<std::uint32_t>(v);
    } else if (a == "--usb-away") {
      if (!num(600000, v)) return false;
      o.usbAwayMs = static_cast<std::uint32_t>(v);
    } else if (a == "--usb-quiet-switch") {
      d.quietSwitch = true;
    } else if (a == "--seed") {
      if (!num(0xFFFFFFFF, v)) return false;
      d.faults.seed = static_cast<std::uint32_t>(v);
    } else if (a == "--loss") {
      if (!real(d.faults.lossRate)) return false;
    } else if (a == "--corrupt") {
      if (!real(d.faults.corruptRate)) return false;
    } else if (a == "--in-loss") {
      if (!real(d.faults.inLossRate)) return false;
    } else if (a == "--dup") {
      if (!real(d.faults.dupRate)) return false;
    } else if (a == "--in-dup") {
      if (!real(d.faults.inDupRate)) return false;
    } else if (a == "--reset-at-write") {
      if (!num(100000, v)) return false;
      d.faults.resetAtWrite = static_cast<int>(v);
    } else if (a == "--silent") {
      d.faults.silent = true;
    } else if (a == "--late") {
      if (!num(600000, v)) return false;
      d.faults.lateMs = static_cast<std::uint32_t>(v);
    } else if (a == "--fail-blank") {
      if (!num(1000, v)) return false;
      d.faults.failBlankChecks = static_cast<int>(v);
    } else if (a == "--bad-block") {
      if (!num(100000, v)) return false;
      d.faults.badReadbackBlock = static_cast<int>(v);
    } else if (a == "--bad-write") {
      if (!num(100000, v)) return false;
      d.faults.badWriteBlock = static_cast<int>(v);
    } else if (a == "--dead-block") {
      if (!num(100000, v)) return false;
      d.faults.deadBlock = static_cast<int>(v);
    } else if (a == "--expander") {
      if (!value(s)) return false;
      if (!expander(s, o.expanders, error)) return false;
    } else if (a == "--withhold") {
      if (!num(1000, v)) return false;
      d.faults.withheldAcks = static_cast<int>(v);
    } else if (a == "--silent-at" || a == "--hangup-at") {
      std::string spec;
      if (!value(spec)) return false;
      // PHASE[:N] is cut at the first colon: "write:3" gives the phase "write" and N 3. Without a
      // colon substr takes the whole text as the phase, and nth keeps its default of 1.
      const auto colon = spec.find(':');
      static const char* const kPhases[] = {"entry", "identify", "version", "erase",  "blank",
                                            "write", "verify",   "options", "restart"};
      const std::string phase = spec.substr(0, colon);
      bool known = false;
      for (const char* p : kPhases)
        known = known || phase == p;
      int nth = 1;
      if (colon != std::string::npos) {
        // 0 marks an unusable count and is refused below together with negative ones. stoi throws
        // on "write:" and on a number too large for int; on "write:3x" it uses 1 of 2 characters,
        // which the length comparison catches.
        try {
          std::size_t used = 0;
          nth = std::stoi(spec.substr(colon + 1), &used);
          if (used != spec.size() - colon - 1) nth = 0;
        } catch (const std::exception&) {
          nth = 0;
        }
      }
      if (!known || nth < 1) {
        error = "bad " + a + " " + spec +
                " (phases: entry identify version erase blank write verify options restart)";
        return false;
      }
      // Both options fill the same three fields, so only one ending can be set and the last one on
      // the command line wins.
      d.faults.ending = a == "--silent-at" ? Faults::Ending::Silent : Faults::Ending::HangUp;
      d.faults.endingPhase = phase;
      d.faults.endingAt = nth;
    } else if (a == "--stubborn") {
      if (!num(1000, v)) return false;
      d.faults.stubbornProtection = static_cast<int>(v);
    } else if (a == "--stuck-options") {
      d.faults.stuckOptions = true;
    } else if (a == "--fail-defaults") {
      d.faults.failDefaults = true;
    } else if (a == "--ignore-entries") {
      if (!num(1000, v)) return false;
      d.faults.ignoredEntries = static_cast<int>(v);
    } else if (a == "--entry-late") {
      if (!num(60000, v)) return false;
      d.faults.entryLateMs = static_cast<std::uint32_t>(v);
    } else if (a == "--garble-blank") {
      if (!num(1000, v)) return false;
      d.faults.garbledBlankCheck = static_cast<int>(v);
    } else {
      error = "unknown argument: " + a;
      return false;
    }
  }
  // Leaves before the combination tests, so --help works without --type. The default format is not
  // filled in on this path.
  if (o.help) return true;
  if (!typeGiven && o.expanders.empty()) {
    error = "--type (or --expander) is required";
    return false;
  }
  // Skipped for a bus: expander() has already limited each type to its range, and BusConfigs
  // replaces the common type with the expander's own.
  if (typeGiven && o.expanders.empty() && !IsSimulated(o.device.type)) {
    error = "type " + std::to_string(o.device.type) +
            " is not simulated: no way into its boot loader is known here; the simulated types "
            "are " +
            SimulatedTypesText();
    return false;
  }
  if ((!o.modulePath.empty() || !o.moduleDumpPath.empty()) &&
      (o.device.type != CellModule::kType || !o.expanders.empty())) {
    error = "--module and --dump-module are for type 40, whose cellular module holds its boot "
            "loader";
    return false;
  }
  // Stands before the USB type test because a bus may come without --type, and the next test could
  // then complain about a device type that was not given.
  if (!o.hidSocket.empty() && !o.expanders.empty()) {
    error = "--hid-socket serves one USB HID device, not an expander bus";
    return false;
  }
  if (!o.hidSocket.empty() && !IsUsbHidType(o.device.type)) {
    error = "--hid-socket serves a USB HID device, one of the types " + UsbTypes() + "; type " +
            std::to_string(o.device.type) + " is reached over a serial line (leave out " +
            "--hid-socket)";
    return false;
  }
  // The numeric options are recognised by a value other than 0, so "--usb-away 0" without a socket
  // passes as if it had been left out.
  if (o.hidSocket.empty() && (!o.usbTwins.empty() || o.usbNoAccess || o.usbAccessAfterMs != 0 ||
                              o.usbAwayMs != 0 || o.device.quietSwitch)) {
    error = "the --usb-... options shape the devices of --hid-socket: give it too";
    return false;
  }
  if (o.fixture && (!o.hidSocket.empty() || !o.expanders.empty())) {
    error = "--fixture holds one device on a serial line: leave out --hid-socket and --expander";
    return false;
  }
  // com is 0 when no alias is wanted, so only a positive number conflicts with the socket.
  if (!o.hidSocket.empty() && o.com > 0) {
    error = "--hid-socket serves no serial port: leave out --com";
    return false;
  }
  // Without a format the image's length names it; a blank device defaults to 0x73C0.
  if (!formatGiven) o.device.format = o.imagePath.empty() ? 0x73C0 : 0;
  return true;
}

// Reads the known firmware first, then the module, then the device's own image, and stops at the
// first file that fails. Known images are appended to the configuration, so a second call on the
// same Options would add them again.
bool LoadImage(Options& o, std::string& error) {
  for (const auto& path : o.knownPaths) {
    std::ifstream k(path, std::ios::binary);
    if (!k) {
      error = "cannot read " + path;
      return false;
    }
    o.device.knownImages.emplace_back((std::istreambuf_iterator<char>(k)),
                                      std::istreambuf_iterator<char>());
  }
  if (!o.modulePath.empty()) {
    std::ifstream m(o.modulePath, std::ios::binary);
    if (!m) {
      error = "cannot read " + o.modulePath;
      return false;
    }
    o.device.cellModule.assign(std::istreambuf_iterator<char>(m), std::istreambuf_iterator<char>());
    // The module must have exactly this size, unlike the device image below, which may be shorter
    // than its memory.
    if (o.device.cellModule.size() != CellModule::kFormat) {
      error = o.modulePath + ": a module firmware is 32768 bytes (image format 0x8000), not " +
              std::to_string(o.device.cellModule.size());
      return false;
    }
  }
  // Without an image, device.memory is left as it was, and the format was already settled by
  // ParseOptions.
  if (o.imagePath.empty()) return true;
  std::ifstream f(o.imagePath, std::ios::binary);
  if (!f) {
    error = "cannot read " + o.imagePath;
    return false;
  }
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named bytes instead of a vector.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
  // 0 is the mark ParseOptions leaves when an image was named without --format. The file's length
  // then decides: 29632 bytes select format 0x73C0, while a length that belongs to no format is
  // refused.
  if (o.device.format == 0) {
    if (FormatByImageLength(static_cast<std::uint32_t>(bytes.size())) == nullptr) {
      error = o.imagePath + ": its length " + std::to_string(bytes.size()) +
              " is no image format (give --format)";
      return false;
    }
    o.device.format = static_cast<std::uint32_t>(bytes.size());
  }
  // Can only fail with an explicit --format, since otherwise the format has just been set to this
  // size. With --format 0x73C0 an image of 30000 bytes is refused and one of 20000 is taken.
  if (bytes.size() > o.device.format) {
    error = o.imagePath + " is longer than the device memory";
    return false;
  }
  o.device.memory = std::move(bytes);
  return true;
}

namespace {

// An empty path means that no dump was asked for and counts as success. An existing file is
// replaced, and binary mode keeps the bytes as they are.
bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes,
                std::string& error) {
  if (path.empty()) return true;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // If the file did not open, the stream is already in a failed state and this write does nothing,
  // so the test below reports that case too.
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (f) return true;
  error = "cannot write " + path;
  return false;
}

} // namespace

// The contents are passed in by the caller because o.device.memory holds what was loaded at the
// start.
bool WriteDump(const Options& o, const std::vector<std::uint8_t>& memory, std::string& error) {
  return WriteBytes(o.dumpPath, memory, error);
}

bool WriteModuleDump(const Options& o, const std::vector<std::uint8_t>& module,
                     std::string& error) {
  return WriteBytes(o.moduleDumpPath, module, error);
}

} // namespace isp::devsim
