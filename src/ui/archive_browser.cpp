#include "ui/archive_browser.hpp"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <thread>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "ui/main_app.hpp"

namespace velkor::ui {

namespace {

QString size_text(std::uint64_t bytes) {
    return QLocale::system().formattedDataSize(static_cast<qint64>(bytes), 1,
                                               QLocale::DataSizeTraditionalFormat);
}

// A row; folders come before files, sizes and times sort by their values, names by their
// text ignoring letter case.
class MemberItem final : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        const bool folder = data(0, MEMBER_FOLDER_ROLE).toBool();
        const bool other_folder = other.data(0, MEMBER_FOLDER_ROLE).toBool();
        const QTreeWidget* tree = treeWidget();
        const bool ascending = tree == nullptr || tree->header()->sortIndicatorOrder() == Qt::AscendingOrder;
        if (folder != other_folder) return ascending ? folder : other_folder;
        const int column = tree != nullptr ? tree->sortColumn() : 0;
        if (column == 0) return text(0).compare(other.text(0), Qt::CaseInsensitive) < 0;
        return data(column, Qt::UserRole).toLongLong() < other.data(column, Qt::UserRole).toLongLong();
    }
};

struct Totals {
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    bool packed_known = true;
    std::int64_t mtime = 0;
};

void set_values(QTreeWidgetItem* row, std::uint64_t size, std::optional<std::uint64_t> packed,
                std::optional<std::int64_t> mtime) {
    row->setText(1, size_text(size));
    row->setData(1, Qt::UserRole, qlonglong(size));
    row->setText(2, packed ? size_text(*packed) : QString());
    row->setData(2, Qt::UserRole, qlonglong(packed.value_or(0)));
    row->setText(3, mtime ? QDateTime::fromSecsSinceEpoch(*mtime).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                          : QString());
    row->setData(3, Qt::UserRole, qlonglong(mtime.value_or(0)));
    for (int c = 1; c < 4; ++c) row->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
}

void collect(const QTreeWidgetItem* row, std::vector<QTreeWidgetItem*>& out) {
    for (int i = 0; i < row->childCount(); ++i) {
        out.push_back(row->child(i));
        collect(row->child(i), out);
    }
}

}  // namespace

ArchiveTree::ArchiveTree(QWidget* parent) : QTreeWidget(parent) {
    setDragEnabled(true);
    // Drops on the table are the window's (added to the archive); rows never move inside it.
    setDragDropMode(QAbstractItemView::DragOnly);
    // ... but the table takes them, so that the window sees where they landed.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDefaultDropAction(Qt::CopyAction);
}

void ArchiveTree::startDrag(Qt::DropActions /*supported*/) {
    if (!make_drag) return;
    QMimeData* data = make_drag();
    if (data == nullptr) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const Qt::DropAction done = drag->exec(Qt::CopyAction, Qt::CopyAction);
    if (drag_ended) drag_ended(done != Qt::IgnoreAction);
}

void ArchiveTree::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentItem() != nullptr) {
        emit itemActivated(currentItem(), 0);
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

std::vector<QTreeWidgetItem*> all_rows(const QTreeWidget* tree) {
    std::vector<QTreeWidgetItem*> out;
    collect(tree->invisibleRootItem(), out);
    return out;
}

void fill_archive_tree(QTreeWidget* tree, const std::vector<compression::ArchiveMember>& members) {
    tree->clear();
    const bool sorting = tree->isSortingEnabled();
    tree->setSortingEnabled(false);
    QHash<QString, QTreeWidgetItem*> folders;  // by full prefix, "a/b/"
    QHash<QTreeWidgetItem*, Totals> totals;
    std::function<QTreeWidgetItem*(const QString&)> folder_row = [&](const QString& prefix) -> QTreeWidgetItem* {
        if (prefix.isEmpty()) return tree->invisibleRootItem();
        if (QTreeWidgetItem* known = folders.value(prefix)) return known;
        const QString inner = prefix.chopped(1);
        const qsizetype cut = inner.lastIndexOf(QLatin1Char('/'));
        QTreeWidgetItem* parent = folder_row(cut < 0 ? QString() : prefix.left(cut + 1));
        auto* row = new MemberItem(parent);
        row->setText(0, inner.mid(cut + 1));
        row->setData(0, MEMBER_NAME_ROLE, prefix);
        row->setData(0, MEMBER_FOLDER_ROLE, true);
        folders.insert(prefix, row);
        return row;
    };
    for (const compression::ArchiveMember& m : members) {
        QString name = QString::fromUtf8(m.name.data(), qsizetype(m.name.size()));
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
        while (name.startsWith(QLatin1Char('/'))) name.remove(0, 1);
        if (name.isEmpty()) continue;
        if (m.is_folder) {
            if (!name.endsWith(QLatin1Char('/'))) name += QLatin1Char('/');
            QTreeWidgetItem* row = folder_row(name);
            // The archive's own folder member is the one extracted.
            row->setData(0, MEMBER_NAME_ROLE, QString::fromUtf8(m.name.data(), qsizetype(m.name.size())));
            if (m.mtime) totals[row].mtime = *m.mtime;
            continue;
        }
        const qsizetype cut = name.lastIndexOf(QLatin1Char('/'));
        QTreeWidgetItem* parent = folder_row(cut < 0 ? QString() : name.left(cut + 1));
        auto* row = new MemberItem(parent);
        row->setText(0, name.mid(cut + 1));
        row->setData(0, MEMBER_NAME_ROLE, QString::fromUtf8(m.name.data(), qsizetype(m.name.size())));
        row->setData(0, MEMBER_FOLDER_ROLE, false);
        set_values(row, m.size, m.packed, m.mtime);
        if (m.encrypted) row->setToolTip(0, QStringLiteral("Encrypted"));
        for (QTreeWidgetItem* up = parent; up != tree->invisibleRootItem() && up != nullptr; up = up->parent()) {
            Totals& t = totals[up];
            t.size += m.size;
            if (m.packed) t.packed += *m.packed;
            else t.packed_known = false;
        }
    }
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        const Totals t = totals.value(it.value());
        set_values(it.value(), t.size, t.packed_known ? std::optional<std::uint64_t>(t.packed) : std::nullopt,
                   t.mtime != 0 ? std::optional<std::int64_t>(t.mtime) : std::nullopt);
    }
    tree->setSortingEnabled(sorting);
    // One folder at the top (an archive of a folder) opens by itself.
    if (tree->topLevelItemCount() == 1) tree->topLevelItem(0)->setExpanded(true);
}

namespace {

bool filter_row(QTreeWidgetItem* row, const QString& text) {
    bool any = false;
    for (int i = 0; i < row->childCount(); ++i) any = filter_row(row->child(i), text) || any;
    const bool own = text.isEmpty() || row->text(0).contains(text, Qt::CaseInsensitive);
    const bool shown = own || any;
    row->setHidden(!shown);
    if (!text.isEmpty() && any) row->setExpanded(true);
    return shown;
}

}  // namespace

void filter_archive_tree(QTreeWidget* tree, const QString& text) {
    QTreeWidgetItem* root = tree->invisibleRootItem();
    for (int i = 0; i < root->childCount(); ++i) filter_row(root->child(i), text.trimmed());
}

std::vector<std::string> selected_member_names(const QTreeWidget* tree) {
    std::vector<std::string> out;
    for (QTreeWidgetItem* row : all_rows(tree)) {
        if (!row->isSelected() || row->isHidden()) continue;
        bool below_selected = false;
        for (QTreeWidgetItem* up = row->parent(); up != nullptr; up = up->parent()) {
            if (up->isSelected()) below_selected = true;
        }
        if (below_selected) continue;
        out.push_back(row->data(0, MEMBER_NAME_ROLE).toString().toUtf8().toStdString());
    }
    return out;
}

// --- The window's part -----------------------------------------------------------------------

namespace {

// What a listing thread hands back to the GUI thread: dropped when the window is gone or a
// later listing has begun.
struct ListingLink {
    QPointer<MainApp> app;  // read on the GUI thread only
};

}  // namespace

void MainApp::refresh_contents() {
    if (contents_view == nullptr) return;
    auto* area = static_cast<QStackedWidget*>(contents_view->parentWidget());
    const int generation = ++listing_generation_;
    contents_view->clear();
    auto note = [&](const QString& text) {
        listing_ = false;
        contents_note->setText(text);
        area->setCurrentWidget(contents_note);
        _contents_changed();
    };
    const std::string archive = to_path(extract_entry_var.get().trimmed());
    if (archive.empty()) return note(QStringLiteral("Choose an archive to see what it holds."));
    if (!components.engines) {
        return note(QStringLiteral("The contents cannot be shown: the compression module is "
                                   "missing."));
    }
    if (!core::is_regular_file(archive)) return note(QStringLiteral("No such file."));
    note(QStringLiteral("Reading the archive..."));
    listing_ = true;
    auto link = std::make_shared<ListingLink>();
    link->app = this;
    // Listing reads the whole central directory or stream: never on the GUI thread.
    std::thread([link, generation, archive, engines = components.engines,
                 zip_names = zip_names()] {
        std::vector<compression::ArchiveMember> members;
        QString failure;
        bool encrypted = false;
        try {
            if (engines->password_need(archive) == compression::PasswordNeed::Listing) {
                encrypted = true;
            } else {
                members = engines->list(archive, zip_names);
            }
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what()).simplified();
        }
        QObject* gui = QCoreApplication::instance();
        if (gui == nullptr) return;
        QMetaObject::invokeMethod(gui, [link, generation, members = std::move(members), failure, encrypted] {
            MainApp* app = link->app.data();
            if (app == nullptr || app->listing_generation_ != generation) return;
            app->_show_listing(members, failure, encrypted);
        }, Qt::QueuedConnection);
    }).detach();
}

void MainApp::_show_listing(const std::vector<compression::ArchiveMember>& members, const QString& failure,
                            bool encrypted) {
    auto* area = static_cast<QStackedWidget*>(contents_view->parentWidget());
    listing_ = false;
    auto note = [&](const QString& text) {
        contents_note->setText(text);
        area->setCurrentWidget(contents_note);
    };
    if (encrypted) {
        note(QStringLiteral("The archive is encrypted; its contents show once it is extracted."));
    } else if (!failure.isEmpty()) {
        note(QStringLiteral("Cannot list the archive: ") + failure);
    } else if (members.empty()) {
        note(QStringLiteral("The archive is empty."));
    } else {
        fill_archive_tree(contents_view, members);
        if (contents_filter != nullptr) filter_archive_tree(contents_view, contents_filter->text());
        area->setCurrentWidget(contents_view);
    }
    _contents_changed();
}

void MainApp::_contents_changed() {
    const QString archive = extract_entry_var.get().trimmed();
    const QString name = archive.isEmpty() ? QStringLiteral("NAME") : extract_folder_name(archive);
    if (extract_to_button != nullptr) {
        QString shown = name;
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        extract_to_button->setText(QStringLiteral("Ext&ract to %1/").arg(shown));
    }
}

std::vector<std::string> MainApp::selected_members() const {
    if (contents_view == nullptr) return {};
    return selected_member_names(contents_view);
}

QString MainApp::_private_folder() {
    if (!private_dir_ || !private_dir_->isValid()) {
        private_dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                       QStringLiteral("/velkor-open-XXXXXX"));
        if (!private_dir_->isValid()) {
            private_dir_.reset();
            return {};
        }
        QFile::setPermissions(private_dir_->path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return private_dir_->path();
}

void MainApp::_remove_private_folder() {
    if (!private_dir_) return;
    // Read-only copies are made writable again so that they can go.
    QDir dir(private_dir_->path());
    for (QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString p = it.next();
        QFile::setPermissions(p, QFile::permissions(p) | QFileDevice::WriteOwner);
    }
    private_dir_->remove();
    private_dir_.reset();
}

std::optional<std::string> MainApp::_member_password(const std::string& archive,
                                                     const std::vector<std::string>& names) {
    if (components.engines->password_need(archive) != compression::PasswordNeed::Content) {
        return std::nullopt;
    }
    bool needs = false;
    for (QTreeWidgetItem* row : all_rows(contents_view)) {
        const std::string name = row->data(0, MEMBER_NAME_ROLE).toString().toUtf8().toStdString();
        if (row->toolTip(0).isEmpty()) continue;
        for (const std::string& n : names) {
            if (name == n || (n.ends_with('/') && name.starts_with(n))) needs = true;
        }
    }
    if (!needs) return std::nullopt;
    // Asked once for each archive while the window is open.
    if (auto known = member_passwords_.find(archive); known != member_passwords_.end()) return known->second;
    const QString answer = dialogs->ask_password(
        root, QStringLiteral("Some members are encrypted. Enter the archive's password:"));
    if (answer.isEmpty()) throw core::Cancelled();
    const std::string typed = answer.toUtf8().toStdString();
    member_passwords_[archive] = typed;
    return typed;
}

QString MainApp::_extract_privately(const std::vector<std::string>& names, bool read_only) {
    const std::string archive = to_path(extract_entry_var.get().trimmed());
    if (archive.empty() || names.empty() || !components.engines) return {};
    const QString base = _private_folder();
    if (base.isEmpty()) return {};
    QTemporaryDir each(base + QStringLiteral("/XXXXXX"));
    each.setAutoRemove(false);
    if (!each.isValid()) return {};
    const std::string out = to_path(each.path());
    try {
        const std::optional<std::string> password = _member_password(archive, names);
        compression::RestoreOptions options;
        options.password = password;
        options.zip_name_encoding = zip_names();
        components.engines->restore(archive, out, names, {}, options);
    } catch (const core::Cancelled&) {
        QDir(each.path()).removeRecursively();
        return {};
    } catch (const std::exception& e) {
        QDir(each.path()).removeRecursively();
        if (auto known = member_passwords_.find(archive);
            known != member_passwords_.end() && dynamic_cast<const core::AuthenticationError*>(&e)) {
            member_passwords_.erase(known);
        }
        dialogs->error(root, QStringLiteral("Extraction error"), QString::fromUtf8(e.what()));
        return {};
    }
    if (read_only) {
        for (QDirIterator it(each.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString p = it.next();
            QFile::setPermissions(p, QFileDevice::ReadOwner);
        }
    }
    return each.path();
}

namespace {

// Where a member extracted into `folder` lies: under its own full name, else (a single
// restored file under its recorded name) the one file there.
QString placed(const QString& folder, const std::string& name) {
    QString member = QString::fromUtf8(name.data(), qsizetype(name.size()));
    while (member.endsWith(QLatin1Char('/'))) member.chop(1);
    const QString direct = QDir(folder).filePath(member);
    if (QFileInfo::exists(direct)) return direct;
    const QStringList there = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (there.size() == 1) return QDir(folder).filePath(there.front());
    return {};
}

}  // namespace

bool MainApp::open_member(const std::string& name) {
    const QString folder = _extract_privately({name}, true);
    if (folder.isEmpty()) return false;
    const QString file = placed(folder, name);
    if (file.isEmpty()) return false;
    if (open_member_with) return open_member_with(file);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}

QMimeData* MainApp::_drag_data() {
    const std::vector<std::string> names = selected_members();
    if (names.empty()) return nullptr;
    const QString folder = _extract_privately(names, false);
    if (folder.isEmpty()) return nullptr;
    QList<QUrl> urls;
    for (const std::string& n : names) {
        const QString file = placed(folder, n);
        if (!file.isEmpty()) urls << QUrl::fromLocalFile(file);
    }
    if (urls.isEmpty()) {
        QDir(folder).removeRecursively();
        return nullptr;
    }
    last_drag_folder_ = folder;
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

void MainApp::_drag_finished(bool dropped) {
    // A drag given up leaves nothing; a dropped one has been copied by its target.
    if (!dropped && !last_drag_folder_.isEmpty()) QDir(last_drag_folder_).removeRecursively();
    last_drag_folder_.clear();
}

void MainApp::extract_here() {
    const QString archive = extract_entry_var.get().trimmed();
    if (archive.isEmpty()) return start_decompress();
    extract_dest_var.set(QDir::toNativeSeparators(QFileInfo(archive).absolutePath()));
    start_decompress();
}

void MainApp::extract_to_folder() {
    const QString archive = extract_entry_var.get().trimmed();
    if (archive.isEmpty()) return start_decompress();
    const QFileInfo info(archive);
    extract_dest_var.set(QDir::toNativeSeparators(
        QDir(info.absolutePath()).filePath(extract_folder_name(archive))));
    start_decompress();
}

}  // namespace velkor::ui
