// The operator window as a module of its own (modules/norreld-window.so in
// the program's folder), so that the station itself links no window system:
// the module is loaded only when a display is there. Its references to the dialog logic
// (Dialog::on_*, ComboModel, the dialog poster) are resolved against the
// program, which exports them.
//
// Thread contract: load and run on the main thread (the window system wants
// it); a module is never unloaded, since window-system libraries leave exit
// handlers behind.
#pragma once

#include <functional>
#include <string>

#include "ui/dialog.h"

namespace norrel {

inline constexpr char kWindowModuleFile[] = "modules/norreld-window.so";
inline constexpr char kWindowModuleSymbol[] = "norrel_window_module";
// Raised whenever DialogFront, DialogView or this entry changes shape.
inline constexpr int kWindowModuleAbi = 2;

// body runs on the calling thread with the window's front and view, inside
// the window system's application object made from argc and argv.
using WindowBody = int (*)(DialogFront& front, DialogView& view, void* context);
struct WindowModuleEntry {
  int abi;
  const char* version;  // the build's version; a module of another is refused
  int (*run)(int argc, char** argv, WindowBody body, void* context);
};
extern "C" {
using WindowModuleEntryFunction = const WindowModuleEntry*();
}

class WindowModule {
 public:
  WindowModule() = default;
  // dir + kWindowModuleFile, built for `version`. On failure error() says why.
  static WindowModule load(const std::string& dir, const char* version);

  bool loaded() const { return entry_ != nullptr; }
  // "no modules/norreld-window.so in DIR", a loader's message, a mismatch.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // Runs body in the window; only when loaded().
  int run(int argc, char** argv, std::function<int(DialogFront&, DialogView&)> body) const;

 private:
  const WindowModuleEntry* entry_ = nullptr;
  std::string path_;
  std::string error_;
};

}  // namespace norrel
