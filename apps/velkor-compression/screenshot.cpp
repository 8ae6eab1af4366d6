// velkor_screenshot: shows the real window, built as the program builds it from the theme and
// icon beside it, on a display with a window manager (scripts/screenshot runs it under Xvfb and
// openbox, as an unprivileged user), and writes pictures of it as the screen shows it, frame
// and title bar included: the four tabs, the password prompt, the question about a taken name,
// the archive browser (also dark, and with members being dragged out) and a job at work. It makes its own example files in the home folder. It also checks what a
// user would see first: that the window fits the screen and that nothing in it is cut off; a
// failed check ends it with status 1.
//
// Usage: velkor_screenshot <output folder> [suffix]   (suffix is added to every file name)
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QDrag>
#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "ui/archive_browser.hpp"
#include "ui/main_app.hpp"

namespace ui = velkor::ui;
namespace core = velkor::core;

namespace {

QString out_dir;
QString suffix;
int failures = 0;

void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The screen's picture of `w`'s window, its frame included.
bool save(QWidget* w, const char* name) {
    QWidget* window = w->window();
    const QRect frame = window->frameGeometry();
    QScreen* screen = window->screen();
    const QPixmap shot = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    const QString file = QDir(out_dir).filePath(QString::fromLatin1(name) + suffix + ".png");
    if (shot.isNull() || !shot.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        ++failures;
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

void check(bool ok, const QString& what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", qPrintable(what));
    ++failures;
}

// What a user sees at first: the window inside the screen's free area, every button and entry
// of every tab whole and inside the window, at its current size.
void check_layout(QWidget& root, ui::MainApp& app, const char* when) {
    const QRect area = root.screen()->availableGeometry();
    check(area.contains(root.frameGeometry()),
          QStringLiteral("%1: the window (%2x%3 at %4,%5) leaves the screen's area (%6x%7)")
              .arg(when)
              .arg(root.frameGeometry().width())
              .arg(root.frameGeometry().height())
              .arg(root.frameGeometry().x())
              .arg(root.frameGeometry().y())
              .arg(area.width())
              .arg(area.height()));
    for (int i = 0; i < app.notebook->count(); ++i) {
        app.notebook->setCurrentIndex(i);
        settle(50);
        for (QLabel* l : app.notebook->widget(i)->findChildren<QLabel*>()) {
            if (!l->isVisible() || l->text().isEmpty()) continue;
            const int needed =
                l->wordWrap() ? l->heightForWidth(l->width()) : l->minimumSizeHint().height();
            check(l->height() >= needed,
                  QStringLiteral("%1: the text \"%2\" is cut off").arg(when, l->text().left(30)));
        }
        for (QWidget* w : root.findChildren<QWidget*>()) {
            if (!w->isVisible() || w->objectName().isEmpty()) continue;
            auto* b = qobject_cast<QAbstractButton*>(w);
            if (b == nullptr && qobject_cast<QLineEdit*>(w) == nullptr) continue;
            const QRect in_window(w->mapTo(&root, QPoint(0, 0)), w->size());
            check(root.rect().contains(in_window),
                  QStringLiteral("%1: %2 sticks out of the window").arg(when, w->objectName()));
            if (b != nullptr) {
                check(b->width() >= b->sizeHint().width(),
                      QStringLiteral("%1: %2 is cut off (%3 < %4)")
                          .arg(when, w->objectName())
                          .arg(b->width())
                          .arg(b->sizeHint().width()));
            }
        }
    }
    app.notebook->setCurrentIndex(0);
}

// Closes whatever modal box is open, every so often, so that a job's report does not wait.
void dismiss_boxes() {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    timer->start(300);
}

std::string make_example_files(const std::string& home) {
    auto write = [](const std::string& path, const std::string& text) {
        core::create_folders(core::parent_folder(path));
        core::AtomicFile out = core::AtomicFile::create(path, core::OnExisting::Replace);
        out.file().write_all(text.data(), text.size());
        out.commit();
    };
    std::string text;
    for (int i = 0; text.size() < (8u << 20); ++i) {
        text += "Day " + std::to_string(i) + ": the tide came in at " + std::to_string(i % 24) +
                ":" + std::to_string((i * 7) % 60) + ", wind from the " +
                (i % 3 == 0 ? "west" : i % 3 == 1 ? "north" : "south-east") + ", " +
                std::to_string((i * 2654435761u) % 1000) + " boats out.\n";
    }
    write(home + "/Photos/harbour.jpg", text.substr(0, 300000));
    write(home + "/Photos/lighthouse.jpg", text.substr(300000, 200000));
    write(home + "/Photos/Summer 2026/beach.jpg", text.substr(500000, 250000));
    write(home + "/Photos/Summer 2026/dunes.jpg", text.substr(750000, 120000));
    write(home + "/Photos/Summer 2026/notes.txt", text.substr(870000, 4000));
    write(home + "/Photos/Winter/frost.jpg", text.substr(0, 180000));
    write(home + "/Documents/report.final.pdf", text.substr(0, 120000));
    write(home + "/Music/live set.flac", text.substr(100000, 90000));
    write(home + "/Videos/holiday.mkv", text);
    write(home + "/Archives/Photos.tq.zip", "an earlier archive");
    return home + "/Videos/holiday.mkv";
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <output folder> [suffix]\n", argv[0]);
        return 2;
    }
    const QStringList args = QCoreApplication::arguments();
    out_dir = args.value(1);
    suffix = args.value(2);
    QDir().mkpath(out_dir);
    // Whatever happens, the run ends: a dialog nobody answers would otherwise hold it.
    QTimer::singleShot(180000, [] {
        std::fprintf(stderr, "the run took too long\n");
        std::_Exit(1);
    });
    const std::string here = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const QString icon = ui::from_path(here + "/icons/app_icon.ico");
    const std::string home = core::home_folder();
    const std::string big = make_example_files(home);
    const QString archives = ui::from_path(home + "/Archives");

    QWidget root;
    ui::Components parts = ui::load_components(here);
    parts.settings_file.clear();  // the pictures show the window as it first starts
    ui::MainApp app(&root, icon, parts);
    qt.setWindowIcon(QIcon(icon));
    // The first window, as a user starts it.
    root.show();
    if (!QTest::qWaitForWindowExposed(&root)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    settle(500);
    check_layout(root, app, "first window");
    const QSize first = root.size();
    root.resize(root.minimumSize());
    settle(300);
    check_layout(root, app, "minimum size");
    root.resize(first);
    settle(300);

    // A list as a user might have it before pressing Start.
    for (const char* p : {"/Photos", "/Documents/report.final.pdf", "/Music/live set.flac"}) {
        app._add_path(ui::from_path(home + p));
    }
    app.listbox->item(1)->setSelected(true);
    app.set_default_folder(archives);
    app.extract_entry_var.set(archives + "/Photos.tq.zip");
    app.split_input_var.set(ui::from_path(big));
    app.join_parts_var.set(ui::from_path(home + "/parts/holiday.mkv.part001,") +
                           ui::from_path(home + "/parts/holiday.mkv.part002"));
    app.join_out_var.set(ui::from_path(home + "/Videos/holiday-joined.mkv"));

    const char* names[] = {"compress", "extract", "tools", "settings"};
    for (int i = 0; i < app.notebook->count(); ++i) {
        app.notebook->setCurrentIndex(i);
        settle(300);  // let the tab lay itself out and paint
        save(&root, (std::string(names[i]) + "-tab").c_str());
    }
    app.notebook->setCurrentIndex(0);

    // The password prompt and the question about a taken name, through the real dialogs.
    ui::QtDialogs dialogs;
    QTimer::singleShot(800, [] {
        QWidget* prompt = QApplication::activeModalWidget();
        if (prompt == nullptr) return;
        if (auto* e = prompt->findChild<QLineEdit*>()) QTest::keyClicks(e, "correct horse");
        settle(300);
        save(prompt, "password-dialog");
        QTest::keyClick(prompt, Qt::Key_Escape);
    });
    const QString answer =
        dialogs.ask_password(&root, QStringLiteral("Archive is encrypted. Enter password to decrypt:"));
    check(answer.isEmpty(), QStringLiteral("Escape in the password prompt gave back a password"));
    QTimer::singleShot(800, [] {
        QWidget* box = QApplication::activeModalWidget();
        if (box == nullptr) return;
        save(box, "replace-question");
        QTest::keyClick(box, Qt::Key_Escape);
    });
    const ui::ExistingAnswer taken = dialogs.ask_existing(
        &root,
        QStringLiteral("\"Photos.tq.zip\" already exists in %1.\n\nReplace it, keep both (the new one "
                       "gets a numbered name), or skip it?")
            .arg(archives),
        true);
    check(taken.choice == ui::ExistingChoice::Cancel, QStringLiteral("Escape in the question did not cancel"));

    // The browser: an archive of the photo folder, one folder open and a member chosen; then the
    // same in the dark theme.
    app.components.engines->compress(home + "/Photos", home + "/Archives/Photos.zip", "zip", {},
                                          core::OnExisting::Replace, std::nullopt);
    app.extract_entry_var.set(archives + "/Photos.zip");
    QElapsedTimer listing;
    listing.start();
    while (app.contents_loading() && listing.elapsed() < 20000) settle(50);
    check(!app.contents_loading(), QStringLiteral("the archive was not listed"));
    app.notebook->setCurrentIndex(1);
    app.contents_view->expandAll();
    const std::vector<QModelIndex> rows = ui::all_rows(app.contents_view);
    if (rows.size() > 2) {
        app.contents_view->selectionModel()->select(rows[2], QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    settle(400);
    save(&root, "archive-browser");
    app.theme_box->setCurrentIndex(app.theme_box->findText(QStringLiteral("Dark")));
    settle(400);
    save(&root, "dark-theme");
    app.theme_box->setCurrentIndex(app.theme_box->findText(QStringLiteral("System")));

    // Members dragged out of the table: the pointer carries their names while the drag lasts
    // (the picture is taken during it; the drag is then given up, which leaves nothing).
    settle(300);
    app.contents_view->clearSelection();
    std::vector<QModelIndex> files;
    for (const QModelIndex& row : ui::all_rows(app.contents_view)) {
        if (!row.data(ui::MEMBER_FOLDER_ROLE).toBool() && files.size() < 2) files.push_back(row);
    }
    if (files.size() == 2) {
        for (const QModelIndex& row : files) {
            app.contents_view->selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        QWidget* table = app.contents_view->viewport();
        const QPoint from = app.contents_view->visualRect(files.front()).center();
        const QPoint to = from + QPoint(150, 40);
        QCursor::setPos(table->mapToGlobal(to));
        bool dragged = false;
        QTimer::singleShot(900, [&] {
            dragged = true;
            save(&root, "drag-out");
            QDrag::cancel();
        });
        QTest::mousePress(table, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(table, from + QPoint(20, 10));
        QTest::mouseMove(table, to);  // the drag runs here until the picture is taken
        QTest::mouseRelease(table, Qt::LeftButton, Qt::NoModifier, to);
        check(dragged, QStringLiteral("the drag out of the table did not start"));
        app.contents_view->clearSelection();
    }
    app.notebook->setCurrentIndex(0);
    settle(300);

    // A job at work: the heaviest mode on a large file, stopped after the picture.
    app.clear_list();
    app._add_path(ui::from_path(big));
    app.mode_var.set(QStringLiteral("tqh"));
    app.start_compress();
    // At the heaviest level the first report comes when a worker has compressed its first job.
    settle(2600);
    QElapsedTimer waiting;
    waiting.start();
    while (app.job_running() && app.progress->value() == 0 && waiting.elapsed() < 60000) settle(250);
    settle(1200);
    check(app.job_running(), QStringLiteral("the example job ended before its picture"));
    check(app.progress->value() > 0, QStringLiteral("the bar did not move"));
    save(&root, "running-job");
    dismiss_boxes();
    app._cancel_flag->set();
    QElapsedTimer stopping;
    stopping.start();
    while (app.job_running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("the job stopped %lld ms after the cancel\n", static_cast<long long>(stopping.elapsed()));
    // Only the engine's reports can stop it: one that reports nothing while it flushes runs on.
    if (core::path_exists(home + "/Archives/holiday.tqh")) {
        std::printf("note: the job finished its archive before it saw the cancel\n");
    }
    settle(500);
    return failures == 0 ? 0 : 1;
}
