/*
 * Draws the archive's member table and carries out what the window does with it: listing, opening
 * a member, dragging members out and extracting. refresh_contents starts a detached thread for the
 * listing and posts the result back to the GUI thread, where _show_listing puts it in the tree or
 * shows a note in its place. A generation counter decides whether a result is still wanted.
 * Opening and dragging both go through _extract_privately, which gives each extraction its own
 * subfolder of one private temporary folder; those subfolders stay until a failure, an abandoned
 * drag or _remove_private_folder takes them away.
 */
#include "ui/archive_browser.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <thread>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "ui/main_app.hpp"

namespace velkor::ui {

namespace {

// The header's sort arrow: a small flat triangle in the middle of the place the theme gives it,
// the same in every style (Fusion lifts its own above the middle, the Windows styles draw theirs
// at the top of the section). Ascending points down on Linux and up on Windows, as each
// platform's own tables do.
class SortArrowStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // The cast yields null for an option of another type, so it is tested before sortIndicator
        // is read. Everything but a header arrow with a direction goes to the base style
        // unchanged.
        const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
        if (element != PE_IndicatorHeaderArrow || header == nullptr ||
            header->sortIndicator == QStyleOptionHeader::None) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // Qt calls an ascending order SortDown.
        bool points_up = header->sortIndicator == QStyleOptionHeader::SortUp;
#ifdef _WIN32
        points_up = !points_up;
#endif
        // The arrow is at most 8 wide and about half as high, and shrinks with a smaller
        // rectangle. For a 16 by 12 rectangle at the origin w is 8 and h is min(12, 5) = 5, so the
        // triangle runs from y 3.5 to 8.5 around the centre at 6.
        const QRectF r = option->rect;
        const qreal w = std::min<qreal>(r.width(), 8);
        const qreal h = std::min<qreal>(r.height(), w / 2 + 1);
        const QPointF c = r.center();
        const qreal top = c.y() - h / 2;
        const qreal bottom = c.y() + h / 2;
        QPolygonF triangle;
        if (points_up) {
            triangle << QPointF(c.x() - w / 2, bottom) << QPointF(c.x() + w / 2, bottom) << QPointF(c.x(), top);
        } else {
            triangle << QPointF(c.x() - w / 2, top) << QPointF(c.x() + w / 2, top) << QPointF(c.x(), bottom);
        }
        QColor colour = option->palette.color(QPalette::ButtonText);
        colour.setAlpha(190);
        // The painter belongs to the header, which goes on drawing with it, so pen, brush and
        // render hint are put back afterwards.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(colour);
        painter->drawPolygon(triangle);
        painter->restore();
    }
};

}  // namespace

ArchiveTree::ArchiveTree(QWidget* parent) : QTreeView(parent), model_(new ArchiveModel(this)) {
    // QWidget::setStyle does not take ownership, so the style is made a child of the header and is
    // deleted with it.
    auto* arrows = new SortArrowStyle();
    arrows->setParent(header());
    header()->setStyle(arrows);
    setModel(model_);
    setDragEnabled(true);
    // Drops on the table are the window's (added to the archive); rows never move inside it.
    setDragDropMode(QAbstractItemView::DragOnly);
    // ... but the table takes them, so that the window sees where they landed.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDefaultDropAction(Qt::CopyAction);
    // A double-click is the window's (it opens a folder or a member), as Enter is; the view's
    // own toggle would undo the window's.
    setExpandsOnDoubleClick(false);
    // The last section must not stretch, or it would compete with the Name column for the spare
    // width. Setting a mode for section 0 needs that section to exist, which is why this comes
    // after setModel.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::Stretch);
    fit_columns();
}

void ArchiveTree::fit_columns() {
    // The longest texts: sizes just below each step of the unit (the most digits), and a time
    // written with the widest digit of the font.
    QStringList sizes;
    // The loop makes five passes, for steps 2^10 to 2^50, with decimal growing beside it from 1000
    // to 10^15. The first pass measures 1023, 999 and 1023949 (1024 * 1000 - 51). The largest
    // product, 2^50 * 1000, still fits in 64 bits.
    for (std::uint64_t step = 1024, decimal = 1000; step != 0 && step <= (std::uint64_t(1) << 50);
         step *= 1024, decimal *= 1000) {
        sizes << model_->size_text(step - 1) << model_->size_text(decimal - 1)
              << model_->size_text(step * 1000 - step / 20);
    }
    const QString time = ArchiveModel::time_text(0);
    QStringList times;
    // Each pass replaces all digits of a sample time by one digit, so 12:30 becomes 88:88 in the
    // pass for 8. The separators stay, and the widest of the ten texts bounds real times even in a
    // font whose digits differ in width.
    for (QChar digit = u'0'; digit <= u'9'; digit = QChar(digit.unicode() + 1)) {
        QString t = time;
        for (QChar& c : t) {
            if (c.isDigit()) c = digit;
        }
        times << t;
    }
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    // Asks the style for the size of a whole cell, not just of the text, so that the style's own
    // margins are counted. The one option is reused and only its text changes between calls.
    auto widest = [&](const QStringList& texts) {
        int width = 0;
        for (const QString& text : texts) {
            option.text = text;
            width = std::max(width, style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width());
        }
        return width;
    };
    const int slack = fontMetrics().averageCharWidth();
    const int size_width = widest(sizes) + slack;
    const int time_width = widest(times) + slack;
    // Column 0 is left out because it stretches. The header's own size hint is the lower limit, so
    // a long title with its sort arrow is not cut off when the cell texts are short. Column 3
    // holds the times, the others sizes.
    for (int column = 1; column < model_->columnCount(); ++column) {
        header()->setSectionResizeMode(column, QHeaderView::Interactive);
        header()->resizeSection(column, std::max(header()->sectionSizeHint(column),
                                                 column == 3 ? time_width : size_width));
    }
}

// The base class handles the event first, so fit_columns measures with the new font or style
// already in effect.
void ArchiveTree::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fit_columns();
}

void ArchiveTree::show_listing(std::shared_ptr<const ArchiveListing> listing) {
    model_->set_listing(std::move(listing));
    // Only a lone top row that has children is opened. After that, a filter still set in the model
    // opens the folders that hold matches, since the new rows would otherwise start closed and
    // hide them.
    if (model_->rowCount() == 1 && model_->hasChildren(model_->index(0, 0))) expand(model_->index(0, 0));
    if (!model_->filter().isEmpty()) {
        for (const QModelIndex& folder : model_->folders_with_matches()) expand(folder);
    }
}

void ArchiveTree::filter(const QString& text) {
    model_->set_filter(text);
    // Right after the model's change the view lays itself out anew once: opening folders now
    // costs nothing each.
    for (const QModelIndex& folder : model_->folders_with_matches()) expand(folder);
}

namespace {

// What the pointer carries: the icon of a file or a folder and the names dragged (the first few),
// on the selection's colour, as file managers show a drag.
QPixmap drag_picture(const QAbstractItemView& view, const QModelIndexList& rows) {
    // At most three names are listed, then a count: five rows give three names and "and 2 more".
    // One folder among the rows is enough for the folder icon, even when its own name is not
    // listed.
    QStringList lines;
    bool folder = false;
    for (const QModelIndex& row : rows) {
        folder = folder || row.data(MEMBER_FOLDER_ROLE).toBool();
        if (lines.size() < 3) lines << row.data().toString();
    }
    if (rows.size() > 3) lines << QStringLiteral("and %1 more").arg(rows.size() - 3);
    const QFontMetrics metrics(view.font());
    // All measures follow the font height. With a height of 16 the icon is 32 and the padding 8;
    // four lines then make the picture 16 + max(32, 64) = 80 high, and one line makes it 16 + 32 =
    // 48.
    const int icon = metrics.height() * 2;
    const int pad = metrics.height() / 2;
    int text_width = 0;
    for (const QString& l : lines) text_width = std::max(text_width, metrics.horizontalAdvance(l));
    const QSize size(pad * 3 + icon + text_width, pad * 2 + std::max(icon, metrics.height() * int(lines.size())));
    const qreal ratio = view.devicePixelRatioF();
    // The pixmap is allocated in device pixels and then told its ratio, so the drawing below can
    // use logical coordinates and stays sharp on a scaled screen. It is filled before painting
    // because a new pixmap's content is undefined.
    QPixmap picture(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter paint(&picture);
    paint.setRenderHint(QPainter::Antialiasing);
    const QPalette& palette = view.palette();
    QColor ground = palette.color(QPalette::Highlight);
    ground.setAlpha(215);
    paint.setPen(Qt::NoPen);
    paint.setBrush(ground);
    paint.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), pad, pad);
    view.style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon)
        .paint(&paint, QRect(pad, (size.height() - icon) / 2, icon, icon));
    paint.setPen(palette.color(QPalette::HighlightedText));
    paint.setFont(view.font());
    // drawText places the baseline, hence the added ascent. The block of lines is centred
    // vertically, so a single name sits level with the middle of the icon.
    int y = (size.height() - metrics.height() * int(lines.size())) / 2 + metrics.ascent();
    for (const QString& l : lines) {
        paint.drawText(pad * 2 + icon, y, l);
        y += metrics.height();
    }
    return picture;
}

}  // namespace

// Replaces the view's own drag, which would carry the model's data. make_drag may decline with
// null, and then no drag begins and drag_ended is not called. Once exec has run, drag_ended hears
// true for a drop and false for a drag given up, so the maker of the data can clean up.
void ArchiveTree::startDrag(Qt::DropActions /*supported*/) {
    if (!make_drag) return;
    QMimeData* data = make_drag();
    if (data == nullptr) return;
    auto* drag = new QDrag(this);
    // QDrag takes ownership of the data here; it must not be deleted by this method.
    drag->setMimeData(data);
    const QPixmap picture = drag_picture(*this, selectionModel()->selectedRows(0));
    drag->setPixmap(picture);
    // A negative hot spot puts the picture 12 pixels right of and below the pointer, so it does
    // not cover the drop target.
    drag->setHotSpot(QPoint(-12, -12));
    const Qt::DropAction done = drag->exec(Qt::CopyAction, Qt::CopyAction);
    if (drag_ended) drag_ended(done != Qt::IgnoreAction);
}

void ArchiveTree::keyPressEvent(QKeyEvent* event) {
    // Without a valid current row Enter falls through to the base class like other keys.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
        emit activated(currentIndex());
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

namespace {

// Adds a row before the rows below it, which gives depth-first order. The indexes are plain, not
// persistent, so they hold only until the model next changes.
void collect(const QAbstractItemModel* model, const QModelIndex& parent, std::vector<QModelIndex>& out) {
    const int rows = model->rowCount(parent);
    for (int i = 0; i < rows; ++i) {
        const QModelIndex row = model->index(i, 0, parent);
        out.push_back(row);
        collect(model, row, out);
    }
}

// Where a row lies: its row numbers from the top down.
std::vector<int> place(QModelIndex index) {
    std::vector<int> out;
    for (; index.isValid(); index = index.parent()) out.push_back(index.row());
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<QModelIndex> all_rows(const ArchiveTree* tree) {
    std::vector<QModelIndex> out;
    collect(tree->model(), {}, out);
    return out;
}

// The selection model gives rows in no promised order, so each kept row is paired with its place
// and sorted by it. A row is dropped when an ancestor at any depth is selected: with folder a and
// the file a/b/c both chosen, the walk up from c meets a and only a is returned.
std::vector<std::string> selected_member_names(const ArchiveTree* tree) {
    const QModelIndexList chosen = tree->selectionModel()->selectedRows(0);
    const QSet<QModelIndex> set(chosen.begin(), chosen.end());
    std::vector<std::pair<std::vector<int>, QModelIndex>> kept;
    for (const QModelIndex& row : chosen) {
        bool below_selected = false;
        for (QModelIndex up = row.parent(); up.isValid() && !below_selected; up = up.parent()) {
            below_selected = set.contains(up);
        }
        if (!below_selected) kept.emplace_back(place(row), row);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const auto& [where, row] : kept) {
        out.push_back(row.data(MEMBER_NAME_ROLE).toString().toUtf8().toStdString());
    }
    return out;
}

// --- The window's part -----------------------------------------------------------------------

namespace {

// What a listing thread hands back to the GUI thread: dropped when the window is gone or a
// later listing has begun.
struct ListingLink {
    // A QPointer turns null when the window is destroyed, which lets a late result find out that
    // there is nobody to show it to.
    QPointer<MainApp> app;  // read on the GUI thread only
};

}  // namespace

void MainApp::refresh_contents() {
    if (contents_view == nullptr) return;
    auto* area = static_cast<QStackedWidget*>(contents_view->parentWidget());
    // Raised before the early returns, so even a call that ends in a note makes a running older
    // listing stale.
    const int generation = ++listing_generation_;
    contents_view->show_listing(nullptr);
    // Shows a text in place of the table. It also clears listing_, which matters for the order of
    // the lines further down.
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
    // Must follow the "Reading" note, because note sets listing_ to false. While it is true,
    // _contents_shown reports that there is no table to work on.
    listing_ = true;
    // The thread copies the shared_ptr, not the QPointer inside it, and does not look at the
    // window itself.
    auto link = std::make_shared<ListingLink>();
    link->app = this;
    // Listing reads the whole central directory or stream, and the tree of the members is
    // built in the order the table shows: never on the GUI thread.
    const RowOrder order{contents_view->header()->sortIndicatorSection(),
                         contents_view->header()->sortIndicatorOrder()};
    // The thread works on copies taken here on the GUI thread: path, sort order, engines and name
    // encoding. It is detached, so nothing waits for it and it must not touch a member of the
    // window.
    std::thread([link, generation, archive, order, engines = components.engines,
                 zip_names = zip_names()] {
        std::shared_ptr<const ArchiveListing> listing;
        QString failure;
        bool encrypted = false;
        try {
            // When the password is needed even to list, no listing is tried; the flag travels back
            // and _show_listing explains it.
            if (engines->password_need(archive) == compression::PasswordNeed::Listing) {
                encrypted = true;
            } else {
                listing = std::make_shared<const ArchiveListing>(engines->list(archive, zip_names), order);
            }
        } catch (const std::exception& e) {
            // The message goes into a one-line note, so simplified() folds line breaks and runs of
            // blanks into single spaces.
            failure = QString::fromUtf8(e.what()).simplified();
        }
        QObject* gui = QCoreApplication::instance();
        if (gui == nullptr) return;
        // Posted to the application object rather than the window, since the window may be gone by
        // now. The check inside runs on the GUI thread: a result of generation 4 is dropped when
        // the counter already stands at 5.
        QMetaObject::invokeMethod(gui, [link, generation, listing = std::move(listing), failure, encrypted] {
            MainApp* app = link->app.data();
            if (app == nullptr || app->listing_generation_ != generation) return;
            app->_show_listing(listing, failure, encrypted);
        }, Qt::QueuedConnection);
    }).detach();
}

// Runs on the GUI thread for the newest listing only, as refresh_contents checks before calling.
// The cases are tried in order, so a null listing is reported as encrypted or failed when one of
// those is the cause.
void MainApp::_show_listing(std::shared_ptr<const ArchiveListing> listing, const QString& failure,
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
        // A listing must report a size of at least 2 to be shown; null, 0 and 1 all count as
        // empty.
        note(QStringLiteral("Cannot list the archive: ") + failure);
    } else if (!listing || listing->size() <= 1) {
        note(QStringLiteral("The archive is empty."));
    } else {
        // The filter goes to the model before the listing, because show_listing reads it to decide
        // which folders to open.
        if (contents_filter != nullptr) contents_view->contents()->set_filter(contents_filter->text());
        contents_view->show_listing(std::move(listing));
        area->setCurrentWidget(contents_view);
    }
    _contents_changed();
}

void MainApp::_contents_changed() {
    const QString archive = extract_entry_var.get().trimmed();
    const QString name = archive.isEmpty() ? QStringLiteral("NAME") : extract_folder_name(archive);
    if (extract_to_button != nullptr) {
        QString shown = name;
        // A single & in a button text marks a shortcut key and is not shown, so R&D has to be
        // written as R&&D. The & in "Ext&ract" is meant as such and makes R the shortcut.
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        extract_to_button->setText(QStringLiteral("Ext&ract to %1/").arg(shown));
    }
}

std::vector<std::string> MainApp::selected_members() const {
    if (contents_view == nullptr) return {};
    return selected_member_names(contents_view);
}

// Makes the folder on first use and again after _remove_private_folder; otherwise the same one is
// returned. An empty string means it could not be made, and callers give up on that.
QString MainApp::_private_folder() {
    if (!private_dir_ || !private_dir_->isValid()) {
        // QTemporaryDir replaces the X's with random characters, so two running windows get
        // different folders.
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

// Removes the extracted copies of opened and dragged members together, so their paths are dead
// afterwards.
void MainApp::_remove_private_folder() {
    if (!private_dir_) return;
    // Read-only copies are made writable again so that they can go.
    QDir dir(private_dir_->path());
    for (QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString p = it.next();
        // Write permission is added to the existing ones. On Windows a read-only file cannot be
        // deleted, and open_member makes its copies read-only.
        QFile::setPermissions(p, QFile::permissions(p) | QFileDevice::WriteOwner);
    }
    private_dir_->remove();
    private_dir_.reset();
}

// Returns nullopt when the chosen members can be read without a password. An empty answer throws
// Cancelled, which _extract_privately turns into a quiet end.
std::optional<std::string> MainApp::_member_password(const std::string& archive,
                                                     const std::vector<std::string>& names) {
    if (components.engines->password_need(archive) != compression::PasswordNeed::Content) {
        return std::nullopt;
    }
    const ArchiveListing* listing = contents_view->contents()->listing();
    if (listing == nullptr || !listing->encrypted_within(names)) return std::nullopt;
    // Asked once for each archive while the window is open.
    if (auto known = member_passwords_.find(archive); known != member_passwords_.end()) return known->second;
    const QString answer = dialogs->ask_password(
        root, QStringLiteral("Some members are encrypted. Enter the archive's password:"));
    if (answer.isEmpty()) throw core::Cancelled();
    const std::string typed = answer.toUtf8().toStdString();
    // Kept before it has been tried; _extract_privately forgets it again when the engine rejects
    // it.
    member_passwords_[archive] = typed;
    return typed;
}

// Returns the folder holding the members, or an empty string after a cancel or an error. It runs
// in the caller's thread, so the caller waits for the extraction.
QString MainApp::_extract_privately(const std::vector<std::string>& names, bool read_only) {
    const std::string archive = to_path(extract_entry_var.get().trimmed());
    if (archive.empty() || names.empty() || !components.engines) return {};
    const QString base = _private_folder();
    if (base.isEmpty()) return {};
    QTemporaryDir each(base + QStringLiteral("/XXXXXX"));
    // The folder has to outlive this local object, as its path is handed out. Auto-removal is
    // therefore off, and both handlers below delete it themselves.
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
        // Only a failed authentication drops the remembered password, so the next try asks again.
        // Other errors, such as a full disk, leave it in place.
        if (auto known = member_passwords_.find(archive);
            known != member_passwords_.end() && dynamic_cast<const core::AuthenticationError*>(&e)) {
            member_passwords_.erase(known);
        }
        dialogs->error(root, QStringLiteral("Extraction error"), QString::fromUtf8(e.what()));
        return {};
    }
    if (read_only) {
        // Only files lose their write permission; the folders keep theirs.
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
    // A folder named docs/ is looked up as docs. Without the loop the returned path would end in a
    // slash.
    QString member = QString::fromUtf8(name.data(), qsizetype(name.size()));
    while (member.endsWith(QLatin1Char('/'))) member.chop(1);
    const QString direct = QDir(folder).filePath(member);
    if (QFileInfo::exists(direct)) return direct;
    // Used when the recorded name is not found. With more than one entry there is no telling which
    // is meant, so the result is empty.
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
    // open_member_with, when set, takes the place of the desktop's program and its answer is
    // returned.
    if (open_member_with) return open_member_with(file);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}

// Extracts the selection first and then names the results as file links, so the files exist before
// the drag begins. They are not made read-only, unlike those of open_member. A member that cannot
// be found is skipped; if none is found, the folder goes at once.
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
    // Remembered so that _drag_finished can remove it when the drag is given up.
    last_drag_folder_ = folder;
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

void MainApp::_drag_finished(bool dropped) {
    // A drag given up leaves nothing; a dropped one has been copied by its target.
    if (!dropped && !last_drag_folder_.isEmpty()) QDir(last_drag_folder_).removeRecursively();
    // Forgotten in both cases. After a drop the files stay until _remove_private_folder.
    last_drag_folder_.clear();
}

void MainApp::extract_here() {
    const QString archive = extract_entry_var.get().trimmed();
    if (archive.isEmpty()) return start_decompress();
    // The destination becomes the archive's own folder and is set before the job starts. With no
    // archive named it is left as it was.
    extract_dest_var.set(QDir::toNativeSeparators(QFileInfo(archive).absolutePath()));
    start_decompress();
}

void MainApp::extract_to_folder() {
    const QString archive = extract_entry_var.get().trimmed();
    if (archive.isEmpty()) return start_decompress();
    const QFileInfo info(archive);
    // Uses the same extract_folder_name as the button's label, so the folder made is the one the
    // button names.
    extract_dest_var.set(QDir::toNativeSeparators(
        QDir(info.absolutePath()).filePath(extract_folder_name(archive))));
    start_decompress();
}

}  // namespace velkor::ui
