// The Compress tab's input list and drops on the window.
#include <QDir>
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

QStringList _parse_dnd_paths(const QString& data) {
    QStringList out;
    std::u32string item;
    bool in_braces = false;
    auto flush = [&] {
        if (!item.empty()) out.append(QString::fromUcs4(item.data(), static_cast<qsizetype>(item.size())));
        item.clear();
    };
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
    flush();
    return out;
}

void MainApp::_add_path(const QString& p) {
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
    std::sort(rows.rbegin(), rows.rend());
    for (int row : rows) {
        const QString text = listbox->item(row)->text();
        files.removeOne(text);
        delete listbox->takeItem(row);
    }
}

void MainApp::clear_list() {
    files.clear();
    listbox->clear();
}

void MainApp::_setup_dnd() {
    // The whole window takes drops: a drop on any part of it reaches the root's filter.
    root->setAcceptDrops(true);
    root->installEventFilter(this);
}

void MainApp::_pass_drops_to_window() {
    // Entries would take dropped text themselves; the window's drop binding goes first.
    for (QLineEdit* e : root->findChildren<QLineEdit*>()) e->setAcceptDrops(false);
}

bool MainApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched != root || !components.dnd) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* e = static_cast<QDropEvent*>(event);
            if (e->mimeData() != nullptr && (e->mimeData()->hasUrls() || e->mimeData()->hasText())) {
                e->acceptProposedAction();
            } else {
                e->ignore();
            }
            return true;
        }
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(event);
            _on_drop_event(e->mimeData());
            e->acceptProposedAction();
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
    }
}

void MainApp::_on_drop_event(const QMimeData* data) {
    try {
        if (data == nullptr) return;
        if (data->hasUrls()) {
            // File URLs carry each path whole, braces and spaces included.
            for (const QUrl& url : data->urls()) {
                if (url.isLocalFile()) _add_path(QDir::toNativeSeparators(url.toLocalFile()));
            }
            return;
        }
        const QString text = data->text();
        if (text.isEmpty()) return;
        for (const QString& p : _parse_dnd_paths(text)) _add_path(p);
    } catch (...) {
        // A failed drop has no message; what was added before stays.
    }
}

}  // namespace velkor::ui
