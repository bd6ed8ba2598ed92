#pragma once
// The status panel drawn from its model: a fixed-pitch grid on the button face, each character
// in the colour and weight of its attribute, and the last line shaded from the percentage to
// the right edge while it shows progress. It repaints at once on every change, so the panel is
// current even while the run does not return to the message loop.
#include <QWidget>

#include <functional>
#include <string>

#include "ui/status_panel.h"

namespace isp::gui {

QColor ToQColor(Colour c);
Colour FromQColor(const QColor& c);
// Characters of a progress line up to the end of the step's name (before its percentage).
int StepNameEnd(const QString& line);

class StatusView final : public QWidget, public StatusPanelListener {
public:
  StatusView(StatusPanel& panel, QWidget* parent);
  ~StatusView() override;
  StatusView(const StatusView&) = delete;
  StatusView& operator=(const StatusView&) = delete;

  // Tells the model this view's size, character size and colours (before LXinit).
  void describeTo(StatusPanel& panel) const;
  // What a progress line shows ahead of its percentage, where it has room (rate, time left):
  // asked with the row, the percentage and the characters free; nothing by default.
  using ProgressNote = std::function<std::string(int row, int percent, std::size_t room)>;
  void setProgressNote(ProgressNote note) { note_ = std::move(note); }
  // The note drawn last beside a percentage; empty when none fitted.
  const QString& shownNote() const { return shownNote_; }

  void panelCleared(const StatusPanel&) override { repaint(); }
  void lineAdded(const StatusPanel&, int row, bool scrolled) override {
    // A scroll moves every line; a new line below the others changes only its own row.
    if (scrolled)
      repaint();
    else
      repaintRow(row);
  }
  void lineChanged(const StatusPanel&, int row) override { repaintRow(row); }
  void progressDrawn(const StatusPanel&, int row, int) override { repaintRow(row); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void repaintRow(int row);
  StatusPanel& panel_;
  ProgressNote note_;
  QString shownNote_;
};

} // namespace isp::gui
