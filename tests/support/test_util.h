// Small fixtures shared by the unit tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/thread_annotations.h"

namespace norrel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/norrel-test-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data()) ? buf.data() : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path with a trailing "/", as directory settings want it.
  std::string dir() const { return path_ + "/"; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Collects every log message (text after "tag[pid]: ") while alive.
class LogCapture {
 public:
  LogCapture() {
    log_set_observer([this](int pri, std::string_view msg) {
      MutexLock lock(mu_);
      lines_.push_back({pri, std::string(msg)});
    });
  }
  ~LogCapture() { log_set_observer(nullptr); }
  struct Line {
    int priority;  // as written: facility included (7 -> 15)
    std::string text;
  };
  std::vector<Line> lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Line& l : lines()) t.push_back(l.text);
    return t;
  }
  bool contains(const std::string& text) const {
    for (const Line& l : lines())
      if (l.text == text) return true;
    return false;
  }

 private:
  mutable Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

}  // namespace norrel::testing
