#pragma once
// Fonts and style of every window of the tool. Fixed font families of the DejaVu set stand in
// for the system fonts of the layout (a sans serif of 8 points, a fixed pitch of 10 and 11), at
// pixel sizes for 96 dots per inch, so that the window keeps its sizes and looks the same on
// every machine.
#include <QApplication>
#include <QFont>
#include <QString>

#include <string_view>

namespace isp::gui {

QFont UiFont();             // controls: 8 points
QFont QuestionFont();       // the question of the choice dialog: 10 points
QFont MonoFont(int pixels); // fixed pitch
QFont PanelFont();          // status panel: 10 points
QFont CaptionFont();        // version caption: 11 points bold, 15 pixels high

// Fusion style, its own palette and the controls' font, whatever the desktop's theme.
void ApplyLook();

// A text of the logic (bytes, one character each) for the window; control characters other than
// line ends become '?', so that a device's text cannot disturb the layout.
QString FromBytes(std::string_view bytes, bool keepLineEnds = false);
std::string ToBytes(const QString& text);

} // namespace isp::gui
