#pragma once
// USB HID devices served over a Unix-domain stream socket: the simulator's devices for
// end-to-end tests of the real executables (ISP_HID_SOCKET names the socket).
//
// Wire protocol. Every message is a frame: a 4-byte big-endian length N (1 to kMaxFrame), then
// N bytes: a kind byte and its payload. Integers are big-endian; a string is a 1-byte length
// and its bytes.
//   tool -> device server
//     'E'            enumerate; answered by 'L'
//     'O' path       open the device listed with this path (the rest of the frame); answered
//                    by 'A' or 'R'. One handle per connection: an 'O' replaces the one before
//     'W' report     an output report to the open device, report ID first; no answer
//     'C'            the tool closed its device
//   device server -> tool
//     'L' n, n times {u16 vendor, u16 product, str path, str product, str serial, str maker}
//     'A' u8 numbered, then {u8 id, u16 length} for each output report
//                    opened; numbered is 1 when reports carry their ID, each length counts the
//                    ID byte
//     'R' u8 why     not opened; why is a HidOpenError (1 no access, 2 busy, 3 gone, 4 other)
//     'I' report     an input report of the open device
//     '+' path       a device arrived
//     '-' path       a device left
//     'X'            the open device has gone; it takes no more reports
// Either side treats a malformed frame, or a connection that drops, as the devices gone and
// closes the connection; the tool tries a new one no sooner than kReconnectMs later. Every wait
// for the other side has a bound.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/events.h"
#include "platform/hid.h"

namespace isp {

namespace hidsock {

constexpr std::size_t kMaxFrame = 4096;
// How long a side waits for the other to take a frame, or to answer a request.
constexpr std::uint32_t kSendMs = 1000;
constexpr std::uint32_t kAnswerMs = 500;
constexpr std::uint32_t kReconnectMs = 500;

using Bytes = std::vector<std::uint8_t>;

// The frame of this kind and payload, length first.
Bytes Frame(char kind, std::span<const std::uint8_t> payload = {});
Bytes EncodeList(const std::vector<HidDeviceInfo>& devices);
// False when the payload is no list.
bool DecodeList(std::span<const std::uint8_t> payload, std::vector<HidDeviceInfo>& out);

// Collects bytes from the stream and cuts them into frames (kind byte first).
class FrameReader {
public:
  void feed(const std::uint8_t* data, std::size_t size);
  // The next whole frame; nothing when none is complete yet. bad() once a length is out of
  // range: the stream cannot be trusted any more.
  std::optional<Bytes> next();
  bool bad() const { return bad_; }

private:
  Bytes buf_;
  bool bad_ = false;
};

// Writes all of frame to a non-blocking socket within timeoutMs; false when it could not.
bool SendAll(int fd, const Bytes& frame, std::uint32_t timeoutMs = kSendMs);

} // namespace hidsock

class SocketHidSystem final : public HidSystem {
public:
  // Connects to the server at path now, and again at an enumeration while not connected.
  SocketHidSystem(EventLoop& events, std::string path);
  ~SocketHidSystem() override;
  SocketHidSystem(const SocketHidSystem&) = delete;
  SocketHidSystem& operator=(const SocketHidSystem&) = delete;

  std::vector<HidDeviceInfo> enumerate() override;
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) override;
  HidOpenFailure lastOpenFailure() const override { return openFailure_; }
  void setChangeHandler(std::function<void(const HidChange&)> h) override;

  bool connected() const { return fd_ >= 0; }

  // How often the connection is read while it is open (or a change is still to be told).
  static constexpr std::uint32_t kReadEveryMs = 4;

private:
  class Device;
  bool connect();
  void drop(); // the connection is gone, and with it the device
  // Sends the request and waits (bounded) for its answer, one of the kinds given; nothing when
  // none came and the connection was dropped.
  std::optional<hidsock::Bytes> request(char kind, std::span<const std::uint8_t> payload,
                                        std::string_view answers);
  bool readAvailable();
  // An event frame; false when it is none (a protocol fault).
  bool event(const hidsock::Bytes& frame);
  void poll();
  void startTimer();

  EventLoop& events_;
  std::string path_;
  int fd_ = -1;
  hidsock::FrameReader reader_;
  std::set<Device*> devices_;
  Device* current_ = nullptr; // the handle the server has open
  std::function<void(const HidChange&)> change_;
  std::set<std::string> known_;      // paths told as present
  std::deque<HidChange> pending_;    // told from processPending
  std::uint64_t connectAfterMs_ = 0; // no new connection before this
  HidOpenFailure openFailure_;
  void note(HidChange::Kind kind, const std::string& path);
  EventLoop::TimerId timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // devices may outlive us
};

// The front ends' HID system: the devices on the socket at socketPath when it names one
// (ISP_HID_SOCKET, a testing aid), else the system's own through hidapi.
std::unique_ptr<HidSystem> FrontEndHidSystem(EventLoop& events, const char* socketPath);

} // namespace isp
