// Opens ARCHIVE in the Extract tab of a real window (offscreen) and prints, in seconds, how
// long the field took to hand back (the window is never held up), the time until the first
// rows are shown, and the longest pause of the window's event loop meanwhile (putting the rows
// in the table included); then the peak
// memory of the process in KiB. Usage: bench_browser ARCHIVE
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "ui/archive_browser.hpp"
#include "ui/main_app.hpp"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_browser ARCHIVE\n");
        return 2;
    }
    QWidget root;
    velkor::ui::Components parts = velkor::ui::engine_components();
    velkor::ui::MainApp app(&root, {}, parts);
    root.show();
    QCoreApplication::processEvents();

    // A tick every 10 ms: the longest gap between two is the longest the window stood still.
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    tick.start();
    app.extract_entry_var.set(QString::fromLocal8Bit(argv[1]));
    const double handed_back = clock.nsecsElapsed() / 1e9;
    last = clock.nsecsElapsed();
    while (app.contents_loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double shown = clock.nsecsElapsed() / 1e9;
    // The tick after the rows were put in the table tells how long that took on the window's
    // thread.
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const velkor::ui::ArchiveListing* listing = app.contents_view->contents()->listing();
    const std::size_t rows = listing != nullptr ? listing->size() - 1 : 0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("rows %zu handed_back %.3f first_rows %.3f longest_pause %.3f peak_kib %ld\n", rows,
                handed_back, shown, longest / 1e9, usage.ru_maxrss);
    return rows > 0 ? 0 : 1;
}
