// The Extract tab's view of an archive: its members as a tree of folders, with folder sizes,
// sorting by each column and a filter by name; a member opens with the desktop's program from
// a private read-only copy, and members dragged out of the view arrive as real files.
#pragma once

#include <QString>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

#include "ui/components.hpp"

class QMimeData;

namespace velkor::ui {

/// The role that holds a row's full name as the archive lists it ("d/", "d/a.txt"); a folder
/// the archive only implies gets its prefix with a trailing "/".
inline constexpr int MEMBER_NAME_ROLE = Qt::UserRole + 1;
/// True on the rows of folders.
inline constexpr int MEMBER_FOLDER_ROLE = Qt::UserRole + 2;

/// The tree of the members. Dragging rows out asks `make_drag` for the data at the moment the
/// drag begins, and tells `drag_ended` whether a drop took it.
class ArchiveTree : public QTreeWidget {
public:
    explicit ArchiveTree(QWidget* parent = nullptr);

    std::function<QMimeData*()> make_drag;
    std::function<void(bool dropped)> drag_ended;

protected:
    void startDrag(Qt::DropActions supported) override;
    /// Enter opens the current row here, and goes no further (the window would start a job).
    void keyPressEvent(QKeyEvent* event) override;
};

/// Fills `tree` with `members` as folders and files: every folder the names imply has a row,
/// whose size and packed size are the sums of what lies below it.
void fill_archive_tree(QTreeWidget* tree, const std::vector<compression::ArchiveMember>& members);

/// Shows the rows whose name holds `text` (any letter case), with the folders above them;
/// an empty text shows every row.
void filter_archive_tree(QTreeWidget* tree, const QString& text);

/// The full names of the selected rows, in the tree's order; a row below a selected folder is
/// left out, as the folder brings it.
std::vector<std::string> selected_member_names(const QTreeWidget* tree);

/// Every row, depth first, in the tree's order.
std::vector<QTreeWidgetItem*> all_rows(const QTreeWidget* tree);

}  // namespace velkor::ui
