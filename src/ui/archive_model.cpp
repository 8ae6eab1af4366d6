/*
 * Turns the flat list of an archive's member names into a tree and serves that tree to Qt's item
 * views. The listing's constructor makes the nodes, sums sizes upwards and lays out the children
 * of each folder; after that the model only reads it. In the model, the internal id of an index is
 * the node number, so data and parent lookups go straight to the listing. Row lists are made on
 * demand and cached in rows_, with row_of_ as their inverse and kept_ as the filter's marks. A new
 * listing drops these caches, while a new sort order or filter goes through rearrange, which keeps
 * the view's persistent indexes on their nodes.
 */
#include "ui/archive_model.hpp"

#include <QDateTime>
#include <QHash>

#include <algorithm>

namespace velkor::ui {

// --- The listing --------------------------------------------------------------------------------

ArchiveListing::ArchiveListing(const std::vector<compression::ArchiveMember>& members, RowOrder order) : order_(order) {
    // Room for the top and one node per member. Implied folders can still make the vector grow, so
    // nodes are addressed by number and no reference is held across add.
    nodes_.reserve(members.size() + 1);
    member_ends_.reserve(members.size());
    nodes_.emplace_back();
    // The top counts as a folder so that the model accepts it as a parent. Folders start with a
    // known packed size and lose the flag in the summing pass below.
    nodes_[TOP].flags = kFolder | kPacked;

    // A name is stored as an offset and a length, which stay right when names_ moves as it grows.
    auto add = [&](Node parent, QStringView name, std::uint8_t flags) {
        Item item;
        item.parent = parent;
        item.name_begin = static_cast<std::uint32_t>(names_.size());
        item.name_size = static_cast<std::uint32_t>(name.size());
        item.flags = flags;
        names_.append(name);
        nodes_.push_back(item);
        return static_cast<Node>(nodes_.size() - 1);
    };
    // Folders by their parent and name, made the first time a name implies them; a folder is
    // made after the one above it, so a parent's number is always the smaller. Members of one
    // folder mostly follow one another: the last folder found is tried first.
    QHash<std::pair<Node, QString>, Node> folders;
    QString last_path;
    Node last_folder = TOP;
    // Walks the path from the top and makes what is not there yet: "a/b" finds or adds "a" under
    // the top, then "b" under "a". Only folders are looked up this way; two files of the same name
    // get a node each.
    auto folder_at = [&](QStringView path) -> Node {  // "a/b" for the folder "a/b/"
        if (path.isEmpty()) return TOP;
        if (path == last_path) return last_folder;
        Node at = TOP;
        for (const QStringView part : path.tokenize(QLatin1Char('/'))) {
            auto key = std::make_pair(at, part.toString());
            if (auto it = folders.constFind(key); it != folders.constEnd()) {
                at = *it;
            } else {
                at = add(at, part, kFolder | kPacked);
                folders.insert(std::move(key), at);
            }
        }
        // A copy, because the path is a view into the name of the current member, which is gone in
        // the next round.
        last_path = path.toString();
        last_folder = at;
        return at;
    };
    // Keeps the bytes of the name as listed, before any change made for display, and ties the node
    // to them. If a folder is listed twice, the later name is the one its node refers to.
    auto remember = [&](Node n, const compression::ArchiveMember& m) {
        member_names_ += m.name;
        member_ends_.push_back(static_cast<std::uint32_t>(member_names_.size()));
        nodes_[n].member = static_cast<std::uint32_t>(member_ends_.size() - 1);
    };

    for (const compression::ArchiveMember& m : members) {
        QString name = QString::fromUtf8(m.name.data(), qsizetype(m.name.size()));
        // Only the displayed tree uses these changed names: "\\d\\a.txt" and "/d/a.txt" both
        // become "d/a.txt". A name made of separators alone ends up empty and gets no row.
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
        qsizetype lead = 0;
        while (lead < name.size() && name[lead] == QLatin1Char('/')) ++lead;
        name.remove(0, lead);
        if (name.isEmpty()) continue;
        if (m.is_folder) {
            // With the trailing "/" cut off, "d/" reaches the same node that a member such as
            // "d/a.txt" may already have implied.
            const Node n = folder_at(name.endsWith(QLatin1Char('/')) ? QStringView(name).chopped(1) : QStringView(name));
            // The archive's own folder member is the one extracted.
            remember(n, m);
            if (m.mtime) {
                nodes_[n].mtime = *m.mtime;
                nodes_[n].flags |= kMtime;
            }
            continue;
        }
        const qsizetype cut = name.lastIndexOf(QLatin1Char('/'));
        // For "d/a.txt" the cut is 1, giving the folder "d" and the name "a.txt". Without a "/"
        // the cut is -1: the path is empty, which means the top, and mid(0) takes the whole name.
        const Node parent = folder_at(QStringView(name).left(cut < 0 ? 0 : cut));
        std::uint8_t flags = 0;
        if (m.encrypted) flags |= kEncrypted;
        if (m.packed) flags |= kPacked;
        if (m.mtime) flags |= kMtime;
        if (m.link != compression::LinkKind::None) flags |= kLink;
        if (m.link == compression::LinkKind::Hard) flags |= kHardLink;
        const Node n = add(parent, QStringView(name).mid(cut + 1), flags);
        remember(n, m);
        if (m.link != compression::LinkKind::None) links_[n] = m.link_target;
        nodes_[n].size = m.size;
        // An unknown packed size or time is stored as 0; the flag is what tells it from a real 0.
        nodes_[n].packed = m.packed.value_or(0);
        nodes_[n].mtime = m.mtime.value_or(0);
    }

    // Sizes of folders: children come after their parents, so one pass from the end sums them.
    for (std::size_t i = nodes_.size() - 1; i > 0; --i) {
        const Item& n = nodes_[i];
        Item& up = nodes_[n.parent];
        up.size += n.size;
        up.packed += n.packed;
        // One file with an unknown packed size makes the sum unknown for every folder above it, as
        // the cleared flag is handed on from parent to parent.
        if ((n.flags & kPacked) == 0) up.flags &= static_cast<std::uint8_t>(~kPacked);
        ++up.child_count;
    }
    std::uint32_t next = 0;
    // Gives each node its own stretch of children_. If the top has 2 children and node 1 has 1,
    // they start at 0 and 2, and children_ holds 3 in all. The counts go back to 0 because the
    // next loop uses them as write positions and thereby restores them.
    for (Item& n : nodes_) {
        n.first_child = next;
        next += n.child_count;
        n.child_count = 0;
    }
    children_.resize(next);
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
        Item& up = nodes_[nodes_[i].parent];
        children_[up.first_child + up.child_count++] = static_cast<Node>(i);
    }
    for (const Item& n : nodes_) {
        auto* first = children_.data() + n.first_child;
        // The children were filled in by node number, and the stable sort leaves those that
        // compare equal in that order.
        std::stable_sort(first, first + n.child_count, [&](Node a, Node b) { return before(a, b, order_); });
    }
    names_.squeeze();
}

// A listed member's name runs from the end of the one before it to its own end: with "d/" and
// "d/a.txt" the ends are 2 and 9, so member 1 is the 7 bytes from 2.
std::string ArchiveListing::full_name(Node n) const {
    const Item& item = nodes_[n];
    if (item.member != kNoMember) {
        const std::uint32_t begin = item.member == 0 ? 0 : member_ends_[item.member - 1];
        return member_names_.substr(begin, member_ends_[item.member] - begin);
    }
    // A folder only implied by the names below it: its prefix.
    std::vector<Node> path;
    // Collected from the node upwards, then read backwards to put the outermost folder first. For
    // the top the path is empty and so is the result.
    for (Node at = n; at != TOP; at = nodes_[at].parent) path.push_back(at);
    QString prefix;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        prefix += name(*it);
        prefix += QLatin1Char('/');
    }
    return prefix.toUtf8().toStdString();
}

std::optional<std::uint64_t> ArchiveListing::packed(Node n) const noexcept {
    if ((nodes_[n].flags & kPacked) == 0) return std::nullopt;
    return nodes_[n].packed;
}

// The pointer leads into links_, so it is good only as long as the listing lives.
const std::string* ArchiveListing::link_target(Node n) const {
    if ((nodes_[n].flags & kLink) == 0) return nullptr;
    const auto it = links_.find(n);
    return it == links_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> ArchiveListing::mtime(Node n) const noexcept {
    if ((nodes_[n].flags & kMtime) == 0) return std::nullopt;
    return nodes_[n].mtime;
}

// Compares names as listed, not as displayed. Only a wanted name ending in "/" covers what lies
// below it: "d/" takes in "d/a.txt" but not "data.txt".
bool ArchiveListing::encrypted_within(const std::vector<std::string>& names) const {
    for (Node n = 1; n < nodes_.size(); ++n) {
        if (!encrypted(n)) continue;
        const std::string full = full_name(n);
        for (const std::string& wanted : names) {
            if (full == wanted || (wanted.ends_with('/') && full.starts_with(wanted))) return true;
        }
    }
    return false;
}

// The direction applies to the chosen column only; folders first and the tie-break by name stay
// the same both ways. Descending asks for c > 0 rather than the negation of ascending, so equal
// rows are never before each other, as std::stable_sort requires. Unknown packed sizes and times
// compare as 0.
bool ArchiveListing::before(Node a, Node b, RowOrder order) const {
    const bool folder_a = is_folder(a), folder_b = is_folder(b);
    if (folder_a != folder_b) return folder_a;
    auto three_way = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    int c = 0;
    switch (order.column) {
        case 1: c = three_way(nodes_[a].size, nodes_[b].size); break;
        case 2: c = three_way(packed(a).value_or(0), packed(b).value_or(0)); break;
        case 3: c = three_way(mtime(a).value_or(0), mtime(b).value_or(0)); break;
        default: break;
    }
    if (c == 0) {
        // Names decide among equal values, A to Z either way.
        const int by_name = name(a).compare(name(b), Qt::CaseInsensitive);
        if (order.column == 0) c = by_name;
        else return by_name < 0;
    }
    return order.order == Qt::AscendingOrder ? c < 0 : c > 0;
}

// --- The model -----------------------------------------------------------------------------------

ArchiveModel::ArchiveModel(QObject* parent) : QAbstractItemModel(parent), locale_(QLocale::system()) {}

// Everything indexed by node number belongs to one listing, so rows, row numbers and filter marks
// are all replaced within the reset. The sort order and filter text carry over.
void ArchiveModel::set_listing(std::shared_ptr<const ArchiveListing> listing) {
    beginResetModel();
    listing_ = std::move(listing);
    rows_.clear();
    row_of_.assign(listing_ ? listing_->size() : 0, 0);
    mark_kept();
    endResetModel();
}

void ArchiveModel::set_filter(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed == filter_) return;
    // With no listing there are no rows to move; set_listing applies the stored text later.
    if (!listing_) {
        filter_ = trimmed;
        return;
    }
    rearrange([&] {
        filter_ = trimmed;
        mark_kept();
    });
}

// An empty kept_ means that no filter is in use, and kept() then accepts every node.
void ArchiveModel::mark_kept() {
    kept_.clear();
    if (!listing_ || filter_.isEmpty()) return;
    kept_.assign(listing_->size(), 0);
    for (Node n = 1; n < listing_->size(); ++n) {
        if (listing_->name(n).contains(filter_, Qt::CaseInsensitive)) kept_[n] = 1;
    }
    // Children come after their parents: one pass from the end keeps every folder above a match.
    for (Node n = static_cast<Node>(listing_->size() - 1); n > 0; --n) {
        // Sets both bits on the parent, which passes them on in its turn. A match on "c.txt" in
        // "a/b/" leaves 1 on the file and 3 on "b", "a" and the top. A folder that matches by its
        // own name alone has just 1 and shows no children.
        if ((kept_[n] & 1) != 0) kept_[listing_->parent(n)] |= 3;
    }
}

std::vector<QModelIndex> ArchiveModel::folders_with_matches() {
    std::vector<QModelIndex> out;
    if (!listing_ || kept_.empty()) return out;
    // Parents before children: each folder's own row is known once its parent's rows are made.
    for (Node n = 1; n < listing_->size(); ++n) {
        if (!listing_->is_folder(n) || (kept_[n] & 2) == 0) continue;
        (void)rows(listing_->parent(n));
        // row_of_ holds a valid row for the node only because rows() was called for its parent
        // just before.
        out.push_back(createIndex(static_cast<int>(row_of_[n]), 0, quintptr(n)));
    }
    return out;
}

ArchiveListing::Node ArchiveModel::node(const QModelIndex& index) const noexcept {
    return index.isValid() ? static_cast<Node>(index.internalId()) : ArchiveListing::TOP;
}

// The listing's children are already sorted in its own order, so sorting is needed only when the
// model's differs. Nodes the filter drops keep an outdated row_of_ entry; check kept() before
// using it.
void ArchiveModel::make_rows(Node folder, std::vector<Node>& out) const {
    out.clear();
    for (Node c : listing_->children(folder)) {
        if (kept(c)) out.push_back(c);
    }
    if (order_ != listing_->order()) {
        std::stable_sort(out.begin(), out.end(), [&](Node a, Node b) { return listing_->before(a, b, order_); });
    }
    for (std::size_t i = 0; i < out.size(); ++i) row_of_[out[i]] = static_cast<std::uint32_t>(i);
}

const std::vector<ArchiveListing::Node>& ArchiveModel::rows(Node folder) const {
    // The returned reference survives later insertions, since an unordered_map does not move its
    // elements when it grows. It ends when set_listing clears the map.
    auto [it, made] = rows_.try_emplace(folder);
    if (made) make_rows(folder, it->second);
    return it->second;
}

void ArchiveModel::rearrange(const std::function<void()>& change) {
    // The view reads the rows as they were until the change is announced.
    emit layoutAboutToBeChanged();
    change();
    const QModelIndexList before = persistentIndexList();
    // Calls make_rows rather than rows(), so nothing is inserted into the map while it is being
    // walked.
    for (auto& [folder, list] : rows_) make_rows(folder, list);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& i : before) {
        const Node n = node(i);
        // Both lists must match position by position, so a row that the filter removed gets an
        // invalid index instead of being left out.
        after << (kept(n) && rows_.count(listing_->parent(n)) != 0
                      ? createIndex(static_cast<int>(row_of_[n]), i.column(), quintptr(n))
                      : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

QModelIndex ArchiveModel::index(int row, int column, const QModelIndex& parent) const {
    // Children hang below column 0 only, as is usual for Qt's tree models.
    if (!listing_ || row < 0 || column < 0 || column >= 4 || parent.column() > 0) return {};
    const Node folder = node(parent);
    if (!listing_->is_folder(folder)) return {};
    const std::vector<Node>& list = rows(folder);
    if (static_cast<std::size_t>(row) >= list.size()) return {};
    return createIndex(row, column, quintptr(list[static_cast<std::size_t>(row)]));
}

// The row of the folder above is read from row_of_, which was filled when the rows holding that
// folder were made.
QModelIndex ArchiveModel::parent(const QModelIndex& child) const {
    if (!listing_ || !child.isValid()) return {};
    const Node up = listing_->parent(node(child));
    if (up == ArchiveListing::TOP) return {};
    return createIndex(static_cast<int>(row_of_[up]), 0, quintptr(up));
}

int ArchiveModel::rowCount(const QModelIndex& parent) const {
    if (!listing_ || parent.column() > 0) return 0;
    const Node folder = node(parent);
    if (!listing_->is_folder(folder)) return 0;
    return static_cast<int>(rows(folder).size());
}

int ArchiveModel::columnCount(const QModelIndex& /*parent*/) const { return 4; }

bool ArchiveModel::hasChildren(const QModelIndex& parent) const {
    // Asked for every row drawn: answered without making the rows.
    if (!listing_ || parent.column() > 0) return false;
    const Node folder = node(parent);
    if (!listing_->is_folder(folder)) return false;
    if (kept_.empty()) return !listing_->children(folder).empty();
    // Bit 2 says that at least one child passed the filter, which is just what make_rows would
    // find.
    return (kept_[folder] & 2) != 0;
}

QString ArchiveModel::size_text(std::uint64_t bytes) const {
    // Units step by 1024 with one decimal: 5000 bytes are 4.88 KB and show as "4.9 KB" in an
    // English locale.
    return locale_.formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

// The time is shown in the local time zone of the computer.
QString ArchiveModel::time_text(std::int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QVariant ArchiveModel::data(const QModelIndex& index, int role) const {
    if (!listing_ || !index.isValid()) return {};
    const Node n = node(index);
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole: {
            switch (column) {
                case 0:
                    if (const std::string* target = listing_->link_target(n)) {
                        return listing_->name(n).toString() + QStringLiteral(" -> ") +
                               QString::fromStdString(*target);
                    }
                    return listing_->name(n).toString();
                case 1: return size_text(listing_->size(n));
                case 2: {
                    const auto packed = listing_->packed(n);
                    // An unknown size leaves the cell empty instead of claiming 0 bytes.
                    return packed ? size_text(*packed) : QString();
                }
                case 3: {
                    const auto mtime = listing_->mtime(n);
                    return mtime ? time_text(*mtime) : QString();
                }
                default: return {};
            }
        }
        // Plain numbers for columns 1 to 3, free of the locale's formatting; here unknown values
        // do read as 0.
        case Qt::UserRole:
            switch (column) {
                case 1: return qlonglong(listing_->size(n));
                case 2: return qlonglong(listing_->packed(n).value_or(0));
                case 3: return qlonglong(listing_->mtime(n).value_or(0));
                default: return {};
            }
        case MEMBER_NAME_ROLE: return QString::fromStdString(listing_->full_name(n));
        case MEMBER_FOLDER_ROLE: return listing_->is_folder(n);
        case Qt::ToolTipRole:
            // Being encrypted comes first, so an encrypted link shows this text and not its
            // target.
            if (column == 0 && listing_->encrypted(n)) return QStringLiteral("Encrypted");
            if (const std::string* target = column == 0 ? listing_->link_target(n) : nullptr) {
                return (listing_->hard_link(n) ? QStringLiteral("Hard link to ") : QStringLiteral("Symbolic link to ")) +
                       QString::fromStdString(*target);
            }
            return {};
        case Qt::TextAlignmentRole:
            if (column > 0) return int(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default: return {};
    }
}

QVariant ArchiveModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case 0: return QStringLiteral("Name");
        case 1: return QStringLiteral("Size");
        case 2: return QStringLiteral("Packed");
        case 3: return QStringLiteral("Modified");
        default: return {};
    }
}

Qt::ItemFlags ArchiveModel::flags(const QModelIndex& index) const {
    if (!listing_ || !index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    // Tells the view that it need not ask a file for children.
    if (!listing_->is_folder(node(index))) f |= Qt::ItemNeverHasChildren;
    return f;
}

void ArchiveModel::sort(int column, Qt::SortOrder order) {
    // Qt uses column -1 for "no sorting"; the present order is then kept.
    if (column < 0 || column >= 4) return;
    const RowOrder wanted{column, order};
    if (wanted == order_) return;
    if (!listing_) {
        order_ = wanted;
        return;
    }
    rearrange([&] { order_ = wanted; });
}

}  // namespace velkor::ui
