/*
 * Drives a real window from the GUI thread, so tests act through widgets and events instead of
 * calling handlers. SetUp prepares the scripted dialogs, and a test must call build before it uses
 * the lookups, clicks or waits, which dereference the window or app. The waits pump the event loop
 * until a state read from the app holds.
 */
#include "window_fixture.hpp"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QTimer>

#include <chrono>
#include <cstdlib>

#include "ui/theme.hpp"

namespace velkor::ui::testing {

std::string bin_dir() {
    // A variable set to the empty string counts as unset.
    if (const char* dir = std::getenv("VELKOR_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
    return (QCoreApplication::applicationDirPath() + QStringLiteral("/../bin")).toStdString();
}

void wait_until(const std::function<bool()>& done) {
    QTimer tick;
    tick.start(std::chrono::milliseconds(10));
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void WindowTest::SetUp() {
    support::TempDirTest::SetUp();
    dialogs = std::make_shared<ScriptedDialogs>();
}

void WindowTest::TearDown() {
    // A running job is waited for while the app that receives its updates still exists.
    if (app && app->_job_thread) wait_for_job();
    app.reset();
    window.reset();
    // Style sheet and palette belong to the whole application and would carry over into the next
    // test.
    qApp->setStyleSheet(QString());
    QApplication::setPalette(desktop_palette());
    support::TempDirTest::TearDown();
}

Components WindowTest::dnd_only() {
    Components c;
    c.dnd = true;
    return c;
}

void WindowTest::build(Components parts) {
    // The old app holds a plain pointer to the old window, so it goes before that window is
    // replaced.
    app.reset();
    window = std::make_unique<QWidget>();
    app = std::make_unique<MainApp>(window.get(), QString(), std::move(parts), dialogs);
    // Attached after construction, so what the constructor itself reports is not recorded.
    app->status_observer = [this](const QString& s) { statuses.append(s); };
    app->progress_observer = [this](int p) { progress_values.push_back(p); };
}

QPushButton* WindowTest::button(const char* name) const {
    auto* b = window->findChild<QPushButton*>(QString::fromLatin1(name));
    // A non-fatal check: the test goes on and the caller gets null, which click tests for.
    EXPECT_NE(b, nullptr) << "no button " << name;
    return b;
}

QLineEdit* WindowTest::entry(const char* name) const {
    auto* e = window->findChild<QLineEdit*>(QString::fromLatin1(name));
    EXPECT_NE(e, nullptr) << "no entry " << name;
    return e;
}

void WindowTest::click(const char* name) const {
    if (QPushButton* b = button(name)) b->click();
}

void WindowTest::drop(QWidget* target, QMimeData* data, std::optional<QPoint> at) {
    // The centre can be fractional: a width of 101 gives x 50.5, which the enter event rounds to
    // 51.
    const QPointF pos = at ? QPointF(*at) : QRectF(target->rect()).center();
    QDragEnterEvent enter(pos.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(pos, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
}

void WindowTest::wait_for_job() const {
    // The copy keeps the job object alive even if the app lets go of it while events run.
    const std::shared_ptr<JobThread> job = app->_job_thread;
    if (!job) return;
    wait_until([&] { return job->ended(); });
    // Delivers updates the job queued just before it ended.
    QCoreApplication::processEvents();
}

void WindowTest::wait_for_contents() const {
    wait_until([this] { return !app->contents_loading(); });
}

}  // namespace velkor::ui::testing
