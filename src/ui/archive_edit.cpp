// Changing the archive shown in the Extract tab: files and folders added (the Add button, or a
// drop on the contents), selected members deleted. The engine writes the changed archive beside
// the old one and tests it before it takes the old one's place; the window runs it as a job and
// reads the archive again afterwards.
#include <QDir>
#include <QFileInfo>
#include <QStackedWidget>

#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "ui/archive_browser.hpp"
#include "ui/main_app.hpp"

namespace velkor::ui {

namespace {

QString shown_path(const std::string& p) { return QDir::toNativeSeparators(from_path(p)); }

// The mode an archive's name ending stands for; empty for none of the program's own.
std::string mode_of(const std::string& archive) {
    std::string low = core::final_component(archive);
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127 are
    // where char is signed.
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Tested first because such a name also ends in .zip: A.TQ.ZIP must give tqzip and not zip.
    // The endings in the loop include their dot, so x.tqh does not match .tq and their order is
    // free.
    if (low.ends_with(".tq.zip")) return "tqzip";
    for (const char* m : {"zip", "tqh", "tqm", "tq"}) {
        if (low.ends_with(std::string(".") + m)) return m;
    }
    return {};
}

}  // namespace

std::string MainApp::_add_target() const {
    if (contents_view == nullptr) return {};
    // A folder chosen in the table; else the one folder at the archive's top (the folder an
    // archive of a folder restores); else the top.
    const QModelIndexList chosen = contents_view->selectionModel()->selectedRows(0);
    if (chosen.size() == 1) {
        // A chosen file stands for the folder it lies in, so docs/a.txt leads to docs. A file at
        // the top has no valid parent and falls through to the rules below, as does a selection of
        // several rows.
        QModelIndex row = chosen.front();
        if (!row.data(MEMBER_FOLDER_ROLE).toBool()) row = row.parent();
        if (row.isValid()) return row.data(MEMBER_NAME_ROLE).toString().toUtf8().toStdString();
    }
    const QAbstractItemModel* rows = contents_view->model();
    if (rows->rowCount() == 1 && rows->index(0, 0).data(MEMBER_FOLDER_ROLE).toBool()) {
        return rows->index(0, 0).data(MEMBER_NAME_ROLE).toString().toUtf8().toStdString();
    }
    return {};
}

// Being the current page is not enough: listing_ must also be false, so that the table does not
// count while an archive is being read.
bool MainApp::_contents_shown() const {
    return contents_view != nullptr && !listing_ &&
           static_cast<QStackedWidget*>(contents_view->parentWidget())->currentWidget() == contents_view;
}

void MainApp::add_files_to_archive() {
    const QStringList chosen =
        dialogs->open_files(root, QStringLiteral("Select files to add to the archive"));
    if (!chosen.isEmpty()) add_to_open_archive(chosen);
}

// Both the file dialog and callers with ready paths come through here. It ends quietly when there
// is nothing to add, also when each path turned out to be one of the table's own extracted
// members.
void MainApp::add_to_open_archive(const QStringList& paths) {
    if (!_no_job_running()) return;
    const QString archive = extract_entry_var.get().trimmed();
    if (archive.isEmpty() || paths.isEmpty()) return;
    if (!components.engines) {
        dialogs->error(root, QStringLiteral("Add error"),
                       QStringLiteral("The compression module is missing."));
        return;
    }
    std::vector<std::string> inputs;
    const QString own = private_dir_ ? private_dir_->path() : QString();
    for (const QString& p : paths) {
        // Members dragged out of this table and dropped back on it are no additions.
        if (!own.isEmpty() && QDir::cleanPath(QFileInfo(p).absoluteFilePath()).startsWith(own + QLatin1Char('/'))) continue;
        inputs.push_back(to_path(p));
    }
    if (inputs.empty()) return;
    // _add_target reads the table and so is called now, on the GUI thread. The job gets copies and
    // no pointer to the window, and a later change of the selection does not affect it.
    _start_job(QStringLiteral("Adding to the archive..."),
               [archive = to_path(archive), inputs, inside = _add_target()](const JobContext& job) {
                   _add_worker(job, archive, inputs, inside);
               });
}

void MainApp::delete_selected_members() {
    if (!_no_job_running()) return;
    const QString archive = extract_entry_var.get().trimmed();
    // Names are taken before the question is put, so what the question describes is what gets
    // deleted. They leave out rows below a selected folder, so a folder with ten files chosen
    // along with it counts as one.
    const std::vector<std::string> members = selected_members();
    if (archive.isEmpty() || members.empty()) return;
    if (!components.engines) {
        dialogs->error(root, QStringLiteral("Delete error"),
                       QStringLiteral("The compression module is missing."));
        return;
    }
    const QString what = members.size() == 1 ? from_path(members.front())
                                             : QStringLiteral("%1 members").arg(members.size());
    if (!dialogs->ask_yes_no(root, QStringLiteral("Delete from archive"),
                             QStringLiteral("Delete %1 from %2?").arg(what, QFileInfo(archive).fileName()))) {
        return;
    }
    _start_job(QStringLiteral("Deleting from the archive..."),
               [archive = to_path(archive), members](const JobContext& job) {
                   _delete_worker(job, archive, members);
               });
}

namespace {

// Carries a change out, reporting as every job does: a cancel says so, a failure shows its
// message in a box titled `title`.
template <class Body>
void change_job(const JobContext& job, const QString& title, Body&& body) {
    // The handlers are tried in order, so a cancel ends in a status line and not in an error box.
    // Both swallow the exception, which lets the workers go on to their refresh.
    try {
        body();
    } catch (const core::Cancelled&) {
        job.status(QStringLiteral("Cancelled; the archive is as it was"));
    } catch (const std::exception& e) {
        job.status(QStringLiteral("Error while changing the archive"));
        job.error(title, QString::fromUtf8(e.what()));
    }
}

}  // namespace

void MainApp::_add_worker(const JobContext& job, std::string archive,
                          std::vector<std::string> inputs, std::string inside) {
    Engines& engines = *job.units.engines;
    change_job(job, QStringLiteral("Add error"), [&] {
        // These two live as long as the whole job and carry a "for all" answer from one name to
        // the next. If Skip is given for all at the first clash, later clashes are skipped without
        // a question.
        bool for_all = false;
        core::OnExisting all_answer = core::OnExisting::KeepBoth;
        // The engine calls this for a name already taken. The Cancelled thrown here passes through
        // the engine's add and ends in change_job.
        const core::OnTaken on_taken = [&](const std::string& name) {
            if (for_all) return all_answer;
            const ExistingAnswer a = job.ask_existing(
                QStringLiteral("\"%1\" is already in the archive.\n\nReplace it, keep both (the new "
                               "one gets a numbered name), or skip it?")
                    .arg(from_path(name)),
                inputs.size() > 1);
            core::OnExisting answer = core::OnExisting::KeepBoth;
            switch (a.choice) {
                case ExistingChoice::Cancel: throw core::Cancelled();
                case ExistingChoice::Replace: answer = core::OnExisting::Replace; break;
                case ExistingChoice::Skip: answer = core::OnExisting::Skip; break;
                case ExistingChoice::KeepBoth: break;
            }
            if (a.apply_to_all) for_all = true, all_answer = answer;
            return answer;
        };
        try {
            job.meter->add_work(1);
            job.meter->begin_phase(1);
            // When add throws, end_phase and the success messages are skipped.
            engines.add(archive, inputs, inside, job.progress_callback(), on_taken, std::nullopt);
            job.meter->end_phase();
            job.status(QStringLiteral("Added to the archive"));
            job.info(QStringLiteral("Done"), QStringLiteral("Added %1 item(s) to %2")
                                                 .arg(inputs.size())
                                                 .arg(shown_path(archive)));
        } catch (const compression::SingleFileArchiveError& e) {
            // An archive of one file takes no more; a new folder archive can hold both.
            bool make = false;
            // The question is run with the window, while the worker needs its answer: make is
            // captured by reference and read right after, so job.ask must not return before the
            // lambda has run.
            job.ask([&](MainApp& app) {
                make = app.dialogs->ask_yes_no(
                    app.root, QStringLiteral("An archive of one file"),
                    QString::fromUtf8(e.what()) +
                        QStringLiteral("\n\nMake a new folder archive that holds it and the added "
                                       "files?"));
            });
            if (!make) {
                job.status(QStringLiteral("Nothing added"));
                return;
            }
            const std::string mode = mode_of(archive);
            // Rethrows the SingleFileArchiveError still being handled, so an archive whose ending
            // names no known mode ends in change_job's error box.
            if (mode.empty()) throw;
            const std::string folder = core::parent_folder(archive);
            // The scratch folder is made beside the archive. stage must stay alive until
            // compress_many has returned, since the restored file it reads lies in there.
            core::ScratchFolder stage = core::ScratchFolder::create(core::Folder::open(folder));
            compression::RestoreOptions options;
            options.zip_name_encoding = job.zip_names;
            const std::string restored = engines.restore(archive, stage.path(), {}, {}, options);
            // The restored file comes first, then the added ones, so two inputs make an archive of
            // three items.
            std::vector<std::string> all{restored};
            all.insert(all.end(), inputs.begin(), inputs.end());
            // With KeepBoth the result may get another name than the one asked for. The message
            // therefore shows the returned path and not archive.
            const std::string out = engines.compress_many(all, archive, mode, job.progress_callback(),
                                                       core::OnExisting::KeepBoth, std::nullopt);
            job.status(QStringLiteral("Made a folder archive"));
            job.info(QStringLiteral("Done"),
                     QStringLiteral("Made the folder archive %1").arg(shown_path(out)));
        }
    });
    // The archive is read again, changed or not.
    job.post([](MainApp& app) { app.refresh_contents(); });
}

void MainApp::_delete_worker(const JobContext& job, std::string archive,
                             std::vector<std::string> members) {
    change_job(job, QStringLiteral("Delete error"), [&] {
        job.meter->add_work(1);
        job.meter->begin_phase(1);
        job.units.engines->remove(archive, members, job.progress_callback(), std::nullopt);
        job.meter->end_phase();
        job.status(QStringLiteral("Deleted from the archive"));
    });
    // Stands outside change_job, so the table is read again after a cancel or a failure too. It is
    // posted because refresh_contents works on widgets and belongs on the GUI thread.
    job.post([](MainApp& app) { app.refresh_contents(); });
}

}  // namespace velkor::ui
