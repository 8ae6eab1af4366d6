// The table of an archive's members over its compact listing: the tree the names make (odd
// names included), folder sizes, the order of each column both ways, the filter, and what the
// view holds on to (open folders, the selection) across a new order or filter. Qt's model
// tester checks every answer of the model on the way.
#include <QAbstractItemModelTester>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ui/archive_browser.hpp"
#include "ui/archive_model.hpp"

namespace velkor::ui::testing {
namespace {

compression::ArchiveMember file(std::string name, std::uint64_t size, std::optional<std::uint64_t> packed = {},
                  std::optional<std::int64_t> mtime = {}, bool encrypted = false) {
    return {std::move(name), size, packed, mtime, false, encrypted};
}

compression::ArchiveMember folder(std::string name, std::optional<std::int64_t> mtime = {}) {
    return {std::move(name), 0, std::nullopt, mtime, true, false};
}

// The model tester reports what it finds as warnings of its category.
std::vector<std::string>* tester_findings = nullptr;
QtMessageHandler previous_handler = nullptr;

void record_findings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (tester_findings != nullptr && context.category != nullptr &&
        std::string(context.category) == "qt.modeltest") {
        tester_findings->push_back(text.toStdString());
        return;
    }
    if (previous_handler != nullptr) previous_handler(type, context, text);
}

class ArchiveModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        tester_findings = &findings;
        previous_handler = qInstallMessageHandler(record_findings);
        view.show_listing(nullptr);
        tester = std::make_unique<QAbstractItemModelTester>(
            view.contents(), QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    void TearDown() override {
        tester.reset();
        qInstallMessageHandler(previous_handler);
        tester_findings = nullptr;
        EXPECT_TRUE(findings.empty()) << findings.front();
    }

    void show(const std::vector<compression::ArchiveMember>& members, RowOrder order = {}) {
        view.show_listing(std::make_shared<const ArchiveListing>(members, order));
    }

    QModelIndex row(const QString& full_name) const {
        for (const QModelIndex& r : all_rows(&view)) {
            const QString n = r.data(MEMBER_NAME_ROLE).toString();
            if (n == full_name) return r;
        }
        return {};
    }

    // The names of the rows of `parent`, in order.
    QStringList names(const QModelIndex& parent = {}) const {
        QStringList out;
        const QAbstractItemModel* m = view.model();
        for (int i = 0; i < m->rowCount(parent); ++i) out << m->index(i, 0, parent).data().toString();
        return out;
    }

    QStringList tree() const {
        QStringList out;
        for (const QModelIndex& r : all_rows(&view)) out << r.data(MEMBER_NAME_ROLE).toString();
        return out;
    }

    static qlonglong value(const QModelIndex& r, int column) {
        return r.siblingAtColumn(column).data(Qt::UserRole).toLongLong();
    }

    std::vector<std::string> findings;
    ArchiveTree view;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(ArchiveModelTest, NamesMakeTheTreeWithFolderSizesAndTheArchivesOwnNames) {
    show({
        file("top.txt", 1, 1, 100),
        file("a/b/c.txt", 10, 4, 200),
        folder("a/b", 300),           // a folder member after what it holds, without its "/"
        file("a\\win.txt", 20, 5),     // a Windows separator
        file("/abs/x.bin", 30),        // a leading "/", and no packed size
        file("a/b/c.txt", 11, 2),      // the same name twice: both rows
        folder("empty/"),
        file("a//gap.txt", 7, 7),      // an empty part
        file("secret.txt", 3, 3, {}, true),
    });
    EXPECT_EQ(names(), (QStringList{"a", "abs", "empty", "secret.txt", "top.txt"}));
    const QModelIndex a = row("a/");
    ASSERT_TRUE(a.isValid()) << tree().join(", ").toStdString();
    EXPECT_EQ(names(a), (QStringList{"", "b", "win.txt"}));
    // A folder the archive lists is extracted by its own name; one only implied by its prefix.
    EXPECT_TRUE(row("a/b").isValid());
    EXPECT_EQ(row("a/b").parent(), a);
    EXPECT_EQ(names(row("a/b")), (QStringList{"c.txt", "c.txt"}));
    EXPECT_TRUE(row("a\\win.txt").isValid());
    EXPECT_TRUE(row("a//").isValid());
    EXPECT_EQ(names(row("a//")), QStringList{"gap.txt"});
    EXPECT_TRUE(row("/abs/x.bin").isValid());

    EXPECT_EQ(value(a, 1), 10 + 11 + 20 + 7);
    EXPECT_EQ(value(a, 2), 4 + 2 + 5 + 7);
    EXPECT_EQ(value(row("a/b"), 3), 300);
    EXPECT_EQ(row("a/b").siblingAtColumn(3).data().toString().size(), 16);  // "yyyy-MM-dd HH:mm"
    EXPECT_TRUE(a.siblingAtColumn(3).data().toString().isEmpty());
    // A packed size unknown below a folder leaves the folder's unknown too.
    EXPECT_TRUE(row("abs/").siblingAtColumn(2).data().toString().isEmpty());
    EXPECT_FALSE(a.siblingAtColumn(2).data().toString().isEmpty());
    EXPECT_FALSE(view.model()->hasChildren(row("empty/")));
    EXPECT_TRUE(view.model()->hasChildren(a));

    EXPECT_EQ(row("secret.txt").data(Qt::ToolTipRole).toString(), "Encrypted");
    EXPECT_FALSE(row("top.txt").data(Qt::ToolTipRole).isValid());
    const ArchiveListing& listing = *view.contents()->listing();
    EXPECT_TRUE(listing.encrypted_within({"secret.txt"}));
    EXPECT_FALSE(listing.encrypted_within({"top.txt", "a/"}));
}

TEST_F(ArchiveModelTest, EachColumnSortsByValueBothWaysWithFoldersFirst) {
    show({
        file("b.txt", 300, 30, 3),
        file("A.txt", 100, 90, 2),
        folder("zdir/"),
        file("c.txt", 200, 10, 1),
        folder("Adir/"),
        file("zdir/in.txt", 5000, 1),
    });
    struct Case {
        int column;
        Qt::SortOrder order;
        QStringList rows;
    };
    const Case cases[] = {
        {0, Qt::AscendingOrder, {"Adir", "zdir", "A.txt", "b.txt", "c.txt"}},
        {0, Qt::DescendingOrder, {"zdir", "Adir", "c.txt", "b.txt", "A.txt"}},
        {1, Qt::AscendingOrder, {"Adir", "zdir", "A.txt", "c.txt", "b.txt"}},
        {1, Qt::DescendingOrder, {"zdir", "Adir", "b.txt", "c.txt", "A.txt"}},
        {2, Qt::AscendingOrder, {"Adir", "zdir", "c.txt", "b.txt", "A.txt"}},
        {3, Qt::DescendingOrder, {"Adir", "zdir", "b.txt", "A.txt", "c.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column * 10 + int(c.order));
        view.sortByColumn(c.column, c.order);
        EXPECT_EQ(names(), c.rows);
        // A listing built in that order (off the window's thread) shows the same rows.
        ArchiveTree other;
        other.show_listing(std::make_shared<const ArchiveListing>(
            std::vector<compression::ArchiveMember>{file("b.txt", 300, 30, 3), file("A.txt", 100, 90, 2), folder("zdir/"),
                                      file("c.txt", 200, 10, 1), folder("Adir/"), file("zdir/in.txt", 5000, 1)},
            RowOrder{c.column, c.order}));
        other.contents()->sort(c.column, c.order);
        QStringList built;
        for (int i = 0; i < other.model()->rowCount(); ++i) built << other.model()->index(i, 0).data().toString();
        EXPECT_EQ(built, c.rows);
    }
}

TEST_F(ArchiveModelTest, OpenFoldersAndTheSelectionFollowANewOrderAndTheFilter) {
    std::vector<compression::ArchiveMember> members;
    for (int d = 0; d < 3; ++d) {
        for (int f = 0; f < 4; ++f) {
            members.push_back(file("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                                   static_cast<std::uint64_t>(100 - f)));
        }
    }
    members.push_back(file("d1/match-me.txt", 1));
    show(members);
    const QModelIndex d1 = row("d1/");
    view.expand(d1);
    view.selectionModel()->select(row("d1/f2.txt"), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    view.sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(names(row("d1/")), (QStringList{"match-me.txt", "f3.txt", "f2.txt", "f1.txt", "f0.txt"}));
    EXPECT_TRUE(view.isExpanded(row("d1/")));
    EXPECT_EQ(selected_member_names(&view), std::vector<std::string>{"d1/f2.txt"});

    // The filter keeps the matches with their folders, opened; what it hides leaves the selection.
    view.selectionModel()->select(row("d1/match-me.txt"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view.filter("  MATCH ");
    EXPECT_EQ(tree(), (QStringList{"d1/", "d1/match-me.txt"}));
    EXPECT_TRUE(view.isExpanded(row("d1/")));
    EXPECT_EQ(selected_member_names(&view), std::vector<std::string>{"d1/match-me.txt"});
    // (The folders by their sizes too: 394, 394 and 395 bytes; equal sizes by name.)
    view.filter("f1");
    EXPECT_EQ(tree(), (QStringList{"d0/", "d0/f1.txt", "d2/", "d2/f1.txt", "d1/", "d1/f1.txt"}));
    EXPECT_TRUE(view.isExpanded(row("d2/")));
    view.filter("nothing like it");
    EXPECT_TRUE(tree().isEmpty());
    view.filter("");
    EXPECT_EQ(tree().size(), 3 + 13);
    EXPECT_EQ(names(row("d1/")).front(), "match-me.txt");  // still by size

    // A selected folder brings what it holds; the names come in the table's order.
    view.selectionModel()->clearSelection();
    for (const char* n : {"d2/", "d2/f0.txt", "d0/f3.txt"}) {
        view.selectionModel()->select(row(n), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    EXPECT_EQ(selected_member_names(&view), (std::vector<std::string>{"d0/f3.txt", "d2/"}));

    // A new listing keeps the filter and the order.
    view.filter("f0");
    show(members);
    EXPECT_EQ(tree(), (QStringList{"d0/", "d0/f0.txt", "d2/", "d2/f0.txt", "d1/", "d1/f0.txt"}));
    EXPECT_TRUE(view.isExpanded(row("d0/")));
}

TEST_F(ArchiveModelTest, AVeryDeepNameNeedsNoDeepCalls) {
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "d/";
    show({file(deep + "leaf.txt", 5)});
    const ArchiveListing& listing = *view.contents()->listing();
    EXPECT_EQ(listing.size(), 1u + 20000 + 1);
    EXPECT_EQ(listing.size(ArchiveListing::TOP), 5u);
    EXPECT_EQ(listing.full_name(static_cast<ArchiveListing::Node>(listing.size() - 2)), deep);
    EXPECT_EQ(listing.full_name(static_cast<ArchiveListing::Node>(listing.size() - 1)), deep + "leaf.txt");
}

}  // namespace
}  // namespace velkor::ui::testing
