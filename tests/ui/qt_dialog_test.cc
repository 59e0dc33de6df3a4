// The real widgets on Qt's offscreen platform: there is no tray there, so the
// dialog stays on screen after Apply and Cancel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/station.h"
#include "core/text.h"
#include "tests/support/station_fixture.h"
#include "tests/ui/fake_dialog.h"
#include "ui/dialog.h"
#include "ui/qt/qt_front.h"

namespace norrel {
namespace {

namespace fs = std::filesystem;

class QtDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qt_dialog_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norrel_qt_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_program_path(&ts_.settings, (dir_ / "norreld").c_str());
    config_set_defaults(&ts_.settings);
    restart();
    std::ofstream(ts_.settings.config_path) << "[NORRELD]\nListenIP=198.18.0.5\n";
    channel_.view = &front_;
    channel_.interfaces = {{"198.18.0.9", {2, 0, 0xc6, 0x12, 0, 9}},
                           {"198.18.0.5", {0, 0x0c, 0x29, 0xaa, 0xbb, 0xcc}}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh station (from ts_.settings as edited) and dialog session.
  void restart() {
    session_ = std::make_unique<DialogSession>(ts_.rebuild());
    channel_.session = session_.get();
  }
  Station& st() { return session_->station; }

  template <typename T>
  T* control(int id) {
    return front_.window()->findChild<T*>(QStringLiteral("ctl%1").arg(id));
  }
  // Lets queued messages and deferred paints run.
  static void settle() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 100) QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  void click(int id) { control<QPushButton>(id)->click(); }
  void key(int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(
        front_.window()->focusWidget() ? front_.window()->focusWidget() : front_.window(), &press);
  }
  void choose(int index) {
    auto* combo = control<QComboBox>(kIdInterfaceList);
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  }
  // Runs the dialog; `steps` runs once the window is up. Returns the rise of
  // the stop flag, -1 when the dialog did not end by itself.
  int run(std::function<void()> steps) {
    bool timed_out = false;
    front_.set_on_shown([&] {
      QTimer::singleShot(0, front_.window(), [&] {
        QApplication::processEvents();
        steps();
      });
      QTimer::singleShot(30000, front_.window(), [&] {
        timed_out = true;
        front_.end_dialog();
      });
    });
    int before = st().stop().count();
    run_dialog(*session_, front_, front_, channel_, system_);
    return timed_out ? -1 : st().stop().count() - before;
  }

  static QApplication* app_;
  fs::path dir_;
  testing::TestStation ts_;
  std::unique_ptr<DialogSession> session_;
  QtFront front_;
  test::FakeChannel channel_;
  test::FakeSystem system_;
};
QApplication* QtDialogTest::app_ = nullptr;

TEST_F(QtDialogTest, ApplyCancelExitOnTheWidgets) {
  int raised = run([&] {
    QWidget* w = front_.window();
    EXPECT_EQ(w->windowTitle(), "Tollivar 4.0 CASPIA");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->minimumSize(), w->maximumSize());  // fixed
    auto* combo = control<QComboBox>(kIdInterfaceList);
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), "198.18.0.5");  // sorted, whatever the list's order
    EXPECT_EQ(combo->currentText(), "198.18.0.5");
    EXPECT_EQ(control<QLineEdit>(kIdMacText)->text(), "00 : 0c : 29 : aa : bb : cc");
    EXPECT_EQ(control<QLineEdit>(kIdOnlineInfo)->text(), "No online data available...");
    EXPECT_EQ(control<QLabel>(kIdStatusLine)->text(), "Welcome to NORREL");
    EXPECT_TRUE(control<QLineEdit>(kIdMacText)->isReadOnly());

    choose(1);
    click(kIdApply);
    EXPECT_EQ(config_read_text(st().settings(), "ListenIP", "", 20), "198.18.0.9");
    EXPECT_EQ(config_read_text(st().settings(), "ChannelIP", "", 20), "239.0.4.17");
    EXPECT_EQ(config_read_text(st().settings(), "ChannelPort", "", 16), "9000");
    EXPECT_TRUE(w->isVisible());  // no tray here

    choose(0);
    click(kIdCancel);
    EXPECT_EQ(st().channel().listen_ip(), "198.18.0.9");
    EXPECT_EQ(channel_.opened_on.size(), 2u);
    // The next show paints the applied interface again.
    front_.post(MSG_TRAY_CALLBACK, 0, kMouseLeftDoubleClick);
    settle();  // the message, then the paint it asked for
    EXPECT_EQ(combo->currentText(), "198.18.0.9");
    EXPECT_EQ(control<QLineEdit>(kIdMacText)->text(), "02 : 00 : c6 : 12 : 00 : 09");

    click(kIdExit);
  });
  EXPECT_EQ(raised, 1);
  EXPECT_FALSE(channel_.open);
}

TEST_F(QtDialogTest, RepaintsOfTheWidgetsKeepTheOperatorsChoice) {
  int raised = run([&] {
    choose(1);
    // Hover and popups repaint the window under the widgets.
    front_.window()->repaint();
    control<QPushButton>(kIdApply)->repaint();
    settle();
    EXPECT_EQ(control<QComboBox>(kIdInterfaceList)->currentText(), "198.18.0.9");
    click(kIdApply);
    EXPECT_EQ(st().channel().listen_ip(), "198.18.0.9");
    click(kIdExit);
  });
  EXPECT_EQ(raised, 1);
}

TEST_F(QtDialogTest, EnterAppliesEscAndCloseExit) {
  int raised = run([&] {
    control<QLineEdit>(kIdMacText)->setFocus();
    key(Qt::Key_Return);
    EXPECT_EQ(channel_.opened_on.size(), 2u);
    key(Qt::Key_Escape);
  });
  EXPECT_EQ(raised, 1);
  restart();
  raised = run([&] { front_.window()->close(); });
  EXPECT_EQ(raised, 1);
}

TEST_F(QtDialogTest, MessageBoxesAreCaptionedTollivar) {
  copy_text(ts_.settings.HomeDir, (dir_ / "missing/").string());
  restart();
  QString title, text;
  int raised = run([&] {
    QTimer::singleShot(50, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      title = box->windowTitle();
      text = box->text();
      box->accept();
    });
    click(kIdExplore);
    click(kIdExit);
  });
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(title, "Tollivar");
  EXPECT_EQ(text, "Download directory is empty.");
}

TEST_F(QtDialogTest, IconHasThreeSizes) {
  QIcon icon = service_icon();
  auto sizes = icon.availableSizes();
  EXPECT_EQ(sizes.size(), 3);
  EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)) &&
              sizes.contains(QSize(48, 48)));
}

}  // namespace
}  // namespace norrel
