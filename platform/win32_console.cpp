/*
 * Console, pipe and log file access on Windows, with stop requests brought to two callbacks. A
 * blocking handle is read by a thread that fills a buffer shared under a mutex, and an event tells
 * a waiting event loop that read() has something to take. InstallStopHandlers() stores the
 * callbacks first and then hooks the console events and the named stop event, both of which call
 * back on other threads. At exit the output is flushed and gEnded is set, which releases a close
 * event still waiting for the process.
 */
#include "platform/win32_console.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/win32_text.h"

namespace isp {

namespace {

HANDLE StdHandle(StdStream s) {
  switch (s) {
  case StdStream::Input: return GetStdHandle(STD_INPUT_HANDLE);
  case StdStream::Output: return GetStdHandle(STD_OUTPUT_HANDLE);
  case StdStream::Error: return GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
}

// The file type alone is not enough: the NUL device is a character device too, but has no console
// mode.
bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         GetConsoleMode(h, &mode) != 0;
}

void (*gInterrupt)() = nullptr;
void (*gTerminate)() = nullptr;
std::atomic<bool> gInterruptTerminates{false};
HANDLE gEnded = nullptr;       // set once the process has written its last words
HANDLE gStopRequest = nullptr; // the named event a gang sets

void Terminate() {
  if (gTerminate != nullptr) gTerminate();
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
  case CTRL_C_EVENT:
    if (gInterruptTerminates)
      Terminate();
    else if (gInterrupt != nullptr)
      gInterrupt();
    return TRUE;
  case CTRL_BREAK_EVENT: Terminate(); return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    // The process ends when this returns: give the run the time to stop and say so (the
    // system grants about 5 s to a closing console).
    Terminate();
    // AtExit() sets gEnded, so the wait ends early once the output is flushed; 4500 ms stays below
    // the system's own limit.
    WaitForSingleObject(gEnded, 4500);
    return TRUE;
  default: return FALSE;
  }
}

void AtExit() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Last, after the flushes: OnConsoleEvent() may return as soon as this is set, and the process
  // then ends.
  SetEvent(gEnded);
}

DWORD WINAPI WatchStopRequest(void*) {
  if (WaitForSingleObject(gStopRequest, INFINITE) == WAIT_OBJECT_0) Terminate();
  return 0;
}

class ThreadedInput final : public InputStream {
public:
  ThreadedInput(HANDLE source, bool owned) : state_(std::make_shared<State>()) {
    state_->source = source;
    state_->owned = owned;
    state_->console = IsConsole(source);
    // Manual reset: the event stays set until read() has drained the buffer, however many waits it
    // wakes.
    state_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~ThreadedInput() override {
    if (thread_ == nullptr) return;
    // A read under way is given up; the thread keeps the state alive if it lingers.
    CancelSynchronousIo(thread_);
    if (state_->owned) WaitForSingleObject(thread_, 1000);
    CloseHandle(thread_);
  }
  // Returns the bytes copied, 0 when nothing has arrived yet, or -1 at the end, which is told only
  // after the buffer is empty. With 10 bytes waiting and size 4, the calls give 4, 4 and 2, then 0
  // or -1.
  std::ptrdiff_t read(char* data, std::size_t size) override {
    start();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->data.empty()) {
      const std::size_t n = std::min(size, state_->data.size());
      state_->data.copy(data, n);
      state_->data.erase(0, n);
      // After the end the event stays set, so a waiting loop keeps waking until it has seen the
      // -1.
      if (state_->data.empty() && !state_->ended) ResetEvent(state_->ready);
      return static_cast<std::ptrdiff_t>(n);
    }
    if (state_->ended) return -1;
    ResetEvent(state_->ready);
    return 0;
  }
  WaitHandle waitHandle() const override {
    start();
    return WaitHandle::fromNative(reinterpret_cast<std::intptr_t>(state_->ready));
  }

private:
  // Reading starts at the first use: a console nobody asks anything of is left alone (a
  // pending read would echo what is typed).
  void start() const {
    if (started_) return;
    started_ = true;
    // The thread gets its own reference through the heap, which Run() takes over and deletes; if
    // no thread starts, it is deleted here.
    auto* arg = new std::shared_ptr<State>(state_);
    thread_ = CreateThread(nullptr, 0, &ThreadedInput::Run, arg, 0, nullptr);
    if (thread_ == nullptr) {
      delete arg;
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Without a thread nothing will ever arrive, so the stream reports its end instead of
      // leaving the reader waiting.
      state_->ended = true;
      SetEvent(state_->ready);
    }
  }

  struct State {
    std::mutex mutex;
    std::string data;
    bool ended = false;
    HANDLE ready = nullptr;
    HANDLE source = nullptr;
    bool owned = false;
    bool console = false;
    // Runs when both the stream and the thread have let go, so neither handle is closed while the
    // thread still uses it.
    ~State() {
      if (ready != nullptr) CloseHandle(ready);
      if (owned && source != nullptr) CloseHandle(source);
    }
  };

  static DWORD WINAPI Run(void* p) {
    const std::shared_ptr<State> s = *static_cast<std::shared_ptr<State>*>(p);
    delete static_cast<std::shared_ptr<State>*>(p);
    std::vector<char> buf(4096);
    for (;;) {
      DWORD n = 0;
      // A successful read need not touch the last error; clearing it keeps an old
      // ERROR_OPERATION_ABORTED from being taken for this read's.
      SetLastError(0);
      const BOOL ok = ReadFile(s->source, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
      // Ctrl+C at a console ends its read with nothing: that is a Stop, not the end.
      if (ok && n == 0 && s->console && GetLastError() == ERROR_OPERATION_ABORTED) continue;
      // Taken only after the blocking ReadFile, so read() never waits for input to arrive.
      std::lock_guard<std::mutex> lock(s->mutex);
      if (!ok || n == 0) {
        s->ended = true;
        SetEvent(s->ready);
        return 0;
      }
      s->data.append(buf.data(), n);
      SetEvent(s->ready);
    }
  }

  std::shared_ptr<State> state_;
  mutable bool started_ = false;
  mutable HANDLE thread_ = nullptr;
};

class HandleWriter final : public LocalPipe::Writer {
public:
  explicit HandleWriter(HANDLE h) : h_(h) {}
  ~HandleWriter() override { close(); }
  bool write(const std::string& bytes) override {
    std::size_t done = 0;
    // A write may take only part of the bytes; the loop goes on from there. An empty string
    // succeeds as long as the handle is open.
    while (h_ != nullptr && done < bytes.size()) {
      DWORD n = 0;
      if (!WriteFile(h_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                     nullptr) ||
          n == 0)
        return false;
      done += n;
    }
    return h_ != nullptr;
  }
  void close() override {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

private:
  HANDLE h_;
};

class HandleAppendFile final : public AppendFile {
public:
  explicit HandleAppendFile(HANDLE h) : h_(h) {}
  ~HandleAppendFile() override { CloseHandle(h_); }
  bool append(const std::string& text) override {
    // A handle with append access only: the system puts each write at the end whole.
    DWORD n = 0;
    // One call for the whole text, and a short write counts as failure: writing the rest
    // separately could let another process's line in between.
    return WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
           n == text.size();
  }

private:
  HANDLE h_;
};

} // namespace

std::wstring win32::StopRequestName(DWORD pid) {
  return L"Local\\isp-stop-" + std::to_wstring(pid);
}

std::unique_ptr<InputStream> win32::MakeThreadedInput(HANDLE source, bool owned) {
  return std::make_unique<ThreadedInput>(source, owned);
}

void PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

bool IsTerminal(StdStream s) { return IsConsole(StdHandle(s)); }

int TerminalColumns(StdStream s, int fallback) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(StdHandle(s), &info)) return fallback;
  // Both window edges are inclusive: 0 to 119 makes 120 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : fallback;
}

bool EnableTerminalEscapes(StdStream s) {
  const HANDLE h = StdHandle(s);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void InstallStopHandlers(void (*interrupt)(), void (*terminate)()) {
  gInterrupt = interrupt;
  gTerminate = terminate;
  // The hooks are installed once; a later call only replaces the two callbacks. gEnded has to
  // exist before the console handler that waits on it is registered.
  if (gEnded == nullptr) {
    gEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atexit(AtExit);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // Opened when a gang asked before we got here: it is set already then.
    gStopRequest =
        CreateEventW(nullptr, TRUE, FALSE, win32::StopRequestName(GetCurrentProcessId()).c_str());
    if (gStopRequest != nullptr) {
      const HANDLE t = CreateThread(nullptr, 0, WatchStopRequest, nullptr, 0, nullptr);
      if (t != nullptr) CloseHandle(t);
    }
  }
}

void TreatInterruptAsTerminate() { gInterruptTerminates = true; }

std::string ExecutablePath(const char* argv0) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return argv0 != nullptr ? argv0 : "";
    // A result equal to the size means the path was cut off, so the buffer doubles (260, then 520)
    // and the call is repeated.
    if (n < path.size()) {
      path.resize(n);
      return win32::Utf8(path);
    }
    path.resize(path.size() * 2);
  }
}

std::unique_ptr<InputStream> StandardInputStream() {
  return win32::MakeThreadedInput(GetStdHandle(STD_INPUT_HANDLE), false);
}

LocalPipe MakeLocalPipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return {};
  // Each end owns its handle. Closing the writer ends the thread's read, and the stream then
  // reports its end once the remaining bytes are taken.
  return {win32::MakeThreadedInput(r, true), std::make_unique<HandleWriter>(w)};
}

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& why) {
  // Creates the file when it does not exist. The sharing flags let other processes read, append
  // to, rename or delete it while it is open here.
  const HANDLE h = CreateFileW(win32::Wide(path).c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "cannot open the log file " + path + ": " + win32::ErrorText(GetLastError());
    return nullptr;
  }
  return std::make_unique<HandleAppendFile>(h);
}

} // namespace isp
