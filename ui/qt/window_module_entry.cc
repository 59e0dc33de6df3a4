// The entry of norreld-window.so: the Qt application and the window's front
// for the program that loaded the module.
#include <QApplication>

#include "ui/qt/qt_front.h"
#include "ui/window_module.h"

namespace norrel {
namespace {

int run_window(int argc, char** argv, WindowBody body, void* context) {
  QApplication app(argc, argv);
  QtFront front;
  return body(front, front, context);
}

constexpr WindowModuleEntry kEntry{kWindowModuleAbi, NORREL_VERSION, run_window};

}  // namespace
}  // namespace norrel

extern "C" const norrel::WindowModuleEntry* norrel_window_module() { return &norrel::kEntry; }
