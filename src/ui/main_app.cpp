#include "ui/main_app.hpp"

#include <QApplication>
#include <QButtonGroup>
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
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace velkor::ui {

namespace {

struct ModeChoice {
    const char* value;
    const char* label;
};

// The dash in the first four labels is an em dash.
constexpr ModeChoice kModeChoices[] = {
    {"tqh", "TQH \u2014 Heavy (.tqh)"},
    {"tqm", "TQM \u2014 Medium (.tqm)"},
    {"tq", "TQ \u2014 Normal (.tq)"},
    {"zip", "ZIP \u2014 Standard (.zip)"},
    {"tqzip", "TQ/ZIP (.tq.zip)"},
};

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("heading", true);
    return label;
}

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

QLineEdit* entry(const char* name, int chars, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    set_width_chars(e, chars);
    return e;
}

QHBoxLayout* row_layout() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return row;
}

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
    if (left > 0) row->addSpacing(left);
    row->addWidget(w);
    if (right > 0) row->addSpacing(right);
}

// A field and its button side by side, left-aligned, as one row of `column`.
void add_entry_row(QVBoxLayout* column, QWidget* field, int gap, QWidget* button, int above,
                   int below) {
    auto* row = row_layout();
    add_in_row(row, field, 0, gap);
    add_in_row(row, button);
    row->addStretch(1);
    add_row(column, row, above, below);
}

}  // namespace

std::string to_path(const QString& text) { return QFile::encodeName(text).toStdString(); }

QString from_path(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

QString safe_path_str(const QString& p) { return p.isEmpty() ? QString() : p; }

MainApp::MainApp(QWidget* root_window, QString icon, Components parts,
                 std::shared_ptr<Dialogs> dialog_impl)
    : root(root_window),
      icon_path(std::move(icon)),
      components(std::move(parts)),
      dialogs(dialog_impl ? std::move(dialog_impl) : std::make_shared<QtDialogs>()) {
    root->setWindowTitle(QStringLiteral("Velkor Compression"));
    if (!icon_path.isEmpty()) root->setWindowIcon(QIcon(icon_path));
    if (components.theme) {
        qApp->setStyleSheet(*components.theme);
        style = QStringLiteral("flatly");
    } else {
        style = QApplication::style()->name();
    }
    output_dir = QDir::toNativeSeparators(from_path(core::absolute_path("")));
    _cancel_flag = std::make_shared<Flag>();
    _init_jobs();
    _build_ui();
}

void MainApp::_build_ui() {
    root->resize(820, 520);
    root->setMinimumSize(760, 460);

    auto* outer = column_layout(root, {10, 10, 10, 10});
    notebook = new QTabWidget(root);
    notebook->setObjectName(QStringLiteral("notebook"));
    notebook->setDocumentMode(false);
    outer->addWidget(notebook, 1);

    const QString names[] = {QStringLiteral("Compress"), QStringLiteral("Extract"),
                             QStringLiteral("Tools"), QStringLiteral("Settings")};
    QWidget* tabs[4];
    for (int i = 0; i < 4; ++i) {
        tabs[i] = new QWidget;
        tabs[i]->setObjectName(names[i].toLower() + QStringLiteral("_tab"));
        notebook->addTab(tabs[i], names[i]);
    }
    _build_compress_tab(tabs[0]);
    _build_extract_tab(tabs[1]);
    _build_tools_tab(tabs[2]);
    _build_settings_tab(tabs[3]);
    _build_footer(outer);
    if (components.dnd) _pass_drops_to_window();
}

void MainApp::_build_footer(QBoxLayout* outer) {
    auto* footer = new QFrame(root);
    footer->setObjectName(QStringLiteral("footer"));
    auto* row = row_layout();
    footer->setLayout(row);
    auto* status = new QLabel(QStringLiteral("Ready"), footer);
    status->setObjectName(QStringLiteral("status_label"));
    status_var = TextVar::of(status);
    progress = new QProgressBar(footer);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setFixedWidth(280);
    add_in_row(row, status, 6, 0);
    row->addStretch(1);
    add_in_row(row, progress, 0, 8);
    outer->addSpacing(6);
    outer->addWidget(footer);
}

void MainApp::_build_compress_tab(QWidget* tab) {
    auto* frame = new QHBoxLayout(tab);
    frame->setContentsMargins(12, 12, 12, 12);
    frame->setSpacing(0);

    // Left column: the list and its buttons; the only part that grows sideways.
    auto* left = new QWidget(tab);
    left->setObjectName(QStringLiteral("input_column"));
    auto* lcol = column_layout(left, {0, 0, 8, 0});
    lcol->addWidget(heading(QStringLiteral("Files / Folders to compress:"), left), 0,
                    Qt::AlignLeft);
    listbox = new QListWidget(left);
    listbox->setObjectName(QStringLiteral("listbox"));
    listbox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    listbox->setMinimumHeight(listbox->fontMetrics().height() * 6);
    lcol->addSpacing(6);
    lcol->addWidget(listbox, 1);
    lcol->addSpacing(6);
    auto* buttons = row_layout();
    auto* add_files_b = button(QStringLiteral("Add Files"), "add_files", left);
    auto* add_folder_b = button(QStringLiteral("Add Folder"), "add_folder", left);
    auto* remove_b = button(QStringLiteral("Remove Selected"), "remove_selected", left);
    auto* clear_b = button(QStringLiteral("Clear"), "clear_list", left);
    add_in_row(buttons, add_files_b, 0, 6);
    add_in_row(buttons, add_folder_b, 0, 6);
    add_in_row(buttons, remove_b, 6, 6);
    add_in_row(buttons, clear_b);
    buttons->addStretch(1);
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
    dnd_label = new QLabel(tab);
    dnd_label->setObjectName(QStringLiteral("dnd_label"));
    dnd_label->setFrameStyle(QFrame::Box | QFrame::Sunken);  // a groove
    dnd_label->setAlignment(Qt::AlignCenter);
    dnd_label->setContentsMargins(6, 12, 6, 12);
    dnd_label->setText(components.dnd ? QStringLiteral("Drag & Drop\nFiles/Folders\nhere")
                                      : QStringLiteral("Drag & Drop not\navailable\n(use Add Files)"));
    dnd_label->ensurePolished();
    dnd_label->setFixedWidth(dnd_label->fontMetrics().averageCharWidth() * 18 + 12 +
                             2 * dnd_label->frameWidth());
    zcol->addSpacing(4);
    auto* zrow = row_layout();
    add_in_row(zrow, dnd_label, 4, 0);
    zcol->addLayout(zrow);
    zcol->addStretch(1);
    frame->addWidget(zone, 0);
    if (components.dnd) _setup_dnd();

    // Right column: mode, output folder, password and the two job buttons.
    auto* right = new QWidget(tab);
    right->setObjectName(QStringLiteral("options_column"));
    auto* rcol = column_layout(right);
    rcol->addWidget(heading(QStringLiteral("Compression Mode:"), right), 0, Qt::AlignLeft);
    auto* group = new QButtonGroup(right);
    auto mode = std::make_shared<QString>(QStringLiteral("tqh"));
    for (const ModeChoice& m : kModeChoices) {
        auto* radio = new QRadioButton(QString::fromUtf8(m.label), right);
        const QString value = QString::fromLatin1(m.value);
        radio->setObjectName(QStringLiteral("mode_") + value);
        radio->setProperty("value", value);
        radio->setChecked(value == *mode);
        group->addButton(radio);
        add_padded(rcol, radio, {0, 2, 0, 2}, Qt::AlignLeft);
        connect(radio, &QRadioButton::toggled, this, [mode, value](bool on) {
            if (on) *mode = value;
        });
    }
    mode_var = TextVar([mode] { return *mode; },
                       [mode, group](const QString& v) {
                           *mode = v;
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
    add_padded(rcol, line, {0, 8, 0, 8});
    rcol->addWidget(heading(QStringLiteral("Output folder:"), right), 0, Qt::AlignLeft);
    auto* out_entry = entry("output_var", 28, right);
    auto* browse = button(QStringLiteral("Browse"), "choose_output_folder", right);
    add_entry_row(rcol, out_entry, 6, browse, 4, 6);
    output_var = TextVar::of(out_entry);
    output_var.set(output_dir);
    connect(browse, &QPushButton::clicked, this, [this] { choose_output_folder(); });
    rcol->addWidget(heading(QStringLiteral("Password (optional):"), right), 0, Qt::AlignLeft);
    auto* pw_entry = entry("pw_var", 28, right);
    make_masked(pw_entry);
    add_padded(rcol, pw_entry, {0, 4, 0, 8}, Qt::AlignHCenter);
    pw_var = TextVar::of(pw_entry);
    auto* start = button(QStringLiteral("Start Compress"), "start_compress", right);
    start->setProperty("primary", true);
    auto* cancel = button(QStringLiteral("Cancel Job"), "cancel_job", right);
    add_padded(rcol, start, {0, 12, 0, 4});
    rcol->addWidget(cancel);
    rcol->addStretch(1);
    frame->addWidget(right, 0);
    connect(start, &QPushButton::clicked, this, [this] { start_compress(); });
    connect(cancel, &QPushButton::clicked, this, [this] { cancel_job(); });
}

void MainApp::_build_extract_tab(QWidget* tab) {
    auto* col = column_layout(tab, {12, 12, 12, 12});
    col->addWidget(heading(QStringLiteral("Archive file to extract:"), tab), 0, Qt::AlignLeft);
    auto* archive = entry("extract_entry_var", 72, tab);
    auto* browse_a = button(QStringLiteral("Browse"), "browse_archive", tab);
    add_entry_row(col, archive, 8, browse_a, 6, 8);
    col->addWidget(heading(QStringLiteral("Destination folder:"), tab), 0, Qt::AlignLeft);
    auto* dest = entry("extract_dest_var", 72, tab);
    auto* browse_d = button(QStringLiteral("Browse"), "choose_extract_dest", tab);
    add_entry_row(col, dest, 8, browse_d, 6, 8);
    auto* start = button(QStringLiteral("Start Extract"), "start_decompress", tab);
    start->setProperty("primary", true);
    add_padded(col, start, {0, 12, 0, 0}, Qt::AlignHCenter);
    col->addStretch(1);

    extract_entry_var = TextVar::of(archive);
    extract_dest_var = TextVar::of(dest);
    extract_dest_var.set(output_dir);
    connect(browse_a, &QPushButton::clicked, this, [this] { browse_archive(); });
    connect(browse_d, &QPushButton::clicked, this, [this] { choose_extract_dest(); });
    connect(start, &QPushButton::clicked, this, [this] { start_decompress(); });
}

void MainApp::_build_tools_tab(QWidget* tab) {
    auto* col = column_layout(tab, {12, 12, 12, 12});

    auto* split_box = new QGroupBox(QStringLiteral("Split file into parts"), tab);
    split_box->setObjectName(QStringLiteral("split_box"));
    auto* scol = column_layout(split_box, {8, 8, 8, 8});
    auto* input = entry("split_input_var", 70, split_box);
    auto* browse_in = button(QStringLiteral("Browse"), "browse_split_input", split_box);
    add_entry_row(scol, input, 8, browse_in, 4, 4);
    auto* size_row = row_layout();
    auto* part_mb = entry("part_mb_var", 8, split_box);
    auto* split_out = entry("split_out_var", 30, split_box);
    auto* browse_out = button(QStringLiteral("Browse"), "choose_split_out", split_box);
    add_in_row(size_row, new QLabel(QStringLiteral("Part size (MB):"), split_box));
    add_in_row(size_row, part_mb, 6, 8);
    add_in_row(size_row, new QLabel(QStringLiteral("Output folder:"), split_box), 6, 6);
    add_in_row(size_row, split_out, 0, 6);
    add_in_row(size_row, browse_out);
    size_row->addStretch(1);
    add_row(scol, size_row, 4, 4);
    auto* split = button(QStringLiteral("Split"), "start_split", split_box);
    split->setProperty("primary", true);
    add_padded(scol, split, {0, 6, 0, 4}, Qt::AlignHCenter);
    add_padded(col, split_box, {0, 0, 0, 8});

    auto* join_box = new QGroupBox(QStringLiteral("Join parts"), tab);
    join_box->setObjectName(QStringLiteral("join_box"));
    auto* jcol = column_layout(join_box, {8, 8, 8, 8});
    auto* parts = entry("join_parts_var", 70, join_box);
    auto* select =
        button(QStringLiteral("Select Parts (comma-separated)"), "browse_join_parts", join_box);
    add_entry_row(jcol, parts, 8, select, 4, 4);
    auto* out_row = row_layout();
    auto* join_out = entry("join_out_var", 60, join_box);
    auto* browse_join = button(QStringLiteral("Browse"), "browse_join_out", join_box);
    add_in_row(out_row, new QLabel(QStringLiteral("Output file:"), join_box));
    add_in_row(out_row, join_out, 6, 8);
    add_in_row(out_row, browse_join);
    out_row->addStretch(1);
    add_row(jcol, out_row, 4, 4);
    auto* join = button(QStringLiteral("Join"), "start_join", join_box);
    join->setProperty("primary", true);
    add_padded(jcol, join, {0, 6, 0, 4}, Qt::AlignHCenter);
    add_padded(col, join_box, {0, 4, 0, 0});
    col->addStretch(1);

    split_input_var = TextVar::of(input);
    part_mb_var = IntVar(part_mb);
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
}

void MainApp::_build_settings_tab(QWidget* tab) {
    auto* col = column_layout(tab, {12, 12, 12, 12});
    col->addWidget(heading(QStringLiteral("Default output folder:"), tab), 0, Qt::AlignLeft);
    auto* folder = entry("default_out_var", 56, tab);
    auto* current = button(QStringLiteral("Use current folder"), "use_current_folder", tab);
    add_entry_row(col, folder, 6, current, 6, 8);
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
    for (const QString& line : about->text().split(QLatin1Char('\n'))) {
        widest = std::max(widest, about->fontMetrics().horizontalAdvance(line));
    }
    about->setFixedWidth(std::min(640, widest + 2 * about->margin() + 4));
    col->addWidget(about, 0, Qt::AlignHCenter);
    col->addStretch(1);

    default_out_var = TextVar::of(folder);
    default_out_var.set(output_dir);
    connect(current, &QPushButton::clicked, this, [this] { use_current_folder(); });
}

void MainApp::choose_output_folder() {
    const QString d = dialogs->choose_folder(root, QStringLiteral("Choose output folder"));
    if (d.isEmpty()) return;
    output_var.set(d);
    output_dir = d;
}

void MainApp::browse_archive() {
    const QString f = dialogs->open_file(root, QStringLiteral("Choose archive to extract"),
                                         QStringLiteral("All files (*)"));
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
    if (!parts.isEmpty()) join_parts_var.set(parts.join(QLatin1Char(',')));
}

void MainApp::browse_join_out() {
    const QString f = dialogs->save_file(root, QStringLiteral("Output file path"));
    if (!f.isEmpty()) join_out_var.set(f);
}

void MainApp::use_current_folder() {
    default_out_var.set(QDir::toNativeSeparators(from_path(core::absolute_path(""))));
}

bool MainApp::_check_gui_thread(const char* where) {
    if (QThread::currentThread() == thread()) return true;
    off_thread_updates_.fetch_add(1);
    Q_ASSERT_X(false, where, "a widget was touched off the GUI thread");
    return false;
}

void MainApp::_set_status(const QString& text) {
    if (!_check_gui_thread("_set_status")) return;
    status_var.set(text);
    if (status_observer) status_observer(text);
}

void MainApp::_set_progress(int pct) {
    if (!_check_gui_thread("_set_progress")) return;
    try {
        progress->setValue(pct);
        // Draw the bar now rather than when the main loop next gets to it.
        progress->repaint();
    } catch (...) {
    }
    if (progress_observer) progress_observer(pct);
}

}  // namespace velkor::ui
