// isp-gui: the window of the tool. With a port number (and a mode word) it programs the device
// at once and ends with the same exit status as isp.
#include "gui/app.h"

int main(int argc, char** argv) { return isp::gui::RunGui(argc, argv); }
