// A window built on a fresh hidden root for each test, with scripted dialogs and the statuses
// and progress values it showed.
#pragma once

#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "scripted_dialogs.hpp"
#include "support.hpp"
#include "ui/archive_browser.hpp"
#include "ui/main_app.hpp"

class QLineEdit;
class QMimeData;

/// Failures show texts as texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace velkor::ui::testing {

/// The folder of the programs and their icons and themes.
std::string bin_dir();

/// Lets the GUI thread run until `done()` holds. Waiting for more events alone is not enough
/// on Windows: there a call that another thread handed over is carried out at the start of
/// processEvents, which then blocks until the next window message, so a state that call set
/// would be seen only after something else happened, if ever. A timer keeps messages coming.
void wait_until(const std::function<bool()>& done);

class WindowTest : public support::TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Builds the window with `parts` (drag and drop only, unless told otherwise).
    void build(Components parts);
    void build() { build(dnd_only()); }
    static Components dnd_only();

    QPushButton* button(const char* name) const;
    QLineEdit* entry(const char* name) const;
    /// Clicks the button with that object name.
    void click(const char* name) const;

    /// Drags `data` onto `target` and drops it there (at its centre unless `at` is given), as
    /// the window system would.
    static void drop(QWidget* target, QMimeData* data, std::optional<QPoint> at = std::nullopt);

    /// Lets the GUI thread run until the last started job has ended and its updates are shown.
    void wait_for_job() const;
    /// Lets the GUI thread run until the Extract tab shows what the archive in its field holds.
    void wait_for_contents() const;

    std::unique_ptr<QWidget> window;
    std::shared_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<MainApp> app;
    QStringList statuses;
    std::vector<int> progress_values;
};

}  // namespace velkor::ui::testing
