#include "ui/headless_front.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <stop_token>

#include "core/messages.h"
#include "core/service.h"
#include "core/workers.h"
#include "platform/service_notify.h"

namespace norrel {

// Our own paint request travels through the queue like a posted message.
constexpr int kMsgPaint = 15;

HeadlessFront::HeadlessFront(std::FILE* out, std::FILE* err)
    : out_(out),
      err_(err),
      loop_([this](int msg, intptr_t w, intptr_t l) { deliver(msg, w, l); }) {}

HeadlessFront::~HeadlessFront() {
  set_dialog_poster(nullptr);
  loop_.close();
}

void HeadlessFront::run_modal(Dialog& dialog) {
  dialog_ = &dialog;
  ended_ = false;
  visible_ = false;
  (void)std::fprintf(out_, "norreld: no window (headless); SIGINT or SIGTERM ends the service\n");
  (void)std::fflush(out_);
  set_control_text(kIdStatusLine, kWelcomeText);
  set_dialog_poster(
      [this](int msg, intptr_t wparam, intptr_t lparam) { post(msg, wparam, lparam); });
  // Headless, nobody can pick another interface: a channel that does not
  // open at the start ends the dialog (and the station, with a failure).
  if (!dialog.on_start()) ended_ = true;
  // A dialog comes up visible after its start, and is painted.
  if (!ended_) {
    visible_ = true;
    request_paint();
  }
  int beat = service_beat().join();
  while (!ended_) {
    loop_.run_once(std::chrono::milliseconds(500));
    service_beat().beat(beat);
  }
  service_beat().leave(beat);
  set_dialog_poster(nullptr);
  loop_.watch_readable(-1, MSG_CHANNEL_READ);
  dialog_ = nullptr;
}

void HeadlessFront::deliver(int msg, intptr_t wparam, intptr_t lparam) {
  if (ended_ || !dialog_) return;
  if (msg == kMsgPaint) {
    paint_pending_ = false;
    if (visible_) dialog_->on_paint();
    return;
  }
  dialog_->on_message(msg, wparam, lparam);
}

void HeadlessFront::watch_socket(int fd) { loop_.watch_readable(fd, MSG_CHANNEL_READ); }

void HeadlessFront::set_control_text(int id, std::string_view text) {
  std::string* shown = id == kIdStatusLine ? &status_ : id == kIdOnlineInfo ? &online_ : nullptr;
  if (!shown || *shown == text) return;
  shown->assign(text);
  (void)std::fprintf(out_, "%s: %s\n", id == kIdStatusLine ? "status" : "online", shown->c_str());
  (void)std::fflush(out_);
}

bool HeadlessFront::show_window(bool show) {
  bool was = visible_;
  visible_ = show;
  if (show && !was) request_paint();
  return was;
}

void HeadlessFront::move_window(int left, int top, bool repaint) {
  int w = window_.width(), h = window_.height();
  window_ = Rect{left, top, left + w, top + h};
  if (repaint) request_paint();
}

void HeadlessFront::request_paint() {
  if (paint_pending_) return;
  paint_pending_ = true;
  post(kMsgPaint, 0, 0);
}

void HeadlessFront::message_box(std::string_view text, MessageIcon) {
  (void)std::fprintf(err_, "%s: %.*s\n", kCaption, static_cast<int>(text.size()), text.data());
  (void)std::fflush(err_);
}

void HeadlessFront::post(int msg, intptr_t wparam, intptr_t lparam) {
  loop_.post(msg, wparam, lparam);
}

namespace {
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void block_exit_signals() {
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_exit_signal_watcher(const DialogSession& session, std::function<void()> on_hangup) {
  return worker_start(WorkerKind::kOther,
                      [&session, on_hangup = std::move(on_hangup)](const std::stop_token& stop) {
                        sigset_t set = watched_signals();
                        bool signalled = false;
                        const timespec tick{0, 200L * 1000 * 1000};
                        while (!stop.stop_requested() && !session.ended.load()) {
                          int sig = sigtimedwait(&set, nullptr, &tick);
                          if (sig == SIGHUP) {
                            if (on_hangup) on_hangup();
                          } else if (sig > 0) {
                            signalled = true;
                          }
                          // Keep pressing Exit until the dialog has ended: a press posted before
                          // the dialog's queue exists is lost.
                          if (signalled) post_to_dialog(kMsgCommand, kIdExit, 0);
                        }
                      });
}

}  // namespace norrel
