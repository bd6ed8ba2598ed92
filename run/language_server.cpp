/*
 * Builds, scrambles, checks and exchanges the fixed-size messages of the language server. Both
 * builders lay out plain text, put a check value in its last four bytes and scramble the whole;
 * the receiving side tests the size, unscrambles and then compares. RunServerRequest drives the
 * connection attempts while keeping the event loop alive, and AskLanguageServer uses it with the
 * default target. The run identifier ties an answer to its request, so it must stay unchanged
 * until the answer has been validated.
 */
#include "run/language_server.h"

#include <algorithm>
#include <fstream>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/random.h"
#include "platform/tcp.h"
#include "ui/status_panel.h"

namespace isp {

namespace {

// Plain char may be signed; without this cast, bytes from 0x80 up would enter the arithmetic as
// negative numbers.
std::uint8_t U8(char c) { return static_cast<std::uint8_t>(c); }

// Cuts as well as pads, so the result has exactly n bytes and the fields after it keep their
// offsets.
std::string Padded(std::string_view s, std::size_t n) {
  std::string r(s.substr(0, n));
  r.resize(n, ' ');
  return r;
}

template <std::size_t N> bool SameBytes(const std::array<std::uint8_t, N>& a, std::string_view b) {
  return b.size() == N && std::equal(a.begin(), a.end(), b.begin(),
                                     [](std::uint8_t x, char y) { return x == U8(y); });
}

} // namespace

std::array<std::uint8_t, 4> ServerCheckValue(std::string_view text, std::uint32_t start) {
  std::uint32_t v = start;
  // Leaving out the last four bytes lets the sender compute over a zero placeholder and the
  // receiver over the filled-in value. A text of four bytes or fewer yields the start value
  // itself.
  const std::size_t n = text.size() >= 4 ? text.size() - 4 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    AddWrap32(v, U8(text[i]));
    v = Rotl32(v, 1);
  }
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Each result byte feeds the next one, and the first is seeded with the text length modulo 256.
// With table[1] = 0x0F, the one-byte text 0x41 rotates to 0x82, plus length 1 is 0x83, XOR gives
// 0x8C, plus position 1 gives 0x8D.
void ScrambleServerText(std::string& text, const ServerKeyTable& table) {
  std::uint8_t previous = static_cast<std::uint8_t>(text.size());
  for (std::size_t i = 1; i <= text.size(); ++i) {
    std::uint8_t r = Rotl8(U8(text[i - 1]), 1);
    AddWrap8(r, previous);
    r = static_cast<std::uint8_t>(r ^ table[i % 7]);
    AddWrap8(r, static_cast<std::uint32_t>(i));
    text[i - 1] = static_cast<char>(r);
    previous = r;
  }
}

// Undoes the scrambling steps in reverse order. The chain runs over scrambled bytes, so c is kept
// before its place is overwritten.
void UnscrambleServerText(std::string& text, const ServerKeyTable& table) {
  std::uint8_t previous = static_cast<std::uint8_t>(text.size());
  for (std::size_t i = 1; i <= text.size(); ++i) {
    const std::uint8_t c = U8(text[i - 1]);
    std::uint8_t v = c;
    SubWrap8(v, static_cast<std::uint32_t>(i));
    v = static_cast<std::uint8_t>(v ^ table[i % 7]);
    SubWrap8(v, previous);
    v = Rotl8(v, 7); // right by one
    text[i - 1] = static_cast<char>(v);
    previous = c;
  }
}

std::string BuildServerRequest(const RunIdentifier& id, std::string_view firstField,
                               std::string_view secondField, const ServerSecrets& secrets) {
  std::string r(id.begin(), id.end());
  r += Padded(firstField, 112);
  r += Padded(secondField, 96);
  r.append(4, '\0');
  // The check value covers the plain text, so it has to be in place before scrambling: 12 + 112 +
  // 96 = 220 is its offset.
  const auto check = ServerCheckValue(r, secrets.checkStart);
  std::copy(check.begin(), check.end(), r.begin() + 220);
  ScrambleServerText(r, secrets.keyTable);
  return r;
}

std::optional<ServerRequest> ParseServerRequest(std::string request, const ServerSecrets& secrets) {
  // The fixed offsets below rely on this size test.
  if (request.size() != kServerRequestSize) return std::nullopt;
  UnscrambleServerText(request, secrets.keyTable);
  const auto check = ServerCheckValue(request, secrets.checkStart);
  if (!SameBytes(check, std::string_view(request).substr(220))) return std::nullopt;
  ServerRequest r;
  std::copy(request.begin(), request.begin() + 12, r.id.begin());
  r.firstField = request.substr(12, 112);
  r.secondField = request.substr(124, 96);
  return r;
}

std::string BuildServerAnswer(const RunIdentifier& id, const ServerSecrets& secrets,
                              std::array<std::uint8_t, 4> free) {
  // Layout: free bytes at 0, identifier at 4, grant text at 16, check value at 28. The check value
  // covers the free bytes, but ValidServerAnswer does not compare them with anything.
  std::string a(free.begin(), free.end());
  a.append(id.begin(), id.end());
  a += Padded(secrets.grantText, 12);
  a.append(4, '\0');
  const auto check = ServerCheckValue(a, secrets.checkStart);
  std::copy(check.begin(), check.end(), a.begin() + 28);
  ScrambleServerText(a, secrets.keyTable);
  return a;
}

bool ValidServerAnswer(std::string answer, const RunIdentifier& id, const ServerSecrets& secrets) {
  if (answer.size() != kServerAnswerSize) return false;
  UnscrambleServerText(answer, secrets.keyTable);
  const auto check = ServerCheckValue(answer, secrets.checkStart);
  return SameBytes(id, std::string_view(answer).substr(4, 12)) &&
         answer.compare(16, 12, Padded(secrets.grantText, 12)) == 0 &&
         SameBytes(check, std::string_view(answer).substr(28));
}

std::optional<ServerTarget> ParseAddressLine(std::string_view content) {
  const std::size_t end = content.find_first_of("\r\n");
  std::string_view line = content.substr(0, std::min<std::size_t>(end, 255));
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = line.substr(colon + 1);
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // test.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10u + static_cast<std::uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return ServerTarget{std::string(line.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

ServerTarget DefaultTarget(const Settings& settings) {
  return {settings.serverHost, settings.serverPort};
}

ServerTarget AddressFromFile(const std::string& path, const Settings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string content(256, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer ends the read early; gcount tells how many bytes really
    // arrived.
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (const auto t = ParseAddressLine(content)) return *t;
  }
  return DefaultTarget(settings);
}

bool RunServerRequest(ServerContext& ctx, const ServerRequestPlan& plan,
                      const std::function<void()>& afterAttempt) {
  const ServerSecrets secrets = ServerSecrets::From(ctx.settings);
  const std::uint32_t start = ctx.clock.nowMs();
  bool progressShown = plan.progressLine.empty();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    std::string answer;
    auto conn = ctx.tcp.connect(plan.target.host, plan.target.port);
    // The time limit starts after connect returns. Without a usable connection nothing is sent,
    // and the loop waits out attemptMs before the next attempt.
    const std::uint32_t opened = ctx.clock.nowMs();
    bool sent = false;
    for (;;) {
      if (!progressShown && ctx.clock.nowMs() - start >= 900) {
        ctx.panel.LXadd(plan.progressLine);
        progressShown = true;
      }
      if (conn && !sent && conn->active()) sent = conn->send(plan.request);
      ctx.events.processPending();
      if (conn && conn->active()) answer += conn->receive();
      // A connection the server closed can bring no answer any more.
      const bool closed = sent && !conn->active();
      if (answer.size() >= kServerAnswerSize || closed || ctx.stopped() ||
          ctx.clock.nowMs() - opened >= plan.attemptMs)
        break;
      ctx.events.idle(10);
    }
    if (conn) conn->close();
    if (answer.size() > Text::kMax) answer.resize(Text::kMax);
    if (ctx.stopped()) return false;
    // Runs after the last and the successful attempt too, before the answer is judged. It may
    // raise the stop flag, hence the second test, which discards even a valid answer.
    if (afterAttempt) afterAttempt();
    if (ctx.stopped()) return false;
    if (ValidServerAnswer(answer, ctx.runId, secrets)) return true;
  }
  return false;
}

bool AskLanguageServer(ServerContext& ctx) {
  ServerRequestPlan plan;
  plan.target = DefaultTarget(ctx.settings);
  plan.request = BuildServerRequest(ctx.runId, kAskPhrase, {}, ServerSecrets::From(ctx.settings));
  plan.progressLine = "Checking LANGUAGE SERVER";
  if (!RunServerRequest(ctx, plan)) return false;
  // Renewed only after success, because validation compares the answer with the identifier that
  // was sent.
  for (auto& b : ctx.runId)
    b = static_cast<std::uint8_t>(ctx.random.next(256));
  return true;
}

} // namespace isp
