// The Compress tab's input list and drops on the window.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <algorithm>

#include "core/text.hpp"
#include "ui/main_app.hpp"

namespace velkor::ui {

// Turns drops, dialog choices and key presses into changes of the window's fields and lists. A
// drop reaches the event filter, which finds the widget under the pointer; the paths are then read
// from the drop's URLs or its text, and a walk from that widget up through its parents picks the
// field or list to fill by object name. Files for compressing are kept twice, in `files` and in
// the list box, and the methods here change both together. The filter also starts the shown tab's
// job on Enter and decides whether the window may close.
QStringList _parse_dnd_paths(const QString& data) {
    QStringList out;
    std::u32string item;
    bool in_braces = false;
    auto flush = [&] {
        // An empty item is not added, so runs of white space and a pair of empty braces give no
        // path.
        if (!item.empty()) out.append(QString::fromUcs4(item.data(), static_cast<qsizetype>(item.size())));
        item.clear();
    };
    // White space parts the items except inside braces: "{C:/My Files/a.txt} C:/b.txt" gives
    // "C:/My Files/a.txt" and "C:/b.txt". The text is walked as whole code points, so a character
    // outside the 16-bit range is not cut in two.
    for (char32_t c : data.toUcs4()) {
        if (c == U'{') {
            in_braces = true;
            item.clear();  // unbraced text right before a brace is dropped
        } else if (c == U'}') {
            in_braces = false;
            flush();
        } else if (in_braces) {
            item.push_back(c);
        } else if (core::is_white_space(c)) {
            flush();
        } else {
            item.push_back(c);
        }
    }
    // The last unbraced item has no white space after it to end it. An item whose brace was not
    // closed is taken here too.
    flush();
    return out;
}

void MainApp::_add_path(const QString& p) {
    // Paths are compared as plain text, so two spellings of one folder count as two entries.
    // remove_selected() relies on there being no equal texts in the list.
    if (files.contains(p)) return;
    files.append(p);
    listbox->addItem(p);
}

void MainApp::add_files() {
    const QStringList chosen =
        dialogs->open_files(root, QStringLiteral("Select files to compress"));
    for (const QString& p : chosen) _add_path(p);
}

void MainApp::add_folder() {
    const QString d = dialogs->choose_folder(root, QStringLiteral("Select folder to compress"));
    if (!d.isEmpty()) _add_path(d);
}

void MainApp::remove_selected() {
    std::vector<int> rows;
    for (const QModelIndex& i : listbox->selectionModel()->selectedRows()) rows.push_back(i.row());
    // Rows go from the highest down, because taking one out moves those below it up. With rows 1
    // and 3 selected, taking 1 first would leave the wanted row 3 at index 2.
    std::sort(rows.rbegin(), rows.rend());
    for (int row : rows) {
        const QString text = listbox->item(row)->text();
        files.removeOne(text);
        // takeItem() hands the item over to the caller, so it has to be deleted here.
        delete listbox->takeItem(row);
    }
}

void MainApp::clear_list() {
    files.clear();
    listbox->clear();
}

void MainApp::_setup_dnd() {
    // The whole window takes drops; where one lands decides what it fills (_drop_on).
    root->setAcceptDrops(true);
}

// findChildren() sees the widgets that exist at this moment, so the call belongs after the window
// has been built. The root is not among its own children and gets no filter here.
void MainApp::_pass_drops_to_window() {
    // Entries would take dropped text themselves; the window decides for them, and a test's
    // event sent straight to a widget meets the same filter.
    for (QLineEdit* e : root->findChildren<QLineEdit*>()) e->setAcceptDrops(false);
    for (QWidget* w : root->findChildren<QWidget*>()) w->installEventFilter(this);
}

namespace {

bool is_enter(const QKeyEvent* e) {
    // The Enter key of the number pad carries KeypadModifier, which is masked out. Ctrl+Enter or
    // Shift+Enter does not count as Enter.
    return (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
           (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

// Returning true ends the event here; returning false lets the watched widget handle it as usual.
bool MainApp::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            if (!components.dnd) return false;
            auto* e = static_cast<QDropEvent*>(event);
            if (e->mimeData() != nullptr && (e->mimeData()->hasUrls() || e->mimeData()->hasText())) {
                e->acceptProposedAction();
            } else {
                e->ignore();
            }
            return true;
        }
        case QEvent::Drop: {
            if (!components.dnd) return false;
            auto* e = static_cast<QDropEvent*>(event);
            QWidget* at = widget;
            // Qt hands a drop to the nearest widget that takes drops, the window: the widget
            // under the pointer says where it landed.
            if (widget == root) {
                if (QWidget* child = root->childAt(e->position().toPoint())) at = child;
            }
            _drop_on(at, e->mimeData());
            e->acceptProposedAction();
            return true;
        }
        case QEvent::KeyPress: {
            // A key press that the focused widget does not accept travels up through its parents,
            // so one press can pass this filter several times. Acting at the root alone starts one
            // job, and after the widgets have had their turn.
            if (widget != root) return false;
            auto* e = static_cast<QKeyEvent*>(event);
            if (!is_enter(e)) return false;
            QWidget* focus = QApplication::focusWidget();
            // Enter on a focused button presses it, as Space does.
            if (auto* b = qobject_cast<QAbstractButton*>(focus);
                b != nullptr && qobject_cast<QPushButton*>(b) != nullptr) {
                if (b->isEnabled()) b->click();
                return true;
            }
            _start_current_job(focus);
            return true;
        }
        case QEvent::Close: {
            if (widget != root) return false;
            if (!_may_close()) {
                event->ignore();
                return true;
            }
            // Settings are saved once the close is certain, and false then lets the window carry
            // it out.
            save_settings();
            return false;
        }
        default:
            return QObject::eventFilter(watched, event);
    }
}

void MainApp::_start_current_job(QWidget* focus) {
    QWidget* page = notebook->currentWidget();
    // Enter during a job does nothing at all, whereas the start methods would show a warning.
    if (page == nullptr || job_running()) return;
    const QString name = page->objectName();
    if (name == QLatin1String("compress_tab")) {
        start_compress();
    } else if (name == QLatin1String("extract_tab")) {
        start_decompress();
    } else if (name == QLatin1String("tools_tab")) {
        // The box that holds the focus decides; Split otherwise.
        for (QWidget* w = focus; w != nullptr && w != page; w = w->parentWidget()) {
            if (w->objectName() == QLatin1String("join_box")) {
                start_join();
                return;
            }
        }
        start_split();
    }
}

void MainApp::_on_drop_event(const QMimeData* data) { _drop_on(notebook->currentWidget(), data); }

namespace {

QStringList dropped_paths(const QMimeData* data) {
    QStringList out;
    if (data == nullptr) return out;
    // URLs win over text. A drop of web addresses alone gives an empty list, and its text is not
    // tried.
    if (data->hasUrls()) {
        // File URLs carry each path whole, braces and spaces included.
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) out << QDir::toNativeSeparators(url.toLocalFile());
        }
        return out;
    }
    const QString text = data->text();
    if (text.isEmpty()) return out;
    return _parse_dnd_paths(text);
}

}  // namespace

bool MainApp::_drop_on(QWidget* at, const QMimeData* data) {
    try {
        const QStringList paths = dropped_paths(data);
        if (paths.isEmpty()) return false;
        auto fill = [&](const TextVar& field) {
            field.set(paths.front());
            return true;
        };
        auto fill_parts = [&] {
            // The comma matches the form in which start_join() reads this field.
            join_parts_var.set(paths.join(QLatin1Char(',')));
            return true;
        };
        auto add_all = [&] {
            for (const QString& p : paths) _add_path(p);
            return true;
        };
        // The first known name on the way up wins, so an entry inside "split_box" is filled before
        // the box or its tab is considered. A field for one path takes the first of several
        // dropped ones.
        for (QWidget* w = at; w != nullptr; w = w->parentWidget()) {
            const QString name = w->objectName();
            if (name == QLatin1String("output_var")) return fill(output_var);
            if (name == QLatin1String("extract_entry_var")) return fill(extract_entry_var);
            // On the members of an archive: added to it.
            if (name == QLatin1String("archive_contents") && _contents_shown()) {
                add_to_open_archive(paths);
                return true;
            }
            if (name == QLatin1String("extract_dest_var")) return fill(extract_dest_var);
            if (name == QLatin1String("split_input_var")) return fill(split_input_var);
            if (name == QLatin1String("split_out_var")) return fill(split_out_var);
            if (name == QLatin1String("join_parts_var")) return fill_parts();
            if (name == QLatin1String("join_out_var")) return fill(join_out_var);
            if (name == QLatin1String("default_out_var") || name == QLatin1String("settings_tab")) {
                set_default_folder(paths.front());
                return true;
            }
            if (name == QLatin1String("compress_tab")) return add_all();
            if (name == QLatin1String("extract_tab")) return fill(extract_entry_var);
            if (name == QLatin1String("split_box")) return fill(split_input_var);
            if (name == QLatin1String("join_box")) return fill_parts();
            if (name == QLatin1String("tools_tab")) {
                // Several files on the free area of the tab are taken as parts to join, a single
                // one as the file to split.
                return paths.size() > 1 ? fill_parts() : fill(split_input_var);
            }
            if (w == root) break;
        }
        // The footer, the tab bar or the window's margin: the shown tab takes it.
        if (QWidget* page = notebook->currentWidget(); page != nullptr && page != at) {
            return _drop_on(page, data);
        }
    } catch (...) {
        // A failed drop has no message; what was added before stays. No job
        // runs here, so nothing can cancel.
    }
    return false;
}

}  // namespace velkor::ui
