/*
 * Builds the program's main window, binds its fields to small get/set variables and keeps the
 * user's choices between starts. The constructor settles the theme and the default output folder
 * first, then lays out four tabs and a footer, and applies the saved choices last, because the
 * tabs copy output_dir into their fields and the saved choices need widgets to land on. Buttons
 * hand over to MainApp methods, which ask Dialogs for a path or start a job. A path chosen this
 * way goes into a field, whose change signal then updates what depends on it, such as the archive
 * listing. Without a settings file settings_ stays null and choices last for the session.
 */
#include "ui/main_app.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QShortcut>
#include <QTimer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QStackedWidget>
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "compression/archives.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ui/archive_browser.hpp"
#include "ui/theme.hpp"

namespace velkor::ui {

namespace {

// One row of the mode list: _build_compress_tab makes a radio button from it, and _load_settings
// uses the same table to decide whether a saved mode is still known.
struct ModeChoice {
    // The key kept in the settings file and on the radio button. It is read as Latin-1 while label
    // and tip are read as UTF-8, so it must stay plain ASCII; renaming one makes _load_settings
    // ignore a choice saved under the old key.
    const char* value;
    const char* label;  // "&" marks the mnemonic
    const char* tip;
};

// The dash in the first four labels is an em dash.
constexpr ModeChoice kModeChoices[] = {
    {"tqh", "TQ&H \u2014 Heavy (.tqh)",
     "Zstandard level 22: the smallest archives and the slowest to make. Opened by Velkor "
     "Compression (Extract tab or the compression program)."},
    {"tqm", "TQM \u2014 Me&dium (.tqm)",
     "Zstandard level 19: nearly as small, several times faster than Heavy. Opened by Velkor "
     "Compression."},
    {"tq", "TQ \u2014 &Normal (.tq)",
     "Zstandard level 14: quick, still much smaller than ZIP. Opened by Velkor Compression."},
    {"zip", "&ZIP \u2014 Standard (.zip)",
     "ZIP, Deflate level 9: larger archives, opened by every system's own archive tool."},
    {"tqzip", "TQ/ZIP (.t&q.zip)",
     "Zstandard level 10 inside a ZIP archive: any ZIP tool unpacks the outer layer. Opened "
     "by Velkor Compression."},
};

// Text shown on a widget whose label has a mnemonic marker.
QString plain(const QString& label) { return QString(label).remove(QLatin1Char('&')); }

// The "heading" property is set before the label is first shown, so a style sheet rule that
// selects on it applies without a repolish.
QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("heading", true);
    return label;
}

// The object name is how style sheets and findChild reach the button, so it must stay unique in
// the window. With the default tip no tooltip is set.
QPushButton* button(const QString& text, const char* name, QWidget* parent,
                    const QString& tip = {}) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    if (!tip.isEmpty()) b->setToolTip(tip);
    return b;
}

// A label naming `field`, whose mnemonic moves the focus there.
QLabel* field_label(const QString& text, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // A QLabel acts on its "&" marker once it has a buddy, so the field must exist before its
    // label is made; this is why callers create the entry first and place it later.
    label->setBuddy(field);
    return label;
}

// Callers pass the name of the variable they later bind to the field, so the widget named
// "output_var" is the one behind output_var.
QLineEdit* entry(const char* name, int chars, QWidget* parent) {
    auto* e = new CharEntry(chars, parent);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}

// The row has no parent yet: it belongs to the caller until it is added to another layout or set
// on a widget. Margins and spacing are zeroed because the style's defaults would add to the
// explicit gaps the callers insert.
QHBoxLayout* row_layout() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return row;
}

// Constructing the layout on w installs it there, so w must not have a layout already. Spacing is
// zero for the same reason as in row_layout.
QVBoxLayout* column_layout(QWidget* w, QMargins margins = {}) {
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(margins);
    column->setSpacing(0);
    return column;
}

// A row placed in a column with space above and below, stretching across.
void add_row(QVBoxLayout* column, QHBoxLayout* row, int above, int below) {
    column->addSpacing(above);
    column->addLayout(row);
    column->addSpacing(below);
}

// Adds `w` to a row with (left, right) spacing.
void add_in_row(QHBoxLayout* row, QWidget* w, int left = 0, int right = 0) {
    // Zero adds no spacer item, so the row holds just the widget.
    if (left > 0) row->addSpacing(left);
    row->addWidget(w);
    if (right > 0) row->addSpacing(right);
}

// A field and its button side by side, left-aligned, as one row of `column`.
void add_entry_row(QVBoxLayout* column, QWidget* field, int gap, QWidget* button, int above,
                   int below) {
    auto* row = row_layout();
    // With stretch 1 the field takes the spare width first, up to its maximum. The spacer at the
    // end has stretch 0 and takes what is left after that, which keeps the button next to the
    // field instead of drifting to the right edge.
    row->addWidget(field, 1);
    row->addSpacing(gap);
    add_in_row(row, button);
    row->addStretch(0);
    add_row(column, row, above, below);
}

}  // namespace


// The engines take and give UTF-8 on every platform (on Windows, whose names are UTF-16, not
// the ANSI code page that QFile::encodeName would use there).
std::string to_path(const QString& text) { return text.toStdString(); }

// The counterpart of to_path: the bytes are read as UTF-8, so a path survives the trip through the
// engines and back.
QString from_path(const std::string& path) { return QString::fromStdString(path); }

// Null and empty strings both come back as a null QString; other text passes unchanged.
QString safe_path_str(const QString& p) { return p.isEmpty() ? QString() : p; }

// Compares text alone and does not look at the disk. If the program runs from a "bin" folder, the
// folder above it and what lies below that count too: with "C:\Velkor\bin", both "C:/Velkor" and
// "c:/velkor/docs" give true. From a folder of another name, that folder alone counts.
bool in_program_folder(const QString& folder, const QString& program_dir) {
    auto clean = [](const QString& p) {
        // Backslashes are replaced by hand because cleanPath converts them on Windows only; this
        // way the comparison gives the same answer on each platform. The loop below spares "C:/",
        // since "C:" would mean something else.
        QString c = QDir::cleanPath(QString(p).replace(QLatin1Char('\\'), QLatin1Char('/')));
        while (c.size() > 1 && c.endsWith(QLatin1Char('/')) && !c.endsWith(QLatin1String(":/"))) c.chop(1);
        return c;
    };
    const QString f = clean(folder);
    // An empty path on either side matches nothing, so a caller without a known program folder
    // gets false.
    if (f.isEmpty() || program_dir.isEmpty()) return false;
    QString own = clean(program_dir);
    // For "C:/Velkor/bin" cut is 9, giving the parent "C:/Velkor" and the last name "bin". With no
    // slash cut is -1, the parent is empty and mid(0) is the whole text.
    const int cut = own.lastIndexOf(QLatin1Char('/'));
    const QString parent = cut > 0 ? own.left(cut) : QString();
    // A bin folder directly under a root has no installation folder of its own: "/bin" gives an
    // empty parent and "C:/bin" gives "C:". Taking the parent there would make the whole drive
    // count as the program's.
    const bool at_root = parent.isEmpty() || parent.endsWith(QLatin1Char(':'));
    if (own.mid(cut + 1).compare(QLatin1String("bin"), Qt::CaseInsensitive) == 0 && !at_root) {
        own = parent;
        // The slash is appended before the prefix test so that a neighbour such as "C:/VelkorData"
        // is not taken for a folder inside "C:/Velkor".
        return f.compare(own, Qt::CaseInsensitive) == 0 ||
               f.startsWith(own + QLatin1Char('/'), Qt::CaseInsensitive);
    }
    return f.compare(own, Qt::CaseInsensitive) == 0;
}

namespace {

constexpr int kDefaultWidth = 820;
constexpr int kDefaultHeight = 520;
// The floor for the window's size. _build_ui raises it where the tabs need more, and
// _fit_to_screen does not go below the result.
constexpr QSize kMinimum{760, 460};

// True for the program's own folders. On Windows that is where a start from the Start Menu
// (the installation's folder) or Explorer (its bin folder) runs, inside "C:\Program Files":
// never a place for outputs, even where an administrator could write there.
bool is_program_folder(const QString& folder) {
#ifdef _WIN32
    return in_program_folder(folder, QCoreApplication::applicationDirPath());
#else
    (void)folder;
    // On other systems no folder is ruled out by name, so the write test in first_output_folder
    // decides alone.
    return false;
#endif
}

// The folder a new window offers for outputs: the current one, unless this user cannot write
// there (a program started from "/") or it is the program's own folder; then Documents on
// Windows, the home folder elsewhere.
QString first_output_folder() {
    // Both tests must pass for the current folder to be offered: an installation folder is refused
    // even if it happens to be writable.
    const QString cwd = QDir::toNativeSeparators(from_path(core::absolute_path("")));
    if (!is_program_folder(cwd) && folder_is_writable(cwd)) return cwd;
#ifdef _WIN32
    // Reached when the current folder was refused. If Documents cannot be written either, control
    // falls through to the home folder.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder_is_writable(documents)) return QDir::toNativeSeparators(documents);
#endif
    // The last choice, returned without a write test because nothing follows it.
    return QDir::toNativeSeparators(from_path(core::home_folder()));
}

}  // namespace

// The order of the body matters. Settings are opened before the theme that reads them, the theme
// is applied before widgets exist, output_dir and last_default_ are final before _build_ui copies
// them into the fields, and _load_settings comes last because it writes to finished widgets. A
// null dialog_impl gets the QtDialogs implementation; passing another one replaces the dialogs the
// window opens.
MainApp::MainApp(QWidget* root_window, QString icon, Components parts,
                 std::shared_ptr<Dialogs> dialog_impl)
    : root(root_window),
      icon_path(std::move(icon)),
      components(std::move(parts)),
      dialogs(dialog_impl ? std::move(dialog_impl) : std::make_shared<QtDialogs>()) {
    root->setWindowTitle(QStringLiteral("Velkor Compression"));
    if (!icon_path.isEmpty()) root->setWindowIcon(QIcon(icon_path));
    // With no settings file settings_ stays null, and each use of it tests for that before reading
    // or writing.
    if (!components.settings_file.isEmpty()) {
        settings_ = std::make_unique<QSettings>(components.settings_file, QSettings::IniFormat);
    }
    theme = std::make_unique<Theme>(components.theme, components.theme_dark);
    // With nothing stored the key is an empty string, which theme_choice_from_key turns into a
    // choice like any other text.
    theme->apply(theme_choice_from_key(
        settings_ ? settings_->value(QStringLiteral("theme")).toString() : QString()));
    style = components.theme ? QStringLiteral("flatly") : QApplication::style()->name();
    // The computed folder is a starting value; a saved default replaces it below unless that is
    // blank or the program's own folder.
    output_dir = first_output_folder();
    if (settings_) {
        const QString saved = settings_->value(QStringLiteral("default_folder")).toString();
        // A default an earlier version kept from a start in the program's folder is dropped.
        if (!saved.trimmed().isEmpty() && !is_program_folder(saved)) output_dir = saved;
    }
    // Remembers which text in the output fields means "the default". set_default_folder compares
    // with it to tell a field the user changed from one that still follows the default.
    last_default_ = output_dir;
    _cancel_flag = std::make_shared<Flag>();
    _init_jobs();
    _build_ui();
    _load_settings();
}

// Builds top down, then fixes the sizes, since minimumSizeHint is meaningful only once the tabs
// and the footer are in the layout. The Compress tab must exist before the Delete shortcut is
// made, because that shortcut is attached to listbox.
void MainApp::_build_ui() {
    root->setMinimumSize(kMinimum);

    auto* outer = column_layout(root, {10, 10, 10, 10});
    notebook = new QTabWidget(root);
    notebook->setObjectName(QStringLiteral("notebook"));
    notebook->setDocumentMode(false);
    outer->addWidget(notebook, 1);

    const QString names[] = {QStringLiteral("&Compress"), QStringLiteral("E&xtract"),
                             QStringLiteral("&Tools"), QStringLiteral("&Settings")};
    QWidget* tabs[4];
    for (int i = 0; i < 4; ++i) {
        tabs[i] = new QWidget;
        // The object name comes from the label without its marker: "E&xtract" becomes
        // "extract_tab". Rewording a label therefore renames the tab's widget too.
        tabs[i]->setObjectName(plain(names[i]).toLower() + QStringLiteral("_tab"));
        notebook->addTab(tabs[i], names[i]);
    }
    notebook->setTabToolTip(0, QStringLiteral("Pack files and folders into an archive"));
    notebook->setTabToolTip(1, QStringLiteral("Restore an archive"));
    notebook->setTabToolTip(2, QStringLiteral("Cut a file into parts, or join parts again"));
    notebook->setTabToolTip(3, QStringLiteral("The default output folder and what happens after a job"));
    _build_compress_tab(tabs[0]);
    _build_extract_tab(tabs[1]);
    _build_tools_tab(tabs[2]);
    _build_settings_tab(tabs[3]);
    _build_footer(outer);
    // Comes after the tabs and the footer, so that the widgets they create exist by then.
    if (components.dnd) _pass_drops_to_window();

    // Keys of the whole window: Enter starts the shown tab's job, Escape cancels a running one.
    root->installEventFilter(this);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), root);
    // Window scope lets Escape work wherever the focus is in this window. The test in the handler
    // makes it do nothing while no job runs.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (job_running()) cancel_job();
    });
    auto* remove = new QShortcut(QKeySequence::Delete, listbox);
    // Widget scope limits the key to the focused list. With window scope, Delete pressed in a text
    // field could take rows off the list instead of removing a character.
    remove->setContext(Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, this, [this] { remove_selected(); });

    // Nothing may be cut off: the minimum is what the widest tab needs, at least the fixed one.
    root->setMinimumSize(root->minimumSizeHint().expandedTo(kMinimum));
    root->resize(QSize(kDefaultWidth, kDefaultHeight).expandedTo(root->minimumSize()));
    _fit_to_screen();

    // Created but not started here. While it runs it refreshes the meter twice a second,
    // independently of how often a job reports progress.
    meter_timer_ = new QTimer(this);
    meter_timer_->setInterval(500);
    connect(meter_timer_, &QTimer::timeout, this, [this] { _show_meter(); });
}

// Shrinks the window to the screen it is on and centres it if it would stick out. It runs after
// the first layout and again after a saved geometry is restored, since that geometry may come from
// a larger or a detached screen.
void MainApp::_fit_to_screen() {
    QScreen* screen = root->screen() != nullptr ? root->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // Room for the window manager's frame and title bar.
    const QRect area = screen->availableGeometry().adjusted(0, 0, -16, -48);
    // The order lets the minimum win over the screen. With a usable area of 784 x 552 and a
    // minimum of 760 x 460, a window of 820 x 520 becomes 784 x 520; on a still smaller screen it
    // keeps its minimum and overhangs.
    QSize size = root->size().boundedTo(area.size()).expandedTo(root->minimumSize());
    root->resize(size);
    QRect frame(root->pos(), size);
    // A window that already lies inside the area stays where the user or the window manager put
    // it.
    if (!area.contains(frame)) {
        // The max with 0 matters when the window is larger than the area: a negative offset would
        // push the title bar off the top or left edge. For an area 1350 wide and a window 820 wide
        // the offset is 265.
        frame.moveTopLeft(area.topLeft() + QPoint(std::max(0, (area.width() - size.width()) / 2),
                                                  std::max(0, (area.height() - size.height()) / 2)));
        root->move(frame.topLeft());
    }
}

// Must be called after the notebook has been added to outer, so that the footer lands below it.
// The handlers rely on the members set here, and _set_status and _set_progress write to them.
void MainApp::_build_footer(QBoxLayout* outer) {
    auto* footer = new QFrame(root);
    footer->setObjectName(QStringLiteral("footer"));
    auto* row = row_layout();
    footer->setLayout(row);
    auto* status = new ElidedLabel(QStringLiteral("Ready"), footer);
    status->setObjectName(QStringLiteral("status_label"));
    status->setMinimumWidth(80);
    // Ignored makes the layout disregard the text's width, so a long path in the status line
    // cannot widen the window; the minimum of 80 pixels and the stretch factor below decide its
    // size instead.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A label is not a QLineEdit, so the variable gets its own getter and setter. It reads the
    // full text, not the shortened one on screen, so callers get back exactly what they set.
    status_var = TextVar([status] { return status->full_text(); },
                         [status](const QString& v) { status->set_full_text(v); });
    speed_label = new QLabel(footer);
    speed_label->setObjectName(QStringLiteral("speed_label"));
    speed_label->setToolTip(QStringLiteral("Speed and time left of the running job"));
    progress = new QProgressBar(footer);
    progress->setObjectName(QStringLiteral("progress"));
    // Progress is given in whole percent. QProgressBar ignores a value outside this range and
    // keeps showing the previous one.
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(true);
    progress->setFormat(QStringLiteral("%p%"));
    progress->setAlignment(Qt::AlignCenter);
    // A fixed width keeps the bar from being resized as the speed text beside it changes length.
    progress->setFixedWidth(280);
    cancel_button = button(QStringLiteral("Cance&l Job"), "cancel_job", footer,
                           QStringLiteral("Stop the running job (Esc); what it has finished stays, "
                                          "what it was writing is removed"));
    // No job runs while the window is being built, so there is nothing to cancel yet.
    cancel_button->setEnabled(false);
    add_in_row(row, status, 6, 6);
    row->setStretchFactor(status, 1);
    add_in_row(row, speed_label, 0, 8);
    add_in_row(row, progress, 0, 8);
    add_in_row(row, cancel_button);
    outer->addSpacing(6);
    outer->addWidget(footer);
    connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_job(); });
}

// Three columns: the inputs, the drop zone and the options. The left one is added with stretch 1
// and the others with 0, so extra width goes to the list. Start has no data of its own;
// start_compress works from the variables and boxes bound here.
void MainApp::_build_compress_tab(QWidget* tab) {
    auto* frame = new QHBoxLayout(tab);
    frame->setContentsMargins(12, 12, 12, 12);
    frame->setSpacing(0);

    // Left column: the list and its buttons; the only part that grows sideways.
    auto* left = new QWidget(tab);
    left->setObjectName(QStringLiteral("input_column"));
    auto* lcol = column_layout(left, {0, 0, 8, 0});
    listbox = new QListWidget(left);
    listbox->setObjectName(QStringLiteral("listbox"));
    listbox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Room for about four rows at the current font, so the list stays usable in the smallest
    // window.
    listbox->setMinimumHeight(listbox->fontMetrics().height() * 4);
    listbox->setToolTip(QStringLiteral("The files and folders to compress, one archive each; "
                                       "Delete removes the selected ones"));
    lcol->addWidget(field_label(QStringLiteral("Files / Folders to compress:"), listbox, left), 0,
                    Qt::AlignLeft);
    lcol->addSpacing(6);
    lcol->addWidget(listbox, 1);
    lcol->addSpacing(6);
    auto* add_files_b = button(QStringLiteral("Add &Files"), "add_files", left,
                               QStringLiteral("Choose files to add to the list"));
    auto* add_folder_b = button(QStringLiteral("Add F&older"), "add_folder", left,
                                QStringLiteral("Choose a folder to add to the list; it becomes one archive"));
    auto* remove_b = button(QStringLiteral("&Remove Selected"), "remove_selected", left,
                            QStringLiteral("Take the selected rows off the list (Delete)"));
    auto* clear_b = button(QStringLiteral("Cl&ear"), "clear_list", left,
                           QStringLiteral("Empty the list"));
    // Two rows of two, so that the column stays narrow enough for small screens.
    auto* buttons = new QGridLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setHorizontalSpacing(6);
    buttons->setVerticalSpacing(6);
    buttons->addWidget(add_files_b, 0, 0);
    buttons->addWidget(add_folder_b, 0, 1);
    buttons->addWidget(remove_b, 1, 0);
    buttons->addWidget(clear_b, 1, 1);
    // Column 2 holds no button. Giving it the stretch collects the spare width there and keeps the
    // two button columns at their natural size on the left.
    buttons->setColumnStretch(2, 1);
    lcol->addLayout(buttons);
    frame->addWidget(left, 1);
    connect(add_files_b, &QPushButton::clicked, this, [this] { add_files(); });
    connect(add_folder_b, &QPushButton::clicked, this, [this] { add_folder(); });
    connect(remove_b, &QPushButton::clicked, this, [this] { remove_selected(); });
    connect(clear_b, &QPushButton::clicked, this, [this] { clear_list(); });

    // The drop zone.
    auto* zone = new QWidget(tab);
    zone->setObjectName(QStringLiteral("drop_column"));
    auto* zcol = column_layout(zone, {8, 0, 8, 0});
    // Made as a child of tab, but adding its row to zcol below moves it into zone, because a
    // layout gives its widgets to the widget it manages.
    dnd_label = new QLabel(tab);
    dnd_label->setObjectName(QStringLiteral("dnd_label"));
    dnd_label->setFrameStyle(QFrame::Box | QFrame::Sunken);  // a groove
    dnd_label->setAlignment(Qt::AlignCenter);
    dnd_label->setContentsMargins(6, 12, 6, 12);
    dnd_label->setText(components.dnd ? QStringLiteral("Drag & Drop\nFiles/Folders\nhere")
                                      : QStringLiteral("Drag & Drop not\navailable\n(use Add Files)"));
    dnd_label->setToolTip(QStringLiteral("Drop files or folders here to add them to the list"));
    // Applies the style now. Without it the metrics on the next line could belong to the default
    // font rather than the one a style sheet sets.
    dnd_label->ensurePolished();
    // Eighteen average characters plus the left and right margins of 6 each plus the frame on both
    // sides. With 7-pixel characters and a 1-pixel frame that is 126 + 12 + 2 = 140.
    dnd_label->setFixedWidth(dnd_label->fontMetrics().averageCharWidth() * 18 + 12 +
                             2 * dnd_label->frameWidth());
    zcol->addSpacing(4);
    auto* zrow = row_layout();
    add_in_row(zrow, dnd_label, 4, 0);
    zcol->addLayout(zrow);
    zcol->addStretch(1);
    frame->addWidget(zone, 0);
    // Called once dnd_label and listbox exist. Without drag and drop the label merely points to
    // Add Files.
    if (components.dnd) _setup_dnd();

    // Right column: mode, output folder, password and the Start button.
    auto* right = new QWidget(tab);
    right->setObjectName(QStringLiteral("options_column"));
    auto* rcol = column_layout(right);
    rcol->addWidget(heading(QStringLiteral("Compression Mode:"), right), 0, Qt::AlignLeft);
    auto* group = new QButtonGroup(right);
    // Shared between the radio buttons' handlers and mode_var, which outlive this function; a
    // plain local captured by reference would dangle. "tqh" is the mode of a first start.
    auto mode = std::make_shared<QString>(QStringLiteral("tqh"));
    for (const ModeChoice& m : kModeChoices) {
        auto* radio = new QRadioButton(QString::fromUtf8(m.label), right);
        const QString value = QString::fromLatin1(m.value);
        radio->setObjectName(QStringLiteral("mode_") + value);
        radio->setProperty("value", value);
        radio->setToolTip(QString::fromUtf8(m.tip));
        // Checked before the handler is connected, so that setting up the default does not
        // overwrite a saved mode before _load_settings has read it.
        radio->setChecked(value == *mode);
        group->addButton(radio);
        add_padded(rcol, radio, {0, 1, 0, 1}, Qt::AlignLeft);
        connect(radio, &QRadioButton::toggled, this, [this, mode, value](bool on) {
            // A change of mode fires toggled twice, once for the button going off and once for the
            // one going on. Only the second carries the new value.
            if (!on) return;
            *mode = value;
            if (settings_) settings_->setValue(QStringLiteral("mode"), value);
        });
    }
    // Reading gives the stored key; writing also moves the radio buttons. A key that matches no
    // button is still stored but leaves the whole group unchecked, which is why _load_settings
    // checks it against kModeChoices first.
    mode_var = TextVar([mode] { return *mode; },
                       [mode, group](const QString& v) {
                           *mode = v;
                           // An exclusive group refuses to uncheck its current button directly.
                           // Lifting the rule lets the loop set each button by its own value, and
                           // it must be restored afterwards or clicks could check several modes at
                           // once.
                           group->setExclusive(false);
                           for (QAbstractButton* b : group->buttons()) {
                               b->setChecked(b->property("value").toString() == v);
                           }
                           group->setExclusive(true);
                       });
    auto* line = new QFrame(right);
    line->setObjectName(QStringLiteral("separator"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    add_padded(rcol, line, {0, 6, 0, 6});
    auto* out_entry = entry("output_var", 28, right);
    out_entry->setToolTip(QStringLiteral("Where the archives go; blank: the default output folder "
                                         "(Settings)"));
    rcol->addWidget(field_label(QStringLiteral("O&utput folder:"), out_entry, right), 0,
                    Qt::AlignLeft);
    auto* browse = button(QStringLiteral("&Browse"), "choose_output_folder", right,
                          QStringLiteral("Choose the folder for the archives"));
    add_entry_row(rcol, out_entry, 6, browse, 4, 6);
    output_var = TextVar::of(out_entry);
    // The field starts with the default folder's text. As long as it equals last_default_ or is
    // blank, set_default_folder will carry it along to a new default.
    output_var.set(output_dir);
    connect(browse, &QPushButton::clicked, this, [this] { choose_output_folder(); });

    auto* pw_entry = entry("pw_var", 28, right);
    make_masked(pw_entry);
    pw_entry->setToolTip(QStringLiteral("With a password each archive is encrypted (AES-256); "
                                        "it is used exactly as typed, spaces included. An "
                                        "encrypted .zip opens only in Velkor Compression, not "
                                        "in other ZIP programs"));
    auto* repeat = entry("pw_repeat_var", 28, right);
    make_masked(repeat);
    repeat->setPlaceholderText(QStringLiteral("Repeat password"));
    repeat->setToolTip(QStringLiteral("The password once more; Start refuses while the two differ"));
    show_password_box = new QCheckBox(QStringLiteral("Sho&w"), right);
    show_password_box->setObjectName(QStringLiteral("show_password"));
    show_password_box->setToolTip(QStringLiteral("Show the password as typed"));
    // One box governs both password fields, so they cannot end up in different states. Only the
    // display changes; the text stays as typed.
    connect(show_password_box, &QCheckBox::toggled, this, [pw_entry, repeat](bool on) {
        for (QLineEdit* e : {pw_entry, repeat}) {
            e->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
        }
    });
    auto* pw_row = row_layout();
    pw_row->addWidget(field_label(QStringLiteral("&Password (optional):"), pw_entry, right));
    pw_row->addStretch(1);
    pw_row->addWidget(show_password_box);
    rcol->addLayout(pw_row);
    // As wide as the output folder's row, beginning where it begins.
    for (QLineEdit* e : {pw_entry, repeat}) e->setMaximumWidth(QWIDGETSIZE_MAX);
    add_padded(rcol, pw_entry, {0, 4, 0, 4});
    add_padded(rcol, repeat, {0, 0, 0, 6});
    pw_var = TextVar::of(pw_entry);
    pw_repeat_var = TextVar::of(repeat);
    one_archive_box = new QCheckBox(QStringLiteral("One &archive for all"), right);
    one_archive_box->setObjectName(QStringLiteral("one_archive"));
    one_archive_box->setToolTip(QStringLiteral("Put all listed files and folders into one archive "
                                               "named after the folder that holds them, instead of one each"));
    add_padded(rcol, one_archive_box, {0, 0, 0, 4}, Qt::AlignLeft);
    // Stored as soon as it changes, so the choice does not depend on save_settings being reached.
    // When _load_settings sets the box, this merely writes the same value back.
    connect(one_archive_box, &QCheckBox::toggled, this, [this](bool on) {
        if (settings_) settings_->setValue(QStringLiteral("one_archive"), on);
    });
    auto* start = button(QStringLiteral("Start Co&mpress"), "start_compress", right,
                         QStringLiteral("Make one archive of each listed file or folder, or "
                                        "one for all (Enter)"));
    start->setProperty("primary", true);
    add_padded(rcol, start, {0, 6, 0, 0});
    rcol->addStretch(1);
    frame->addWidget(right, 0);
    // start_buttons_ gathers, tab by tab, the buttons that begin a job or change an archive. A new
    // button of that kind belongs in it too, so that they can be handled together.
    start_buttons_.push_back(start);
    connect(start, &QPushButton::clicked, this, [this] { start_compress(); });
}

// The archive field drives the tab: each change of its text refreshes the listing, and the
// selection in that listing decides what Start Extract restores. contents_view must have its model
// from construction on, since its model and selection model are connected to below.
void MainApp::_build_extract_tab(QWidget* tab) {
    auto* col = column_layout(tab, {12, 12, 12, 12});
    auto* archive = entry("extract_entry_var", 72, tab);
    archive->setToolTip(QStringLiteral("The archive to restore (.tqh, .tqm, .tq, .zip, .tq.zip, "
                                       "or one encrypted by Velkor Compression); drop one here"));
    col->addWidget(field_label(QStringLiteral("&Archive file to extract:"), archive, tab), 0,
                   Qt::AlignLeft);
    auto* browse_a = button(QStringLiteral("&Browse"), "browse_archive", tab,
                            QStringLiteral("Choose the archive"));
    add_entry_row(col, archive, 8, browse_a, 6, 8);
    auto* dest = entry("extract_dest_var", 72, tab);
    dest->setToolTip(QStringLiteral("Where the restored file or folder goes; blank: the default "
                                    "output folder (Settings)"));
    col->addWidget(field_label(QStringLiteral("&Destination folder:"), dest, tab), 0,
                   Qt::AlignLeft);
    auto* browse_d = button(QStringLiteral("Br&owse"), "choose_extract_dest", tab,
                            QStringLiteral("Choose the destination folder"));
    add_entry_row(col, dest, 8, browse_d, 6, 8);
    // The archive's members, or a note where they cannot be listed.
    auto* contents = new QStackedWidget(tab);
    contents->setObjectName(QStringLiteral("contents_area"));
    contents_view = new ArchiveTree(contents);
    contents_view->setObjectName(QStringLiteral("archive_contents"));
    contents_view->setRootIsDecorated(true);
    // Lets the view measure one row instead of each one, which matters for archives with many
    // members; it requires that rows have equal height.
    contents_view->setUniformRowHeights(true);
    contents_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    contents_view->setSortingEnabled(true);
    // Sets the starting order to the first column, ascending. The user can change it by clicking a
    // header, so code must not take a row number for a position in the archive.
    contents_view->sortByColumn(0, Qt::AscendingOrder);
    contents_view->setToolTip(QStringLiteral("What the archive holds; select members to extract "
                                             "only those, open one with a double-click, or drag "
                                             "them out"));
    contents_filter = new QLineEdit(tab);
    contents_filter->setObjectName(QStringLiteral("contents_filter"));
    contents_filter->setPlaceholderText(QStringLiteral("Filter by name"));
    auto* filter_row = row_layout();
    filter_row->addWidget(contents_filter, 1);
    auto* add_members = button(QStringLiteral("Add F&iles..."), "add_to_archive", tab,
                               QStringLiteral("Add files to the archive (or drop files and "
                                              "folders on its contents)"));
    auto* delete_members = button(QStringLiteral("Re&move Selected"), "delete_members", tab,
                                  QStringLiteral("Remove the selected members from the archive"));
    filter_row->addSpacing(8);
    filter_row->addWidget(add_members);
    filter_row->addSpacing(6);
    filter_row->addWidget(delete_members);
    col->addLayout(filter_row);
    // These two alter the archive, so they are listed with the buttons that start jobs.
    start_buttons_.push_back(add_members);
    start_buttons_.push_back(delete_members);
    connect(add_members, &QPushButton::clicked, this, [this] { add_files_to_archive(); });
    connect(delete_members, &QPushButton::clicked, this, [this] { delete_selected_members(); });
    auto* delete_key = new QShortcut(QKeySequence::Delete, contents_view);
    // Limited to the list's own focus, so that Delete in the filter field next to it edits text
    // and does not remove members from the archive.
    delete_key->setContext(Qt::WidgetShortcut);
    connect(delete_key, &QShortcut::activated, this, [this] { delete_selected_members(); });
    contents_note = new QLabel(contents);
    contents_note->setObjectName(QStringLiteral("contents_note"));
    contents_note->setAlignment(Qt::AlignCenter);
    contents_note->setWordWrap(false);
    // The first page added is the one shown at first; the note is the other page of the same area,
    // so switching between them does not shift the layout.
    contents->addWidget(contents_view);
    contents->addWidget(contents_note);
    contents->setMinimumHeight(60);
    col->addWidget(contents, 1);

    auto* actions = row_layout();
    auto* test = button(QStringLiteral("Test Archi&ve"), "start_test", tab,
                        QStringLiteral("Read the whole archive and check it, writing nothing"));
    auto* start = button(QStringLiteral("Start &Extract"), "start_decompress", tab,
                         QStringLiteral("Restore the archive, or only the selected members, into "
                                        "the destination folder (Enter)"));
    start->setProperty("primary", true);
    extract_here_button = button(QStringLiteral("Extract &Here"), "extract_here", tab,
                                 QStringLiteral("Restore the archive into the folder it lies in"));
    extract_to_button = button(QStringLiteral("Ext&ract to NAME/"), "extract_to_folder", tab,
                               QStringLiteral("Restore the archive into a new folder named after "
                                              "it, beside it"));
    // Equal stretches here and after the last button centre the group.
    actions->addStretch(1);
    actions->addWidget(test);
    actions->addSpacing(12);
    actions->addWidget(start);
    actions->addSpacing(6);
    actions->addWidget(extract_here_button);
    actions->addSpacing(6);
    actions->addWidget(extract_to_button);
    actions->addStretch(1);
    col->addSpacing(8);
    col->addLayout(actions);
    start_buttons_.push_back(start);
    start_buttons_.push_back(test);
    start_buttons_.push_back(extract_here_button);
    start_buttons_.push_back(extract_to_button);

    extract_entry_var = TextVar::of(archive);
    extract_dest_var = TextVar::of(dest);
    extract_dest_var.set(output_dir);
    connect(browse_a, &QPushButton::clicked, this, [this] { browse_archive(); });
    connect(browse_d, &QPushButton::clicked, this, [this] { choose_extract_dest(); });
    connect(start, &QPushButton::clicked, this, [this] { start_decompress(); });
    // The button says what it restores: the selected rows, or the whole archive.
    // A new listing clears the selection without a word: the button is told then too.
    const auto say_what_is_restored = [this, start] {
        // selectedRows gives one index for each row, so a row counts once however many columns it
        // has. Three selected rows read "Extract Selected (3)"; that text has no "&", so the Alt
        // key for the button is there only while nothing is selected.
        const qsizetype rows = contents_view->selectionModel()->selectedRows().size();
        start->setText(rows > 0 ? QStringLiteral("Extract Selected (%1)").arg(rows)
                                : QStringLiteral("Start &Extract"));
    };
    // Tied to the selection model the view has now. Giving the view another model later would
    // create a new selection model, and this connection would not follow.
    connect(contents_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, say_what_is_restored);
    connect(contents_view->model(), &QAbstractItemModel::modelReset, this, say_what_is_restored);
    connect(test, &QPushButton::clicked, this, [this] { start_test(); });
    connect(extract_here_button, &QPushButton::clicked, this, [this] { extract_here(); });
    connect(extract_to_button, &QPushButton::clicked, this, [this] { extract_to_folder(); });
    // Fires for typing and for text set by the program alike, so browse_archive need not ask for a
    // refresh itself. It also means one refresh per keystroke.
    connect(archive, &QLineEdit::textChanged, this, [this] { refresh_contents(); });
    connect(contents_filter, &QLineEdit::textChanged, this,
            [this](const QString& text) { contents_view->filter(text); });
    // Double-click or Enter: a folder opens or closes, a file opens with the desktop's program.
    connect(contents_view, &QAbstractItemView::activated, this, [this](const QModelIndex& row) {
        // The activated cell may be in any column, while the roles are read from, and expansion
        // works on, the first one.
        const QModelIndex first = row.siblingAtColumn(0);
        if (first.data(MEMBER_FOLDER_ROLE).toBool()) {
            contents_view->setExpanded(first, !contents_view->isExpanded(first));
            return;
        }
        // The name passes as UTF-8, the encoding the engines use, not in the system's local one.
        open_member(first.data(MEMBER_NAME_ROLE).toString().toUtf8().toStdString());
    });
    // The view asks for the dragged data when a drag begins and reports through drag_ended whether
    // it was dropped, which lets MainApp prepare and clean up around the drag.
    contents_view->make_drag = [this] { return _drag_data(); };
    contents_view->drag_ended = [this](bool dropped) { _drag_finished(dropped); };
    // The private copies go when the window closes (the process then ends at once).
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _remove_private_folder(); });
    // The archive field has not changed yet, so no signal has filled the area. This first call
    // does, and must come after the view, the note and the variables are set.
    refresh_contents();
}

// Split and Join are independent boxes on one tab. The output folder for the parts follows the
// default folder, while the joined file gets a suggested name derived from the parts.
void MainApp::_build_tools_tab(QWidget* tab) {
    auto* col = column_layout(tab, {12, 12, 12, 12});

    auto* split_box = new QGroupBox(QStringLiteral("Split file into parts"), tab);
    split_box->setObjectName(QStringLiteral("split_box"));
    auto* scol = column_layout(split_box, {8, 8, 8, 8});
    auto* input = entry("split_input_var", 70, split_box);
    input->setToolTip(QStringLiteral("The file to cut into parts; drop one here"));
    auto* browse_in = button(QStringLiteral("&Browse"), "browse_split_input", split_box,
                             QStringLiteral("Choose the file to split"));
    add_entry_row(scol, input, 8, browse_in, 4, 4);
    auto* size_row = row_layout();
    auto* part_mb = entry("part_mb_var", 8, split_box);
    part_mb->setToolTip(QStringLiteral("The size of each part in megabytes (1 MB = 1,048,576 bytes)"));
    auto* split_out = entry("split_out_var", 30, split_box);
    split_out->setToolTip(QStringLiteral("Where the parts go; blank: the default output folder"));
    auto* browse_out = button(QStringLiteral("Br&owse"), "choose_split_out", split_box,
                              QStringLiteral("Choose the folder for the parts"));
    add_in_row(size_row, field_label(QStringLiteral("Part si&ze (MB):"), part_mb, split_box));
    add_in_row(size_row, part_mb, 6, 8);
    add_in_row(size_row, field_label(QStringLiteral("O&utput folder:"), split_out, split_box), 6, 6);
    size_row->addWidget(split_out, 1);
    size_row->addSpacing(6);
    add_in_row(size_row, browse_out);
    size_row->addStretch(0);
    add_row(scol, size_row, 4, 4);
    auto* split = button(QStringLiteral("S&plit"), "start_split", split_box,
                         QStringLiteral("Cut the file into numbered parts NAME.part001, NAME.part002 ..."));
    split->setProperty("primary", true);
    add_padded(scol, split, {0, 6, 0, 4}, Qt::AlignHCenter);
    add_padded(col, split_box, {0, 0, 0, 8});

    auto* join_box = new QGroupBox(QStringLiteral("Join parts"), tab);
    join_box->setObjectName(QStringLiteral("join_box"));
    auto* jcol = column_layout(join_box, {8, 8, 8, 8});
    auto* parts = entry("join_parts_var", 70, join_box);
    parts->setToolTip(QStringLiteral("The parts, separated by commas; parts named NAME.partNNN are "
                                     "joined in the order of their numbers; drop them here"));
    auto* select = button(QStringLiteral("Select P&arts (comma-separated)"), "browse_join_parts",
                          join_box, QStringLiteral("Choose the parts to join"));
    add_entry_row(jcol, parts, 8, select, 4, 4);
    auto* out_row = row_layout();
    auto* join_out = entry("join_out_var", 60, join_box);
    join_out->setToolTip(QStringLiteral("The file the parts are joined into"));
    auto* browse_join = button(QStringLiteral("Bro&wse"), "browse_join_out", join_box,
                               QStringLiteral("Choose the joined file's name"));
    add_in_row(out_row, field_label(QStringLiteral("Output f&ile:"), join_out, join_box));
    out_row->addSpacing(6);
    out_row->addWidget(join_out, 1);
    out_row->addSpacing(8);
    add_in_row(out_row, browse_join);
    out_row->addStretch(0);
    add_row(jcol, out_row, 4, 4);
    auto* join = button(QStringLiteral("&Join"), "start_join", join_box,
                        QStringLiteral("Write the parts one after the other into the output file"));
    join->setProperty("primary", true);
    add_padded(jcol, join, {0, 6, 0, 4}, Qt::AlignHCenter);
    add_padded(col, join_box, {0, 4, 0, 0});
    col->addStretch(1);
    start_buttons_.push_back(split);
    start_buttons_.push_back(join);

    split_input_var = TextVar::of(input);
    part_mb_var = IntVar(part_mb);
    // In megabytes of 1,048,576 bytes, so the starting value means parts of 104,857,600 bytes.
    part_mb_var.set(100);
    split_out_var = TextVar::of(split_out);
    split_out_var.set(output_dir);
    join_parts_var = TextVar::of(parts);
    join_out_var = TextVar::of(join_out);
    connect(browse_in, &QPushButton::clicked, this, [this] { browse_split_input(); });
    connect(browse_out, &QPushButton::clicked, this, [this] { choose_split_out(); });
    connect(split, &QPushButton::clicked, this, [this] { start_split(); });
    connect(select, &QPushButton::clicked, this, [this] { browse_join_parts(); });
    connect(browse_join, &QPushButton::clicked, this, [this] { browse_join_out(); });
    connect(join, &QPushButton::clicked, this, [this] { start_join(); });
    // The parts suggest the joined file: "video.mp4.part001" gives "video.mp4" beside it. A
    // name the user typed is left alone.
    auto suggested = std::make_shared<QString>();
    // suggested remembers what this handler last wrote, which is how it tells its own text from
    // the user's. It is shared so that the value lasts from one change to the next.
    connect(parts, &QLineEdit::textChanged, this, [this, suggested](const QString& text) {
        const QString current = join_out_var.get().trimmed();
        // With "video.mp4" suggested and still in the field, new parts may replace it. Once the
        // user has made it "film.mp4" the two differ and the handler leaves at once; emptying the
        // field brings the suggestions back.
        if (!current.isEmpty() && current != *suggested) return;
        // Only the first part counts: "a.bin.part001, a.bin.part002" gives "a.bin.part001", and
        // the trim drops blanks around the comma.
        const QString first = text.section(QLatin1Char(','), 0, 0).trimmed();
        QString joined;
        if (!first.isEmpty() && components.engines) {
            const std::string part = core::normalised_path(to_path(first));
            const std::string whole = components.engines->joined_name(part);
            // An unchanged name means the file is not named like a part. Then joined stays empty,
            // which clears an earlier suggestion rather than offering an input file as the output.
            if (whole != part) joined = from_path(whole);
        }
        *suggested = joined;
        join_out_var.set(joined);
    });
}

// Widgets get their starting values before their handlers are connected, so building the tab
// neither writes settings nor reapplies the theme. Later changes are stored at once.
void MainApp::_build_settings_tab(QWidget* tab) {
    auto* col = column_layout(tab, {12, 12, 12, 12});
    auto* folder = entry("default_out_var", 56, tab);
    folder->setToolTip(QStringLiteral("The folder every tab's blank output field stands for; kept "
                                      "for the next start"));
    col->addWidget(field_label(QStringLiteral("Default output &folder:"), folder, tab), 0,
                   Qt::AlignLeft);
    auto* current = button(QStringLiteral("&Use current folder"), "use_current_folder", tab,
                           QStringLiteral("Make the folder the program was started in the default"));
    auto* choose = button(QStringLiteral("Bro&wse"), "choose_default_folder", tab,
                          QStringLiteral("Choose the default output folder"));
    {
        auto* row = row_layout();
        row->addWidget(folder, 1);
        row->addSpacing(6);
        add_in_row(row, choose);
        row->addSpacing(6);
        add_in_row(row, current);
        row->addStretch(0);
        add_row(col, row, 6, 8);
    }
    connect(choose, &QPushButton::clicked, this, [this] { choose_default_folder(); });
    open_folder_box = new QCheckBox(QStringLiteral("&Open the folder when done"), tab);
    open_folder_box->setObjectName(QStringLiteral("open_folder_when_done"));
    open_folder_box->setToolTip(QStringLiteral("After an extraction, show the folder that holds "
                                               "the result in the file manager"));
    open_folder_box->setChecked(true);
    add_padded(col, open_folder_box, {0, 0, 0, 8}, Qt::AlignLeft);
    theme_box = new QComboBox(tab);
    theme_box->setObjectName(QStringLiteral("theme_box"));
    theme_box->addItem(QStringLiteral("System"), theme_choice_key(ThemeChoice::System));
    theme_box->addItem(QStringLiteral("Light"), theme_choice_key(ThemeChoice::Light));
    theme_box->addItem(QStringLiteral("Dark"), theme_choice_key(ThemeChoice::Dark));
    theme_box->setToolTip(QStringLiteral("System follows the desktop's light or dark look"));
    {
        // Going through ThemeChoice and back yields the key as theme_choice_key spells it, so
        // findData looks for the form the items carry, even where nothing was stored.
        const QString kept =
            settings_ ? settings_->value(QStringLiteral("theme")).toString() : QString();
        theme_box->setCurrentIndex(
            theme_box->findData(theme_choice_key(theme_choice_from_key(kept))));
    }
    auto* theme_row = row_layout();
    add_in_row(theme_row, field_label(QStringLiteral("T&heme:"), theme_box, tab));
    add_in_row(theme_row, theme_box, 6, 0);
    theme_row->addStretch(1);
    col->addLayout(theme_row);
    // Connected after the index is set; the constructor has already applied this theme. A later
    // choice takes effect and is stored in the same step.
    connect(theme_box, &QComboBox::currentIndexChanged, this, [this] {
        const QString key = theme_box->currentData().toString();
        theme->apply(theme_choice_from_key(key));
        if (settings_) settings_->setValue(QStringLiteral("theme"), key);
    });
    zip_names_box = new QComboBox(tab);
    zip_names_box->setObjectName(QStringLiteral("zip_names_box"));
    // Automatic carries an empty string as its data. zip_names() returns that to mean no fixed
    // code page, so the visible label can change without affecting anything stored.
    zip_names_box->addItem(QStringLiteral("Automatic"), QString());
    for (const std::string& name : compression::zip_name_encodings()) {
        zip_names_box->addItem(QString::fromStdString(name), QString::fromStdString(name));
    }
    zip_names_box->setToolTip(QStringLiteral(
        "The code page of ZIP member names written without the UTF-8 mark (by older Windows "
        "and DOS programs); Automatic guesses it from the names"));
    {
        const QString kept =
            settings_ ? settings_->value(QStringLiteral("zip_names")).toString() : QString();
        const int at = zip_names_box->findData(kept);
        // A stored name that is not on the list gives -1, which would leave the box blank; it
        // falls back to Automatic instead.
        zip_names_box->setCurrentIndex(at < 0 ? 0 : at);
    }
    auto* names_row = row_layout();
    add_in_row(names_row, field_label(QStringLiteral("ZIP &names:"), zip_names_box, tab));
    add_in_row(names_row, zip_names_box, 6, 0);
    names_row->addStretch(1);
    col->addLayout(names_row);
    connect(zip_names_box, &QComboBox::currentIndexChanged, this, [this] {
        if (settings_) settings_->setValue(QStringLiteral("zip_names"), zip_names_box->currentData());
        // The contents shown follow the new reading of the names.
        refresh_contents();
    });
    add_padded(col, heading(QStringLiteral("About Velkor Compression"), tab), {0, 12, 0, 4},
               Qt::AlignLeft);
    auto* about = new QLabel(
        QStringLiteral("Velkor Compression \u2014 fast, secure file compression using Zstandard "
                       "and ZIP.\n"
                       "Formats: .tqh (heavy), .tqm (medium), .tq (normal), .zip, .tq.zip\n"
                       "Features: drag-and-drop, AES-256 encryption, file splitting, recovery "
                       "options."),
        tab);
    about->setObjectName(QStringLiteral("about_label"));
    about->setWordWrap(true);
    about->setAlignment(Qt::AlignCenter);
    // Lines wrap at 640 pixels; a shorter text keeps its own width.
    about->ensurePolished();
    int widest = 0;
    // Measures the lines one by one, since the width of the text as a whole is that of its longest
    // line.
    for (const QString& line : about->text().split(QLatin1Char('\n'))) {
        widest = std::max(widest, about->fontMetrics().horizontalAdvance(line));
    }
    // A longest line of 500 with no margin gives 504 pixels; one of 700 gives 640, and word wrap
    // then breaks it. The 4 extra pixels keep a line that just fits from wrapping.
    about->setFixedWidth(std::min(640, widest + 2 * about->margin() + 4));
    col->addWidget(about, 0, Qt::AlignHCenter);
    col->addStretch(1);

    default_out_var = TextVar::of(folder);
    default_out_var.set(output_dir);
    connect(current, &QPushButton::clicked, this, [this] { use_current_folder(); });
    // Fires on Enter and when the field loses the focus, not per keystroke, so half-typed paths do
    // not spread to the other tabs. A blank field is ignored by set_default_folder.
    connect(folder, &QLineEdit::editingFinished, this,
            [this] { set_default_folder(default_out_var.get()); });
    // Atomic and shared so that a job on another thread can hold the flag and read it without
    // touching the check box, which belongs to the GUI thread. It starts as true to match the box.
    open_when_done_ = std::make_shared<std::atomic<bool>>(true);
    connect(open_folder_box, &QCheckBox::toggled, this, [this](bool on) {
        open_when_done_->store(on);
        if (settings_) settings_->setValue(QStringLiteral("open_folder_when_done"), on);
    });
}

// Applies the saved choices to the finished widgets. The theme, the default folder and the ZIP
// names are not here because they are read while the window is built.
void MainApp::_load_settings() {
    if (!settings_) return;
    const QString mode = settings_->value(QStringLiteral("mode")).toString();
    for (const ModeChoice& m : kModeChoices) {
        // A missing or unknown key matches no row, and the default "tqh" stays.
        if (mode == QLatin1String(m.value)) mode_var.set(mode);
    }
    // A saved false unchecks the box, and its toggled handler carries that into open_when_done_. A
    // saved true changes nothing and sends no signal, which is right because the flag is already
    // true.
    open_folder_box->setChecked(settings_->value(QStringLiteral("open_folder_when_done"), true).toBool());
    one_archive_box->setChecked(settings_->value(QStringLiteral("one_archive"), false).toBool());
    const QByteArray geometry = settings_->value(QStringLiteral("geometry")).toByteArray();
    // restoreGeometry returns false for data it cannot use, and the size chosen by _build_ui then
    // stands. After a success the window is fitted again, as the screen may have changed since the
    // geometry was saved.
    if (!geometry.isEmpty() && root->restoreGeometry(geometry)) _fit_to_screen();
}

// Writes the choices once more along with the window's geometry, which is stored nowhere else.
// Theme and ZIP names are left out because their boxes store them on change. The passwords and the
// paths typed into the tabs are not saved.
void MainApp::save_settings() const {
    if (!settings_) return;
    // last_default_ rather than output_dir: a folder picked on the Compress tab moves output_dir
    // but is not meant to become the default of the next start.
    settings_->setValue(QStringLiteral("default_folder"), last_default_);
    settings_->setValue(QStringLiteral("mode"), mode_var.get());
    settings_->setValue(QStringLiteral("open_folder_when_done"), open_folder_box->isChecked());
    settings_->setValue(QStringLiteral("one_archive"), one_archive_box->isChecked());
    settings_->setValue(QStringLiteral("geometry"), root->saveGeometry());
    // Forces the values to the file now; QSettings otherwise writes later from the event loop,
    // which may no longer be running when the program closes.
    settings_->sync();
}

// Makes a folder the default and carries it into the output fields that still follow the old one.
// With the default "/a" and fields "/a", "/b" and blank, choosing "/c" gives "/c", "/b" and "/c".
void MainApp::set_default_folder(const QString& folder) {
    const QString chosen = folder.trimmed();
    // A blank entry keeps the present default, so there is always a folder for blank output fields
    // to stand for.
    if (chosen.isEmpty()) return;
    for (const TextVar* field : {&output_var, &extract_dest_var, &split_out_var}) {
        // Compared with the old default, so last_default_ must not be updated until after this
        // loop.
        const QString now = field->get().trimmed();
        if (now.isEmpty() || now == last_default_) field->set(chosen);
    }
    // Skips the write when the text is already right, which spares the field a needless change
    // while the user is in it.
    if (default_out_var.get() != chosen) default_out_var.set(chosen);
    output_dir = chosen;
    last_default_ = chosen;
    if (settings_) settings_->setValue(QStringLiteral("default_folder"), chosen);
}

void MainApp::_open_output_folder(const QString& folder) {
    const std::string path = to_path(folder);
    // Success is silent; only a file manager that fails to start brings up a message.
    if (!core::open_folder(path)) {
        dialogs->warning(root, QStringLiteral("Open folder"),
                         QStringLiteral("The file manager could not be started for ") + folder);
    }
}

void MainApp::choose_output_folder() {
    const QString d = dialogs->choose_folder(root, QStringLiteral("Choose output folder"));
    // An empty result means the dialog was cancelled. The other choosers here treat it the same
    // way and leave their fields as they were.
    if (d.isEmpty()) return;
    output_var.set(d);
    // last_default_ stays as it is, so a later change of the default leaves this field alone: its
    // text now counts as the user's own.
    output_dir = d;
}

void MainApp::browse_archive() {
    const QString f = dialogs->open_file(root, QStringLiteral("Choose archive to extract"),
                                         QStringLiteral("All files (*)"));
    // Setting the field fires textChanged, which refreshes the listing.
    if (!f.isEmpty()) extract_entry_var.set(f);
}

void MainApp::choose_extract_dest() {
    const QString d = dialogs->choose_folder(root, QStringLiteral("Choose extract destination"));
    if (!d.isEmpty()) extract_dest_var.set(d);
}

void MainApp::browse_split_input() {
    const QString f = dialogs->open_file(root, QStringLiteral("Choose file to split"), {});
    if (!f.isEmpty()) split_input_var.set(f);
}

void MainApp::choose_split_out() {
    const QString d =
        dialogs->choose_folder(root, QStringLiteral("Choose output folder for parts"));
    if (!d.isEmpty()) split_out_var.set(d);
}

void MainApp::browse_join_parts() {
    const QStringList parts =
        dialogs->open_files(root, QStringLiteral("Select parts to join (in order)"));
    // Commas are the separator the parts field expects. Setting it also triggers the handler in
    // _build_tools_tab that suggests the joined file's name.
    if (!parts.isEmpty()) join_parts_var.set(parts.join(QLatin1Char(',')));
}

void MainApp::browse_join_out() {
    const QString f = dialogs->save_file(root, QStringLiteral("Output file path"));
    // A name that differs from the last suggestion counts as the user's, so picking other parts
    // afterwards does not replace it.
    if (!f.isEmpty()) join_out_var.set(f);
}

void MainApp::choose_default_folder() {
    const QString d = dialogs->choose_folder(root, QStringLiteral("Choose default output folder"));
    // Goes through set_default_folder rather than the field, because editingFinished does not fire
    // for text set by the program.
    if (!d.isEmpty()) set_default_folder(QDir::toNativeSeparators(d));
}

void MainApp::use_current_folder() {
    set_default_folder(QDir::toNativeSeparators(from_path(core::absolute_path(""))));
}

// Guards the methods that jobs may reach from a worker thread, since Qt widgets may be used on the
// GUI thread only. thread() is the thread this object lives in. On a mismatch the count goes up, a
// build with assertions stops here, and other builds return false so that the caller skips the
// update.
bool MainApp::_check_gui_thread(const char* where) {
    if (QThread::currentThread() == thread()) return true;
    off_thread_updates_.fetch_add(1);
    Q_ASSERT_X(false, where, "a widget was touched off the GUI thread");
    return false;
}

// The observer runs after the widget has been set and on the GUI thread only; an update refused by
// the check does not reach it.
void MainApp::_set_status(const QString& text) {
    if (!_check_gui_thread("_set_status")) return;
    status_var.set(text);
    if (status_observer) status_observer(text);
}

// Takes whole percent from 0 to 100. The observer gets pct as it was passed, even if the bar
// ignored it as out of range.
void MainApp::_set_progress(int pct) {
    if (!_check_gui_thread("_set_progress")) return;
    try {
        progress->setValue(pct);
        // Draw the bar now rather than when the main loop next gets to it.
        progress->repaint();
    } catch (...) {
        // Drawing the bar only: no job and no callback run here.
    }
    // Outside the try block on purpose of scope: an exception thrown by the observer reaches the
    // caller instead of being swallowed with the drawing errors.
    if (progress_observer) progress_observer(pct);
}

// Returns the chosen code page's name, or an empty string for Automatic. A call made before
// _build_settings_tab has created the box gets the empty string as well. It reads a widget, so it
// belongs on the GUI thread; a job should be given the result, not call this.
std::string MainApp::zip_names() const {
    if (zip_names_box == nullptr) return {};
    return zip_names_box->currentData().toString().toStdString();
}

}  // namespace velkor::ui
