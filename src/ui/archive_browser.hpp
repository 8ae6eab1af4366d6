// The Extract tab's view of an archive: its members as a tree of folders, with folder sizes,
// sorting by each column and a filter by name; a member opens with the desktop's program from
// a private read-only copy, and members dragged out of the view arrive as real files.
#pragma once

#include <QModelIndex>
#include <QString>
#include <QTreeView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/archive_model.hpp"

class QMimeData;

namespace velkor::ui {

/// The table of the members, over its own ArchiveModel. Dragging rows out asks `make_drag` for
/// the data at the moment the drag begins, and tells `drag_ended` whether a drop took it.
class ArchiveTree : public QTreeView {
public:
    explicit ArchiveTree(QWidget* parent = nullptr);

    ArchiveModel* contents() const noexcept { return model_; }
    /// Shows `listing` (nothing when null) under the filter in use; one folder at the top (an
    /// archive of a folder) opens by itself.
    void show_listing(std::shared_ptr<const ArchiveListing> listing);
    /// Shows the rows whose name holds `text` (any letter case), with the folders above them,
    /// opened; an empty text shows every row.
    void filter(const QString& text);

    std::function<QMimeData*()> make_drag;
    std::function<void(bool dropped)> drag_ended;

    /// Makes the Size, Packed and Modified columns wide enough for the longest text they can
    /// show in this font and style; the Name column takes the rest. Done again whenever the
    /// font or the style changes.
    void fit_columns();

protected:
    void startDrag(Qt::DropActions supported) override;
    void changeEvent(QEvent* event) override;
    /// Enter opens the current row here, and goes no further (the window would start a job).
    void keyPressEvent(QKeyEvent* event) override;

private:
    ArchiveModel* model_;
};

/// The full names of the selected rows, in the table's order; a row below a selected folder is
/// left out, as the folder brings it.
std::vector<std::string> selected_member_names(const ArchiveTree* tree);

/// Every row the filter keeps, depth first, in the table's order (opened or not).
std::vector<QModelIndex> all_rows(const ArchiveTree* tree);

}  // namespace velkor::ui
