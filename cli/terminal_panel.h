#pragma once
// The status panel drawn as terminal lines. On a terminal the last line stays open and is
// redrawn in place (status, progress) with colours and bold from the attributes; in a log
// (output not a terminal) each line is written once in plain text when it is complete, and
// progress only every few percent.
#include <functional>
#include <ostream>
#include <string>

#include "ui/status_panel.h"

namespace isp::cli {

class TerminalPanel final : public StatusPanelListener {
public:
  // terminal: ANSI colours and in-place redraw. logStep: percent between progress lines in
  // a log.
  TerminalPanel(std::ostream& out, bool terminal, int logStep = 25);
  ~TerminalPanel() override;
  TerminalPanel(const TerminalPanel&) = delete;
  TerminalPanel& operator=(const TerminalPanel&) = delete;

  void panelCleared(const StatusPanel& panel) override;
  void lineAdded(const StatusPanel& panel, int row, bool scrolled) override;
  void lineChanged(const StatusPanel& panel, int row) override;
  void progressDrawn(const StatusPanel& panel, int row, int percent) override;

  // A text shown after a line's percentage (time left, rate) in at most room characters;
  // none when not set.
  void setProgressNote(std::function<std::string(int row, int percent, std::size_t room)> note) {
    progressNote_ = std::move(note);
  }
  // The terminal's width now, asked at every line drawn, so that a window made narrower is
  // followed: a line never reaches the last column, since a wrapped line cannot be redrawn in
  // place. Not set: no limit.
  void setWidth(std::function<int()> columns) { width_ = std::move(columns); }

  // Ends the line being drawn so that other output (a question) starts on a line of its own;
  // the next change of that line draws it afresh below.
  void interrupt();

  // One line as the terminal shows it. ansi: colours, bold and the progress shading from
  // column shadeFrom on (-1: none); plain: trailing spaces dropped. Control characters
  // become '?' so that texts from a device cannot steer the terminal.
  static std::string render(const StatusPanel::Line& line, bool ansi, int shadeFrom = -1);
  // The line in at most width characters: its trailing spaces go first, then the widest gap
  // between its words narrows (the status stays at the end), then the end is cut.
  static StatusPanel::Line fit(const StatusPanel::Line& line, std::size_t width);

private:
  void draw(const StatusPanel& panel, int row);
  void emitPending();

  std::ostream& out_;
  bool terminal_;
  int logStep_;
  bool open_ = false;     // terminal: the cursor stands on the last line
  std::string pending_;   // log: the last line, not yet written in its latest form
  bool dirty_ = false;    // log: pending_ changed since it was last written
  int loggedPercent_ = 0; // log: progress last written for this line
  std::function<std::string(int, int, std::size_t)> progressNote_;
  std::function<int()> width_;
  int notePercent_ = -1; // the last line's progress, for its note; -1: no note
};

// Printable form of a text for a terminal: control characters (but not the newlines when
// keepNewlines) become '?'.
std::string printable(std::string_view s, bool keepNewlines = false);
// Printable form of what a person typed (an argument, a command): control characters and bytes
// of 0x80 and above become '?', and past max bytes it is cut and ends in "...".
std::string printableInput(std::string_view s, std::size_t max = std::string_view::npos);

} // namespace isp::cli
