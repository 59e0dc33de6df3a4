#include "ui/qt/qt_front.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"

namespace norrel {
namespace {

// Dialog units: a quarter of the average character width, an eighth of the
// character height of the dialog's font.
struct DialogUnits {
  int base_x = 6, base_y = 13;
  explicit DialogUnits(const QFont& font) {
    QFontMetrics fm(font);
    static const QString kAlphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    base_x = (fm.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
    base_y = fm.height();
  }
  QRect rect(int x, int y, int w, int h) const {
    return QRect(x * base_x / 4, y * base_y / 8, w * base_x / 4, h * base_y / 8);
  }
};

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class DialogWindow : public QDialog {
 public:
  explicit DialogWindow(QtFront::Impl* impl) : impl_(impl) {}
  void showEvent(QShowEvent* event) override;
  void reject() override;  // Esc
  void closeEvent(QCloseEvent* event) override;
  bool ended = false;

 private:
  QtFront::Impl* impl_;
};

}  // namespace

struct QtFront::Impl {
  QtFront* self = nullptr;
  QPointer<DialogWindow> window;
  QEventLoop* loop = nullptr;
  std::map<int, QWidget*> controls;
  QComboBox* combo = nullptr;
  ComboModel model;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void()> on_shown;
  bool paint_pending = false;
  bool ended = false;
  Dialog* dialog = nullptr;  // while run_modal runs

  // Every handler runs through here, so the list shown follows the model.
  template <typename Fn>
  void dispatch(Fn&& fn) {
    if (!dialog) return;
    fn(*dialog);
    sync_combo();
  }

  void sync_combo() {
    if (!combo) return;
    QStringList now;
    for (const auto& e : model.entries()) now << qtext(e);
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
    QSignalBlocker block(combo);
    if (now != shown) {
      combo->clear();
      combo->addItems(now);
    }
    if (combo->currentIndex() != model.selected()) combo->setCurrentIndex(model.selected());
    if (model.selected() < 0 && !combo->currentText().isEmpty()) combo->setEditText(QString());
  }

  // The dialog's paint: when the window comes up and when the logic asks.
  // Qt also repaints for hover effects and under closing popups, where the
  // list's refill would undo the operator's unapplied choice; those paints
  // are the widgets' own business. Deferred, because the handler may hide
  // the window. A hidden window is not painted.
  void paint_later() {
    if (paint_pending) return;
    paint_pending = true;
    QTimer::singleShot(0, window, [this] {
      paint_pending = false;
      if (!ended && window->isVisible()) dispatch([](Dialog& d) { d.on_paint(); });
    });
  }

  void build();
};

namespace {

void DialogWindow::showEvent(QShowEvent* event) {
  impl_->paint_later();
  QDialog::showEvent(event);
}

void DialogWindow::reject() {
  impl_->dispatch([](Dialog& d) { d.on_command(kIdExit); });
}

void DialogWindow::closeEvent(QCloseEvent* event) {
  if (ended) {
    event->accept();
    return;
  }
  event->ignore();
  impl_->dispatch([](Dialog& d) { d.on_command(kIdExit); });
}

}  // namespace

void QtFront::Impl::build() {
  window = new DialogWindow(this);
  window->setWindowTitle(QString::fromUtf8(kDialogTitle));
  // Caption and frame only: no system menu, close, minimise or maximise box.
  window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window->setAttribute(Qt::WA_QuitOnClose, false);
  window->setWindowIcon(service_icon());
  QFont font = QApplication::font();
  font.setPointSize(8);
  window->setFont(font);
  DialogUnits du(font);
  window->setFixedSize(du.rect(0, 0, 194, 143).size());

  auto button = [&](int id, const char* text, QRect r, bool is_default) {
    auto* b = new QPushButton(QString::fromUtf8(text), window);
    b->setGeometry(r);
    b->setDefault(is_default);
    b->setAutoDefault(true);
    b->setObjectName(QStringLiteral("ctl%1").arg(id));
    controls[id] = b;
    QObject::connect(b, &QPushButton::clicked, window,
                     [this, id] { dispatch([id](Dialog& d) { d.on_command(id); }); });
    return b;
  };
  auto group = [&](const char* text, QRect r) {
    auto* g = new QGroupBox(QString::fromUtf8(text), window);
    g->setGeometry(r);
    return g;
  };
  auto edit = [&](int id, QRect r) {
    auto* e = new QLineEdit(window);
    e->setGeometry(r);
    e->setReadOnly(true);
    e->setAlignment(Qt::AlignCenter);
    e->setObjectName(QStringLiteral("ctl%1").arg(id));
    controls[id] = e;
    return e;
  };
  auto label = [&](const QString& text, QRect r, Qt::Alignment align) {
    auto* l = new QLabel(text, window);
    l->setGeometry(r);
    l->setAlignment(align);
    return l;
  };

  // Template order, which is also the stacking order.
  auto* apply = button(kIdApply, "&Apply", du.rect(147, 122, 39, 14), true);
  auto* exit = button(kIdExit, "E&xit", du.rect(7, 122, 38, 14), false);
  group("Interface", du.rect(7, 6, 96, 27));
  group("MAC address", du.rect(7, 36, 96, 26));
  auto* cancel = button(kIdCancel, "&Cancel", du.rect(77, 122, 38, 14), false);
  auto* mac = edit(kIdMacText, du.rect(13, 45, 84, 12));
  group("Channel Online Information", du.rect(7, 64, 179, 27));
  auto* online = edit(kIdOnlineInfo, du.rect(13, 73, 167, 12));

  combo = new QComboBox(window);
  QRect cr = du.rect(13, 15, 84, 40);
  combo->setGeometry(cr.x(), cr.y(), cr.width(), combo->sizeHint().height());
  combo->setEditable(true);              // drop-down with an edit field...
  combo->lineEdit()->setReadOnly(true);  // ...that only shows the choice
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMaxVisibleItems(3);  // the template's dropped height
  combo->setObjectName(QStringLiteral("ctl%1").arg(kIdInterfaceList));
  controls[kIdInterfaceList] = combo;
  QObject::connect(combo, &QComboBox::activated, window,
                   [this](int index) { model.select(index); });

  auto* icon = label(QString(), du.rect(111, 12, 21, 20), Qt::AlignCenter);
  icon->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  icon->setPixmap(service_icon().pixmap(32, 32));
  icon->setObjectName(QStringLiteral("icon%1").arg(kServiceIcon));
  label(QString::fromUtf8(kMakersNotice), du.rect(11, 110, 172, 8),
        Qt::AlignHCenter | Qt::AlignTop);
  label(QString::fromUtf8(kEditionText), du.rect(134, 14, 45, 18), Qt::AlignHCenter | Qt::AlignTop);
  auto* explore = button(kIdExplore, "&Explore downloads", du.rect(112, 44, 67, 14), false);
  auto* status = label(QString::fromUtf8(kWelcomeText), du.rect(7, 95, 176, 11), Qt::AlignCenter);
  status->setObjectName(QStringLiteral("ctl%1").arg(kIdStatusLine));
  controls[kIdStatusLine] = status;

  QWidget* order[] = {apply, exit, cancel, mac, online, combo, explore};
  for (size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
  apply->setFocus();

  // Centred on the screen when created.
  QRect screen = window->screen() ? window->screen()->geometry() : QRect(0, 0, 1024, 768);
  window->move(screen.center() - window->rect().center());
}

QtFront::QtFront() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

QtFront::~QtFront() {
  set_dialog_poster(nullptr);
  impl_->notifier.reset();
  impl_->tray.reset();
  delete impl_->window.data();
}

void QtFront::set_on_shown(std::function<void()> fn) { impl_->on_shown = std::move(fn); }

QWidget* QtFront::window() const { return impl_->window.data(); }

void QtFront::run_modal(Dialog& dialog) {
  impl_->dialog = &dialog;
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->ended = false;
  impl_->build();
  QEventLoop loop;
  impl_->loop = &loop;
  set_dialog_poster(
      [this](int msg, intptr_t wparam, intptr_t lparam) { post(msg, wparam, lparam); });
  impl_->dispatch([](Dialog& d) { d.on_start(); });
  if (!impl_->ended) {
    impl_->window->show();
    if (impl_->on_shown) impl_->on_shown();
    loop.exec();
  }
  set_dialog_poster(nullptr);
  impl_->loop = nullptr;
  impl_->notifier.reset();
  if (impl_->tray) impl_->tray->hide();
  impl_->tray.reset();
  impl_->window->ended = true;
  impl_->combo = nullptr;
  impl_->controls.clear();
  delete impl_->window.data();
  impl_->dialog = nullptr;
}

void QtFront::set_control_text(int id, std::string_view text) {
  auto it = impl_->controls.find(id);
  if (it == impl_->controls.end()) return;
  QString t = qtext(text);
  if (auto* e = qobject_cast<QLineEdit*>(it->second)) {
    if (e->text() != t) e->setText(t);
  } else if (auto* l = qobject_cast<QLabel*>(it->second)) {
    if (l->text() != t) l->setText(t);
  } else if (auto* b = qobject_cast<QPushButton*>(it->second)) {
    if (b->text() != t) b->setText(t);
  }
}

bool QtFront::show_window(bool show) {
  bool was = impl_->window->isVisible();
  impl_->window->setVisible(show);
  return was;
}

bool QtFront::is_visible() const { return impl_->window && impl_->window->isVisible(); }

void QtFront::set_foreground() {
  impl_->window->raise();
  impl_->window->activateWindow();
}

Rect QtFront::window_rect() const {
  QRect r = impl_->window->frameGeometry();
  return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Rect QtFront::desktop_rect() const {
  QScreen* s = impl_->window->screen() ? impl_->window->screen() : QGuiApplication::primaryScreen();
  QRect r = s ? s->geometry() : QRect(0, 0, 1024, 768);
  return Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void QtFront::move_window(int left, int top, bool repaint) {
  impl_->window->move(left, top);
  if (repaint) request_paint();
}

void QtFront::request_paint() {
  impl_->window->update();
  impl_->paint_later();
}

bool QtFront::tray_add(const TrayIconDescription& tray) {
  if (!tray.filled || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
  if (!impl_->tray) {
    impl_->tray = std::make_unique<QSystemTrayIcon>(service_icon());
    QObject::connect(
        impl_->tray.get(), &QSystemTrayIcon::activated, impl_->window,
        [this, msg = tray.callback_message](QSystemTrayIcon::ActivationReason why) {
          if (why == QSystemTrayIcon::DoubleClick)
            impl_->dispatch([msg](Dialog& d) { d.on_message(msg, 0, kMouseLeftDoubleClick); });
        });
  }
  if (impl_->tray->isVisible()) return false;  // one icon per id
  impl_->tray->setToolTip(QString::fromUtf8(tray.tip));
  impl_->tray->show();
  return impl_->tray->isVisible();
}

bool QtFront::tray_remove(const TrayIconDescription&) {
  if (!impl_->tray || !impl_->tray->isVisible()) return false;
  impl_->tray->hide();
  return true;
}

void QtFront::message_box(std::string_view text, MessageIcon icon) {
  QWidget* owner = QApplication::activeWindow();
  QMessageBox box(icon == MessageIcon::kError ? QMessageBox::Critical : QMessageBox::NoIcon,
                  QString::fromUtf8(kCaption), qtext(text), QMessageBox::Ok, owner);
  box.setObjectName(QStringLiteral("messagebox"));
  box.exec();
}

void QtFront::post(int msg, intptr_t wparam, intptr_t lparam) {
  QPointer<DialogWindow> target = impl_->window;
  if (!target) return;
  Impl* impl = impl_.get();
  QMetaObject::invokeMethod(
      target.data(),
      [impl, msg, wparam, lparam] {
        if (!impl->ended) impl->dispatch([=](Dialog& d) { d.on_message(msg, wparam, lparam); });
      },
      Qt::QueuedConnection);
}

void QtFront::end_dialog() {
  impl_->ended = true;
  if (impl_->loop) impl_->loop->quit();
}

ComboModel& QtFront::interface_list() { return impl_->model; }

void QtFront::watch_socket(int fd) {
  impl_->notifier.reset();
  if (fd < 0) return;
  impl_->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->window, [this] {
    impl_->dispatch([](Dialog& d) { d.on_message(MSG_CHANNEL_READ, 0, 1); });
  });
}

}  // namespace norrel
