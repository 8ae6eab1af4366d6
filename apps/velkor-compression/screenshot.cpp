// velkor_screenshot: shows the real window, built as the program builds it from the theme and
// icon beside it, and writes one PNG of each tab. Meant to run under a virtual X display
// (scripts/screenshot). Usage: velkor_screenshot <output folder>
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <filesystem>

#include "core/paths.hpp"
#include "ui/main_app.hpp"
#include "ui/password_dialog.hpp"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    namespace ui = velkor::ui;
    const std::string here = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const QString icon = ui::from_path(here + "/icons/app_icon.ico");

    QWidget root;
    ui::MainApp app(&root, icon, ui::load_components(here));
    qt.setWindowIcon(QIcon(icon));
    // A list as a user might have it before pressing Start.
    for (const char* p : {"/home/ana/Photos", "/home/ana/Documents/report.final.pdf",
                          "/home/ana/Music/live set.flac", "/home/ana/Projects/velkor-notes.md"}) {
        app._add_path(QString::fromUtf8(p));
    }
    app.listbox->item(1)->setSelected(true);
    const QString out = QStringLiteral("/home/ana/Archives");
    for (const ui::TextVar* v : {&app.output_var, &app.extract_dest_var, &app.split_out_var,
                                 &app.default_out_var}) {
        v->set(out);
    }
    app.output_dir = out;
    app.extract_entry_var.set(QStringLiteral("/home/ana/Archives/Photos.tq.zip"));
    app.split_input_var.set(QStringLiteral("/home/ana/Videos/holiday.mkv"));
    app.join_parts_var.set(QStringLiteral(
        "/home/ana/parts/holiday.mkv.part001,/home/ana/parts/holiday.mkv.part002"));
    app.join_out_var.set(QStringLiteral("/home/ana/Videos/holiday-joined.mkv"));

    root.show();
    if (!QTest::qWaitForWindowExposed(&root)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    const char* names[] = {"compress", "extract", "tools", "settings"};
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));
    for (int i = 0; i < app.notebook->count(); ++i) {
        app.notebook->setCurrentIndex(i);
        QTest::qWait(100);  // let the tab lay itself out and paint
        const QString file =
            QDir(QString::fromLocal8Bit(argv[1])).filePath(QString::fromLatin1(names[i]) + "-tab.png");
        if (!root.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s\n", qPrintable(file));
    }

    ui::PasswordDialog prompt(&root, QStringLiteral("Archive is encrypted. Enter password to decrypt:"));
    prompt.entry->setText(QStringLiteral("secret"));
    prompt.show();
    QTest::qWait(100);
    const QString file = QDir(QString::fromLocal8Bit(argv[1])).filePath("password-dialog.png");
    if (!prompt.grab().save(file)) return 1;
    std::printf("%s\n", qPrintable(file));
    return 0;
}
