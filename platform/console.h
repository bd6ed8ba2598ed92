#pragma once
// The process's console and its standard streams, the stop requests of the person at it (or
// of a supervisor), and the executable's own path: what a front end needs of the system beyond
// the platform services of the logic.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/events.h"

namespace isp {

enum class StdStream { Input, Output, Error };

// Sets the console up for the tool's text, UTF-8 (a Windows console shows its own code page
// otherwise); nothing to do elsewhere.
void PrepareConsole();
// The stream is a terminal (a console on Windows) that a person reads or types at.
bool IsTerminal(StdStream s);
// Columns of the terminal on s, or fallback when it is none.
int TerminalColumns(StdStream s, int fallback = 80);
// Lets the terminal on s take the escape sequences of colours and redrawn lines; false when it
// cannot (an old console): the output must be plain then.
bool EnableTerminalEscapes(StdStream s);

// A closed standard stream must never end or misdirect a run: a write to a pipe nobody reads
// any more fails instead of ending the process, and a standard stream that is not open at
// all is opened on the null device, so that no port or file the tool opens later takes its
// place and receives text meant for a person. Call first thing in main(). Says which of them
// were not open.
struct ClosedStreams {
  bool in = false, out = false, err = false;
};
ClosedStreams PrepareStandardStreams();

// Stop requests, each handler run on a signal or a system thread (so it may only set atomic
// flags): interrupt is Ctrl+C; terminate is a supervisor or the terminal going away (SIGTERM,
// SIGHUP; Ctrl+Break, the console window closing, logoff, shutdown, and a gang's stop). A
// console that closes ends the process once its handler returns, so there the handler waits
// for the process to end by itself, with its last line (up to the few seconds the system
// grants).
void InstallStopHandlers(void (*interrupt)(), void (*terminate)());
// Ctrl+C from now on as terminate (the gang: every port stops on it).
void TreatInterruptAsTerminate();

// The running executable's path (argv0 serves where the system cannot tell).
std::string ExecutablePath(const char* argv0);

// Bytes from a stream of the system (standard input, a pipe) without blocking the caller.
class InputStream {
public:
  virtual ~InputStream() = default;
  // Up to size bytes that have arrived: their count; 0 when none has yet; -1 at the end of the
  // stream (or when it failed).
  virtual std::ptrdiff_t read(char* data, std::size_t size) = 0;
  // Ready while read() has bytes or the end to report; for EventLoop::watch.
  virtual WaitHandle waitHandle() const = 0;
};

// The process's standard input.
std::unique_ptr<InputStream> StandardInputStream();

// A pipe within the process (for tests): what write() puts in comes out of in.
struct LocalPipe {
  std::unique_ptr<InputStream> in;
  class Writer {
  public:
    virtual ~Writer() = default;
    virtual bool write(const std::string& bytes) = 0;
    // The end of the stream for the reader.
    virtual void close() = 0;
  };
  std::unique_ptr<Writer> out;
};
LocalPipe MakeLocalPipe();

// A file opened for appending: each append() is one write of the whole text at the file's
// end, so the lines of processes sharing the file never mix.
class AppendFile {
public:
  virtual ~AppendFile() = default;
  virtual bool append(const std::string& text) = 0;
};
// Created when missing; nullptr with the reason in why when it cannot be opened.
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& why);

} // namespace isp
