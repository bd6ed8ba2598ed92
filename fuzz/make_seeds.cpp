// Writes the seed corpus of the fuzz targets: valid packages, frames, blocks, files and
// argument lists, each a short meaningful input the mutations start from.
//   fuzz_make_seeds <corpus folder>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/expanders.h"
#include "link/cipher.h"
#include "link/link.h"
#include "package/container.h"
#include "package/formats.h"
#include "package/ispstd.h"
#include "package/sample_image.h"
#include "package/settings.h"
#include "run/language_server.h"
#include "run/result.h"
#include "run/serial_number.h"
#include "testsupport/virtual.h"
#include "tools/devsim/expander_bus.h"
#include "tools/devsim/sim_serial.h"

namespace {

using namespace isp;
namespace fs = std::filesystem;

// Set once by main from the first argument before any seed function runs; Put builds every output
// path from it.
fs::path root;

// Writes one seed as <root>/<target>/<name>. A second call with the same target and name replaces
// the first file, so names must be unique within a target. Binary mode keeps zero bytes and line
// ends as they are given.
void Put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
// Takes ints so that values such as 0xFF can be listed without a cast; each is cut to its low
// byte. The length comes from the list, so zero bytes survive: Str({0, 7}) is two bytes long.
std::string Str(std::initializer_list<int> v) {
  std::string s;
  for (const int b : v)
    s += static_cast<char>(b);
  return s;
}

// Finds a format by its image length. A length that is in no entry gives 0, the same answer as the
// first entry, so callers must pass a length from the table.
std::size_t FormatIndex(std::uint32_t imageLength) {
  for (std::size_t i = 0; i < kImageFormats.size(); ++i)
    if (kImageFormats[i].imageLength == imageLength) return i;
  return 0;
}

std::vector<std::uint8_t> Sample(std::uint32_t length, int kind, std::uint16_t code) {
  SampleImageSpec s;
  s.imageLength = length;
  s.kind = kind;
  s.code = code;
  s.description = "Seed " + std::to_string(code);
  return MakeSampleImage(s);
}

// The identification answers: "v", "W", "Y" with their sum byte, "V" with its complement.
std::string Summed(std::string s) {
  // The sum covers the characters of s alone, since it is appended only after the loop.
  std::uint8_t sum = 0;
  for (const char c : s)
    AddWrap8(sum, static_cast<std::uint8_t>(c));
  return s + static_cast<char>(sum);
}
// Wraps data as a hex frame: a zero byte, "fl", the body, the sum in hex and "X". The zero byte is
// built with std::string(1, '\0') because a literal starting with it would be taken as empty text.
std::string DeviceHexFrame(std::string_view data) {
  std::string body = HexText(static_cast<std::uint32_t>(data.size()), 3).str();
  for (const char c : data)
    body += ByteToHex(static_cast<std::uint8_t>(c)).str();
  // The sum starts at 7 and runs over the characters of the body, that is, the hex text of length
  // and data, not the raw bytes. The body must be complete before this loop, and the leading zero
  // byte and "fl" stay out of the sum.
  std::uint8_t sum = 7;
  for (const char c : body)
    AddRotate8(sum, static_cast<std::uint8_t>(c));
  return std::string(1, '\0') + "fl" + body + ByteToHex(sum).str() + "X";
}
std::string DeviceBusFrame(std::string_view data) {
  return Link::BuildBusFrame(0, std::string(1, '\0') + std::string(data));
}

// One block for each kind from 1 to 6, then the older image, whose 64 + 128 = 192 bytes fill
// exactly the block and the tail that the version target copies out of its input.
void Version() {
  for (int kind = 1; kind <= 6; ++kind) {
    SampleImageSpec s;
    s.kind = kind;
    // Kinds 1 to 4 carry code 30, kinds 5 and 6 carry 0; kind 6 also gets a version text of its
    // own in place of the default.
    s.code = kind <= 4 ? 30 : 0;
    if (kind == 6) s.version = "1.02.003";
    s.description = "Seed panel ENGLISH";
    const auto b = MakeVersionBlock(s);
    Put("version", "kind" + std::to_string(kind), std::string(b.begin(), b.end()));
  }
  // An older image: no block, only the fingerprint of its last 128 bytes.
  Put("version", "old", std::string(64, '\xFF') + std::string(128, '\x5A'));
}

void Package() {
  // Two leading zero bytes mark inputs that hold finished packages. The packed seeds start with an
  // odd first byte instead, and the resource seed with 2.
  const std::string flags = Str({0, 0});
  Put("package", "raw-two",
      flags + Str(BuildPackage(Sample(0x1947, 3, 30))) + Str(BuildPackage(Sample(0x2147, 5, 0))));
  Put("package", "raw-set-a",
      flags + Str(BuildPackage(Sample(0x1947, 3, 146))) +
          Str(BuildPackage(Sample(0x1947, 3, 152))));
  // Packed by the target: format, code, kind, overwrite length, overwrite bytes.
  const auto fmt = [](std::uint32_t l) { return static_cast<char>(FormatIndex(l)); };
  // One entry after the two leading bytes: the format index, then code 30, kind 3 and an overwrite
  // length of 0, so no overwrite bytes follow.
  Put("package", "packed-one", Str({1, 30}) + fmt(0x8867) + Str({30, 3, 0}));
  Put("package", "packed-set-e",
      Str({1, 0}) + fmt(0x7000) + Str({193, 3, 0}) + fmt(0x7000) + Str({199, 3, 0}));
  // The second entry shows a filled overwrite part: code 154, kind 4, length 2, then the two bytes
  // 9 and 9. The length must match the bytes listed after it.
  Put("package", "packed-set-b",
      Str({1 | 4 | 8, 0}) + fmt(0x8867) + Str({131, 3, 0}) + fmt(0xE000) + Str({154, 4, 2, 9, 9}));
  Put("package", "packed-unnamed", Str({1, 77}) + fmt(0x73C0) + Str({0, 0, 0}));
  // Builds packed seeds whose entries share one format and kind and have no overwrite bytes. Each
  // code adds four bytes, so the codes {131, 131} give 2 + 2 * 4 = 10 bytes. Codes must fit a
  // byte, as Str cuts them.
  const auto packed = [&fmt](int how, int chosen, std::uint32_t format,
                             std::initializer_list<int> codes, int kind = 3) {
    std::string s = Str({how, chosen});
    for (const int code : codes)
      s += fmt(format) + Str({code, kind, 0});
    return s;
  };
  Put("package", "packed-doubly", packed(1, 0, 0x1947, {131, 131}));
  // The five codes of packed-set-a with 131 added as a sixth entry.
  Put("package", "packed-no-space", packed(1, 0, 0x1947, {146, 152, 147, 148, 153, 131}));
  Put("package", "packed-set-a", packed(1, 0, 0x1947, {146, 152, 147, 148, 153}));
  Put("package", "packed-set-c-d", packed(1, 0, 0x2147, {157, 158, 100}));
  Put("package", "packed-old-24mhz", packed(1, 30, 0x8000, {0, 0}, 0));
  Put("package", "packed-overwrite", packed(1 | 4 | 8, 30, 0x8867, {30, 24}));
  Put("package", "resource", Str({2, 0}) + fmt(0x8000) + Str(BuildPayload(Sample(0x8000, 3, 100))));
}

void LinkSeeds() {
  Put("link", "plain", Str({0, 7}) + "v1.23" + Str({0, 0xFF, '+', '?'}));
  // Two complete frames back to back, so the second must be found where the first one ends. The
  // next seed puts bytes that belong to no frame after its frame.
  Put("link", "hex", Str({1, 9}) + DeviceHexFrame("+") + DeviceHexFrame(Summed("v1.05")));
  Put("link", "hex-86", Str({2, 0}) + DeviceHexFrame("V1.06ab") + "garbage");
  Put("link", "envelope", Str({3, 3}) + "ZQ" + Str({0, 4, 1}) + "+");
  Put("link", "bus", Str({5, 4}) + DeviceBusFrame("+") + DeviceBusFrame(Summed("W1.05\xC1")));
  Put("link", "bus-199", Str({7, 255}) + Str({0xFF, 0xFF, 0xFF}) + DeviceBusFrame("+"));
  Put("link", "usb", Str({9, 0, 0, 0, 0, 8}) + Summed("Y1.05\x00\x83"));
}

void Cipher() {
  // The key comes from default settings and the random text is fixed, so the frames are the same
  // each time the corpus is written.
  const Settings settings;
  const std::string key(settings.messageKey.begin(), settings.messageKey.end());
  const std::string random = "0123456789ABCDEF";
  Put("cipher", "answer", BuildEncryptedFrame("+OK", random, 0x00, 3, key));
  Put("cipher", "long-answer",
      "noise" + BuildEncryptedFrame(std::string(40, 'a'), random, 0x00, 5, key));
  // Two frames in one input: the first has an empty text, and the second differs in its text and
  // in both numbers passed with it.
  Put("cipher", "two",
      BuildEncryptedFrame("", random, 0x00, 3, key) +
          BuildEncryptedFrame("second", random, 0x80, 4, key));
}

void SettingsSeeds() {
  // Covers the three sections with quoted and bare values, a comment line, and digits of both
  // letter cases in the 64-digit hash.
  Put("settings", "full",
      "[service]\nmarker = service.txt\n; a comment\ncode_sha256 = "
      "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF\n"
      "[server]\nhost = 192.168.1.20\nport = 60789\nkey_table = 3A 91 5C E7 28 B4 6F\n"
      "check_start = 0x1CEB00DA\ngrant_text = \"ISP-GRANTED!\"\n"
      "[link]\nmessage_key = 4953502D4D53472D4B45592D30303031\nport_aliases = ports\n");
  // Each line after a section header is wrong in its own way: a port above 65535, a host with a
  // space, a key the full seed does not have, a value that is not hex, and a line without an
  // equals sign.
  Put("settings", "errors",
      "[server]\nport = 70000\nhost = a b\nnew = 1\n[link]\nmessage_key = zz\nbroken line\n");
  Put("settings", "crlf",
      "[link]\r\nport_aliases = \"/dev/ports \"\r\n[service]\r\ncode_sha256 =\r\n");
}

// Arguments are separated by zero bytes, so the literals need the s suffix; a plain literal would
// end at the first one. An argument starting with a digit from 0 to 7 must not directly follow \0
// in the same literal, as both would be read as one octal escape.
void CommandLineSeeds() {
  using namespace std::string_literals;
  Put("command_line", "auto", "5\0FULLAUTODEFAULT\0REG=W=\0SetSN=1048575"s);
  Put("command_line", "overwrite", "OVERWRITE\0REG=0123456789ABCDEF=\0SetSN"s);
  Put("command_line", "ports", "0256\0AUTO"s);
  Put("command_line", "path", "/dev/ttyUSB0\0fullauto\0REG=W="s);
}

void LoaderId() {
  // The zero byte inside the third answer is why it is listed through Str and not written as a
  // literal.
  const std::string v = Summed("v1.05"), w = Summed("W1.05\x1E"),
                    y = Summed(Str({'Y', '1', '.', '0', '6', 0, 30}));
  // The last two bytes are the complements of the two before them: 0x12 becomes 0xED and 0x34
  // becomes 0xCB.
  const std::string big = "V1.07" + Str({0, 156, 0x12, 0x34, 0xED, 0xCB});
  // Joins answers as a length byte followed by the bytes, so "?" becomes 1 and '?'. An answer may
  // be at most 255 bytes long, or its length would wrap.
  auto answers = [](std::initializer_list<std::string> list) {
    std::string s;
    for (const auto& a : list)
      s += static_cast<char>(a.size()) + a;
    return s;
  };
  Put("loader_id", "plain", Str({0, 6, 3}) + answers({v, v, "?", v}));
  // The sum byte is written by hand here: 0x31 + 0x30 + 0x33 = 0x94.
  Put("loader_id", "plain-old", Str({0, 0, 0}) + answers({"103\x94", "103\x94", "103\x94"}));
  Put("loader_id", "plain-156", Str({5, 4, 2}) + answers({big, big, big}));
  Put("loader_id", "hex", Str({1, 3, 2}) + answers({DeviceHexFrame(w), DeviceHexFrame(w)}));
  Put("loader_id", "bus",
      Str({2, 5, 2}) + answers({DeviceBusFrame(y), DeviceBusFrame(y), DeviceBusFrame(y)}));
  Put("loader_id", "envelope", Str({4, 2, 1}) + answers({y}));
}

void RunTexts() {
  const Settings settings;
  const ServerSecrets secrets = ServerSecrets::From(settings);
  RunIdentifier id{};
  // A fixed identifier counting up from 0x30 makes the answer and the request repeatable. The
  // answer seed carries it in front, because the answer was built from it.
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(0x30 + i);
  const std::string idText(id.begin(), id.end());
  Put("run_texts", "answer", idText + BuildServerAnswer(id, secrets));
  Put("run_texts", "request", BuildServerRequest(id, "first field", "second", secrets));
  Put("run_texts", "address", "isp-server.local:60789\r\nsecond line\n");
  // The number is followed by its complement, both at width 6: the low 24 bits are 0x003039 for
  // 12345 and 0xFFCFC6 for the complement.
  Put("run_texts", "serial",
      "#+" + HexText(12345, 6).str() + HexText(~12345u, 6).str() + HexText(0xCAFE, 8).str() + "\r");
  Put("run_texts", "typed", "1048575");
  Put("run_texts", "exit", ExitLine(0x00570106u));
}

// A port that keeps what the tool read between one write and the next: the answers of a
// simulated bus, one per write, as the expander_scan target hands them out.
class AnswerRecorder final : public SerialSystem {
public:
  // Keeps a reference to inner, and each opened line keeps one to the answers list, so the
  // recorder must outlive its lines.
  explicit AnswerRecorder(SerialSystem& inner) : inner_(inner) {}
  std::vector<std::string> answers;

  std::vector<std::string> listPorts() override { return inner_.listPorts(); }
  std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                   Parity parity) override {
    auto line = inner_.open(name, baud, parity);
    return line ? std::make_unique<Line>(std::move(line), answers) : nullptr;
  }

private:
  class Line final : public SerialLine {
  public:
    Line(std::unique_ptr<SerialLine> inner, std::vector<std::string>& answers)
        : inner_(std::move(inner)), answers_(answers) {}
    bool configure(std::uint32_t baud, Parity parity) override {
      return inner_->configure(baud, parity);
    }
    std::size_t write(const std::uint8_t* data, std::size_t size) override {
      answers_.emplace_back();
      return inner_->write(data, size);
    }
    bool readByte(std::uint8_t& b) override {
      if (!inner_->readByte(b)) return false;
      if (!answers_.empty()) answers_.back() += static_cast<char>(b);
      return true;
    }
    void setDtr(bool on) override { inner_->setDtr(on); }
    void setRts(bool on) override { inner_->setRts(on); }
    bool cts() override { return inner_->cts(); }
    WaitHandle waitHandle() const override { return inner_->waitHandle(); }
    bool hungUp() const override { return inner_->hungUp(); }

  private:
    std::unique_ptr<SerialLine> inner_;
    std::vector<std::string>& answers_;
  };
  SerialSystem& inner_;
};

// The type serves twice, as the device's own type and as the code in its image, so both agree
// unless a caller changes one afterwards.
devsim::DeviceConfig Expander(std::uint16_t address, std::uint16_t type, std::uint32_t seed) {
  devsim::DeviceConfig d;
  d.type = type;
  d.busAddress = address;
  d.memory = Sample(0x73C0, 3, type);
  d.faults.seed = seed;
  return d;
}

// Runs the search (or, with an address, the identification and version read there) against
// the simulated bus and writes what the bus answered: the mode byte, the address, then each
// answer as [delay] length, bytes.
void ExpanderSeed(const std::string& name, const std::vector<devsim::DeviceConfig>& expanders,
                  int address = -1, std::uint8_t delay = 0) {
  // Each object is built from ones declared above it, so the order matters. The fixed clock start
  // and random seed make the recorded answers repeatable.
  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  test::SeqRandom random{7};
  test::ScriptedUi ui;
  devsim::ExpanderBus bus(expanders);
  devsim::SimSerialSystem sim(bus, clock, "COM1");
  // Nothing else here pumps the simulated bus: it moves on only when the virtual clock does.
  clock.onAdvance([&sim](std::uint32_t now) { sim.pump(now); });
  AnswerRecorder recorder(sim);
  SerialPort port{recorder, clock, events};
  LinkTarget target;
  target.deviceType = 193;
  Link link{port, clock, events, target};
  StatusPanel panel;
  panel.setGeometry({60, 40, 1, 1});
  panel.LXinit();
  // One store serves all calls of this function, so the code is set again each time.
  static ImageStore image;
  image.effectiveCode = 193;
  RunState run;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};
  port.setChosenPort("COM1");
  link.restartClock();
  port.RSinit(3, 'N');

  ExpanderTable table = NewExpanderTable();
  // Value 2 says that a delay byte precedes each answer, and value 1, added below, that two
  // address bytes follow the mode. The identify-slow seed has both: 3, 0x00, 0x12, then 5, a
  // length and the bytes for each answer.
  std::uint8_t mode = delay != 0 ? 2 : 0;
  std::string seed;
  if (address < 0) {
    int counter = 0;
    FindExpanders(c, table, counter);
  } else {
    mode |= 1;
    seed = Str({address >> 8, address & 0xFF});
    link.setBusAddress(static_cast<std::uint16_t>(address));
    // The version is read only if the identification ended below kExpanderConflict.
    if (IdentifyExpander(c) < kExpanderConflict) ReadExpanderVersion(c, table[0]);
  }
  seed.insert(0, 1, static_cast<char>(mode));
  for (const std::string& a : recorder.answers) {
    // The length is stored in one byte, so a longer answer cannot be written; the program ends
    // instead of leaving a seed that would be split wrongly.
    if (a.size() > 255) {
      std::fprintf(stderr, "expander_scan/%s: an answer of %zu bytes\n", name.c_str(), a.size());
      std::exit(1);
    }
    if (delay != 0) seed += static_cast<char>(delay);
    seed += static_cast<char>(a.size()) + a;
  }
  Put("expander_scan", name, seed);
}

void ExpanderScan() {
  ExpanderSeed("one", {Expander(0x012, 196, 1)});
  auto unknown = Expander(0x3FF, 196, 2);
  unknown.reportedCode = 250;
  ExpanderSeed("two", {Expander(0x012, 201, 1), unknown});
  ExpanderSeed("conflict",
               {Expander(0x005, 196, 1), Expander(0x100, 196, 2), Expander(0x100, 196, 3)});
  auto late = Expander(0x2A0, 201, 4);
  late.lateWake = true;
  ExpanderSeed("late", {Expander(0x012, 196, 1), late});
  auto ready = Expander(0x012, 196, 1);
  ready.startInBootLoader = true;
  // The address must be the device's own bus address, as no search runs first. The slow variant
  // differs only in the delay byte.
  ExpanderSeed("identify", {ready}, 0x012);
  ExpanderSeed("identify-slow", {ready}, 0x012, 5);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  // Must come before the seed functions; these can run in any order, as each writes to its own
  // folder.
  root = argv[1];
  Version();
  Package();
  LinkSeeds();
  Cipher();
  SettingsSeeds();
  CommandLineSeeds();
  LoaderId();
  RunTexts();
  ExpanderScan();
  return 0;
}
