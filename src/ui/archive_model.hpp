// The members of an archive as the Extract tab's table shows them: a compact listing (every
// name in one buffer, each folder's children by index, folder sizes summed once) that is built
// off the window's thread, and a model over it that makes rows only when the view asks for
// them and sorts and filters on the listing itself.
#pragma once

#include <QAbstractItemModel>
#include <QLocale>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "compression/archives.hpp"

namespace velkor::ui {

/// The role that holds a row's full name as the archive lists it ("d/", "d/a.txt"); a folder
/// the archive only implies gets its prefix with a trailing "/".
inline constexpr int MEMBER_NAME_ROLE = Qt::UserRole + 1;
/// True on the rows of folders.
inline constexpr int MEMBER_FOLDER_ROLE = Qt::UserRole + 2;
/// Columns 1 to 3 give their values (bytes, seconds since 1970; 0 where unknown) in
/// Qt::UserRole.

/// How the rows of each folder follow one another: by a column (0 Name, 1 Size, 2 Packed,
/// 3 Modified), either way; folders come first in both.
struct RowOrder {
    int column = 0;
    Qt::SortOrder order = Qt::AscendingOrder;
    friend bool operator==(const RowOrder&, const RowOrder&) = default;
};

/// The tree of an archive's members. It is built whole on any thread and never changes after.
/// Node 0 is the top, above the rows; a node's parent always has a smaller number.
class ArchiveListing {
public:
    using Node = std::uint32_t;
    static constexpr Node TOP = 0;

    /// Files and folders of `members` as a tree: every folder the names imply gets a node,
    /// whose size and packed size are the sums of what lies below it; each folder's children
    /// follow `order`.
    explicit ArchiveListing(const std::vector<compression::ArchiveMember>& members, RowOrder order = {});

    /// The nodes, the top included.
    std::size_t size() const noexcept { return nodes_.size(); }
    /// The order the children were built in.
    RowOrder order() const noexcept { return order_; }

    Node parent(Node n) const noexcept { return nodes_[n].parent; }
    std::span<const Node> children(Node n) const noexcept {
        return {children_.data() + nodes_[n].first_child, nodes_[n].child_count};
    }
    /// The name of the row: the last part of the member's name.
    QStringView name(Node n) const noexcept {
        return QStringView(names_).mid(nodes_[n].name_begin, nodes_[n].name_size);
    }
    /// The full name as the archive lists it (see MEMBER_NAME_ROLE).
    std::string full_name(Node n) const;
    bool is_folder(Node n) const noexcept { return (nodes_[n].flags & kFolder) != 0; }
    bool encrypted(Node n) const noexcept { return (nodes_[n].flags & kEncrypted) != 0; }
    std::uint64_t size(Node n) const noexcept { return nodes_[n].size; }
    std::optional<std::uint64_t> packed(Node n) const noexcept;
    std::optional<std::int64_t> mtime(Node n) const noexcept;
    /// What the member at `n` links to (a symbolic link's text, or the member a hard link
    /// shares its data with), or null when it is no link.
    const std::string* link_target(Node n) const;
    bool hard_link(Node n) const noexcept { return (nodes_[n].flags & kHardLink) != 0; }

    /// True when an encrypted member is among `names` or lies below one of them that names a
    /// folder ("d/").
    bool encrypted_within(const std::vector<std::string>& names) const;

    /// True when `a` comes before `b` in `order` (both children of one folder).
    bool before(Node a, Node b, RowOrder order) const;

private:
    static constexpr std::uint8_t kFolder = 1, kEncrypted = 2, kPacked = 4, kMtime = 8, kLink = 16,
                                  kHardLink = 32;
    static constexpr std::uint32_t kNoMember = 0xFFFFFFFFu;
    struct Item {
        Node parent = TOP;
        std::uint32_t first_child = 0;
        std::uint32_t child_count = 0;
        std::uint32_t name_begin = 0;
        std::uint32_t name_size = 0;
        std::uint32_t member = kNoMember;  // into member_names_, for a node the archive lists
        std::uint64_t size = 0;
        std::uint64_t packed = 0;
        std::int64_t mtime = 0;
        std::uint8_t flags = 0;
    };
    std::vector<Item> nodes_;
    std::vector<Node> children_;
    QString names_;
    std::string member_names_;               // the listed names, one after the other
    std::vector<std::uint32_t> member_ends_;  // where each ends in member_names_
    std::unordered_map<Node, std::string> links_;  // the targets of the few links
    RowOrder order_;
};

/// The model of the Extract tab's table over a listing. Rows of a folder are put together the
/// first time the view asks for them, in the current order and filter; a new order or filter
/// rearranges only the folders the view has asked for so far. GUI thread only.
class ArchiveModel final : public QAbstractItemModel {
public:
    explicit ArchiveModel(QObject* parent = nullptr);

    /// Shows `listing` (nothing when null), under the filter in use.
    void set_listing(std::shared_ptr<const ArchiveListing> listing);
    const ArchiveListing* listing() const noexcept { return listing_.get(); }
    /// Keeps the rows whose name holds `text` (any letter case), with the folders above them;
    /// an empty text keeps every row.
    void set_filter(const QString& text);
    QString filter() const { return filter_; }
    RowOrder order() const noexcept { return order_; }
    /// The folders that hold a row the filter kept (none without a filter).
    std::vector<QModelIndex> folders_with_matches();
    /// The node of a row; the top for an invalid index.
    ArchiveListing::Node node(const QModelIndex& index) const noexcept;
    /// A size as the Size and Packed columns show it ("600 bytes", "4.9 KB").
    QString size_text(std::uint64_t bytes) const;
    /// A time (seconds since 1970) as the Modified column shows it ("2026-07-14 09:30").
    static QString time_text(std::int64_t seconds);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    using Node = ArchiveListing::Node;
    const std::vector<Node>& rows(Node folder) const;
    void make_rows(Node folder, std::vector<Node>& out) const;
    bool kept(Node n) const noexcept { return kept_.empty() || (kept_[n] & 1) != 0; }
    /// Marks the rows the filter keeps.
    void mark_kept();
    /// Makes `change` to the order or the filter, then rebuilds the rows asked for so far and
    /// moves the view's indexes along.
    void rearrange(const std::function<void()>& change);

    std::shared_ptr<const ArchiveListing> listing_;
    RowOrder order_;
    QString filter_;
    /// Per node, with a filter: 1 the row is kept, 2 it has a kept child.
    std::vector<std::uint8_t> kept_;
    mutable std::unordered_map<Node, std::vector<Node>> rows_;
    mutable std::vector<std::uint32_t> row_of_;
    QLocale locale_;
};

}  // namespace velkor::ui
