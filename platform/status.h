// The result of an operation that can fail: success, or the name of the step
// that failed and its errno. Internal interfaces return it where a caller
// must say what failed; the doors whose results are fixed (1/0, 0/-1/-2) keep
// theirs.
#pragma once

#include <cstring>
#include <string>

namespace norrel {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  // step: a literal naming the failed call ("bind", "IP_ADD_MEMBERSHIP").
  static Status Error(const char* step, int err) { return Status(step, err); }

  bool ok() const { return step_ == nullptr; }
  const char* step() const { return step_ ? step_ : ""; }
  int error() const { return err_; }
  // "step: strerror(errno)", or "ok".
  std::string text() const {
    if (ok()) return "ok";
    char buf[128];
    return std::string(step_) + ": " + strerror_r(err_, buf, sizeof buf);
  }

 private:
  Status(const char* step, int err) : step_(step), err_(err) {}
  const char* step_ = nullptr;
  int err_ = 0;
};

}  // namespace norrel
