#pragma once
// An in-memory serial system for the link tests: records what is written, serves what a test
// (or a device model hooked to onWrite) queues for reading.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace isp::test {

struct FakeWire {
  std::vector<std::string> writes; // one entry per write call
  std::deque<std::uint8_t> input;
  std::function<void(const std::string&)> onWrite;
  std::uint32_t baud = 0;
  Parity parity = Parity::None;
  bool dtr = false, rts = false, cts = false;
  bool gone = false; // the device vanished: reads false, writes fail
  int opens = 0;

  std::string written() const {
    std::string all;
    for (const auto& w : writes)
      all += w;
    return all;
  }
  void feed(const std::string& bytes) {
    for (const char c : bytes)
      input.push_back(static_cast<std::uint8_t>(c));
  }
};

class FakeLine final : public SerialLine {
public:
  explicit FakeLine(std::shared_ptr<FakeWire> w) : w_(std::move(w)) {}
  bool configure(std::uint32_t baud, Parity parity) override {
    w_->baud = baud;
    w_->parity = parity;
    return true;
  }
  std::size_t write(const std::uint8_t* data, std::size_t size) override {
    if (w_->gone) return 0;
    std::string s(reinterpret_cast<const char*>(data), size);
    w_->writes.push_back(s);
    if (w_->onWrite) w_->onWrite(s);
    return size;
  }
  bool readByte(std::uint8_t& byte) override {
    if (w_->gone || w_->input.empty()) return false;
    byte = w_->input.front();
    w_->input.pop_front();
    return true;
  }
  void setDtr(bool on) override { w_->dtr = on; }
  void setRts(bool on) override { w_->rts = on; }
  bool cts() override { return w_->cts; }
  bool hungUp() const override { return w_->gone; }

private:
  std::shared_ptr<FakeWire> w_;
};

class FakeSerialSystem final : public SerialSystem {
public:
  std::vector<std::string> ports{"COM1"};
  std::set<std::string> unopenable;
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  std::string lastOpened;

  std::set<std::string> paths; // device paths that are there, though no listing holds them
  // What a survey finds (the listed ports when empty) and why a port does not open.
  std::vector<Surveyed> surveyed;
  std::map<std::string, std::string> reasons;

  std::vector<Surveyed> survey(std::string& problem) override {
    if (surveyed.empty()) return SerialSystem::survey(problem);
    problem.clear();
    return surveyed;
  }
  std::string lastOpenFailure() const override {
    const auto it = reasons.find(failed_);
    return it != reasons.end() ? it->second : std::string();
  }

  std::vector<std::string> listPorts() override { return ports; }
  bool portExists(const std::string& name) override {
    return paths.count(name) != 0 || SerialSystem::portExists(name);
  }
  std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                   Parity parity) override {
    if (unopenable.count(name) != 0) {
      failed_ = name;
      return nullptr;
    }
    lastOpened = name;
    ++wire->opens;
    wire->dtr = wire->rts = false;
    auto line = std::make_unique<FakeLine>(wire);
    line->configure(baud, parity);
    return line;
  }

private:
  std::string failed_; // the last name that did not open
};

} // namespace isp::test
