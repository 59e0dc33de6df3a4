#include "ui/window_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace norrel {

WindowModule WindowModule::load(const std::string& dir, const char* version) {
  WindowModule m;
  m.path_ = dir + kWindowModuleFile;
  struct stat st {};
  if (stat(m.path_.c_str(), &st) != 0) {
    m.error_ = errno == ENOENT ? std::string("no ") + kWindowModuleFile + " in " + dir
                               : m.path_ + ": " + std::strerror(errno);
    return m;
  }
  // Every reference resolved now: a module that does not fit this program
  // fails here, not in the middle of the operator's session.
  void* handle = dlopen(m.path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    m.error_ = why ? why : m.path_ + " cannot be loaded";
    return m;
  }
  auto* fn = reinterpret_cast<WindowModuleEntryFunction*>(dlsym(handle, kWindowModuleSymbol));
  const WindowModuleEntry* entry = fn ? fn() : nullptr;
  if (!entry) {
    m.error_ = m.path_ + " has no " + kWindowModuleSymbol;
  } else if (entry->abi != kWindowModuleAbi || !entry->run) {
    m.error_ = m.path_ + " has interface " + std::to_string(entry->abi) + ", norreld wants " +
               std::to_string(kWindowModuleAbi);
  } else if (!entry->version || std::strcmp(entry->version, version) != 0) {
    m.error_ = m.path_ + " is of version " + (entry->version ? entry->version : "(none)") +
               ", norreld of " + version;
  } else {
    m.entry_ = entry;
    return m;
  }
  dlclose(handle);  // nothing of it has run
  return m;
}

int WindowModule::run(int argc, char** argv,
                      std::function<int(DialogFront&, DialogView&)> body) const {
  using Body = std::function<int(DialogFront&, DialogView&)>;
  auto call = [](DialogFront& front, DialogView& view, void* context) {
    return (*static_cast<Body*>(context))(front, view);
  };
  return entry_->run(argc, argv, call, &body);
}

}  // namespace norrel
