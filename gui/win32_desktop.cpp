#include <windows.h>

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>

#include "gui/desktop.h"

namespace isp::gui {

namespace {

bool Usable(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

} // namespace

void PrepareDesktop(bool picture) {
  // A window program gets no console of its own. Started from one, it writes its hint and last
  // line there, unless its output goes elsewhere already (a station's pipe or file).
  if (!Usable(STD_OUTPUT_HANDLE) && !Usable(STD_ERROR_HANDLE) &&
      AttachConsole(ATTACH_PARENT_PROCESS)) {
    const HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      SetStdHandle(STD_OUTPUT_HANDLE, out);
      SetStdHandle(STD_ERROR_HANDLE, out);
      FILE* f = nullptr;
      (void)freopen_s(&f, "CONOUT$", "w", stdout);
      (void)freopen_s(&f, "CONOUT$", "w", stderr);
    }
  }
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return;
  // FreeType draws the window's own fonts, as on Linux, so that every text keeps the sizes the
  // layout is made for; a picture needs no display.
  qputenv("QT_QPA_PLATFORM", picture ? "offscreen" : "windows:fontengine=freetype");
}

bool HasDisplay() { return true; }

} // namespace isp::gui
