// Paths with characters outside ASCII, end to end through the window: every case below lives in
// a folder and a file of its own name, and goes through compress and extract (the contents
// table too), split and join, a drop, the command line's verbs and a start of the program that
// hands its arguments over. On Windows these are the characters that the ANSI code page loses
// (or, outside the Basic Multilingual Plane, that take two UTF-16 units).
#include <QLineEdit>
#include <QMimeData>
#include <QRadioButton>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "support.hpp"
#include "ui/single_instance.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

struct NameCase {
    const char* name;
    const char* text;  // UTF-8
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

const NameCase kNames[] = {
    {"LatinAccents", "Fotos \xc3\x84pfel J\xc3\xbcrgen"},          // "Fotos Äpfel Jürgen"
    {"Cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},                  // "日本語"
    {"Emoji", "Regen \xe2\x98\x82 \xe2\x9c\x93"},                      // "Regen ☂ ✓"
    {"OutsideTheBmp", "\xf0\x9d\x84\x9e Noten \xf0\x9f\x98\x80"},      // "𝄞 Noten 😀"
};

class UnicodePathsTest : public WindowTest, public ::testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Components c = engine_components();
        c.dnd = true;
        build(std::move(c));
        name_ = GetParam().text;
        folder_ = path(name_);
        input_ = write_file(folder_ + "/" + name_ + ".txt", content_);
    }

    void TearDown() override {
        if (app) {
            if (app->_job_thread) wait_for_job();
            EXPECT_EQ(app->off_thread_updates(), 0);
        }
        WindowTest::TearDown();
    }

    static QString q(const std::string& utf8) { return QString::fromUtf8(utf8.c_str()); }

    void set(const char* field, const QString& text) {
        QLineEdit* e = entry(field);
        e->clear();
        e->insert(text);  // as an input method would: Qt's key simulation knows ASCII only
    }

    void run(const char* start) {
        dialogs->calls.clear();
        click(start);
        wait_for_job();
    }

    // The boxes of the last run, "kind: title / text".
    QStringList boxes() const {
        QStringList out;
        for (const auto& c : dialogs->of("box")) out << c.kind + ": " + c.title + " / " + c.text;
        return out;
    }

    std::string name_;
    std::string folder_;
    std::string input_;
    const std::string content_ = support::make_bytes(200'000, support::Shape::Text);
};

TEST_P(UnicodePathsTest, CompressesListsAndExtractsInEveryKindOfArchive) {
    const struct {
        const char* mode;
        const char* ending;
    } modes[] = {{"tq", ".tq"}, {"zip", ".zip"}, {"tqzip", ".tq.zip"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        app->clear_list();
        dialogs->paths.push_back({q(input_)});
        click("add_files");
        QTest::mouseClick(window->findChild<QRadioButton*>(QStringLiteral("mode_") + m.mode),
                          Qt::LeftButton);
        const std::string out = folder_ + "/out-" + m.mode;
        set("output_var", q(out));
        run("start_compress");
        const std::string archive = support::native(out + "/" + name_ + m.ending);
        EXPECT_EQ(boxes(), QStringList{"done: Done / Compression finished: 1/1\n\n" + q(archive)});
        ASSERT_TRUE(support::exists(archive)) << archive;

        // The table names the member as the archive records it.
        set("extract_entry_var", q(archive));
        wait_for_contents();
        const QAbstractItemModel* rows = app->contents_view->model();
        ASSERT_EQ(rows->rowCount(), 1) << app->contents_note->text().toStdString();
        EXPECT_EQ(rows->index(0, 0).data().toString(), q(name_ + ".txt"));

        const std::string dest = folder_ + "/dest-" + m.mode;
        set("extract_dest_var", q(dest));
        run("start_decompress");
        ASSERT_EQ(dialogs->of("error").size(), 0u) << boxes().join('\n').toStdString();
        EXPECT_EQ(read_file(dest + "/" + name_ + ".txt"), content_);

        // One member chosen in the table restores that member.
        set("extract_entry_var", q(archive));
        wait_for_contents();
        app->contents_view->selectionModel()->select(
            app->contents_view->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        const std::string some = folder_ + "/some-" + m.mode;
        set("extract_dest_var", q(some));
        run("start_decompress");
        ASSERT_EQ(dialogs->of("error").size(), 0u) << boxes().join('\n').toStdString();
        EXPECT_EQ(read_file(some + "/" + name_ + ".txt"), content_);
    }
}

TEST_P(UnicodePathsTest, SplitsAndJoins) {
    const std::string big = write_file(folder_ + "/" + name_ + ".bin",
                                       support::make_bytes(2'200'000, support::Shape::Random));
    set("split_input_var", q(big));
    set("part_mb_var", QStringLiteral("1"));
    set("split_out_var", q(folder_ + "/parts"));
    run("start_split");
    ASSERT_EQ(dialogs->of("error").size(), 0u) << boxes().join('\n').toStdString();
    const std::string part = folder_ + "/parts/" + name_ + ".bin.part";
    for (const char* n : {"001", "002", "003"}) EXPECT_TRUE(support::exists(part + n)) << n;

    set("join_parts_var", q(part + "001," + part + "002," + part + "003"));
    const std::string joined = folder_ + "/" + name_ + " (joined).bin";
    set("join_out_var", q(joined));
    run("start_join");
    ASSERT_EQ(dialogs->of("error").size(), 0u) << boxes().join('\n').toStdString();
    EXPECT_EQ(read_file(joined), read_file(big));
}

TEST_P(UnicodePathsTest, DropsArriveWhole) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls({QUrl::fromLocalFile(q(input_)), QUrl::fromLocalFile(q(folder_))});
    drop(app->listbox, data.get());
    EXPECT_EQ(app->files, (QStringList{q(support::native(input_)), q(support::native(folder_))}));
}

TEST_P(UnicodePathsTest, TheCommandLineVerbsRestoreBesideTheArchive) {
    app->_add_path(q(input_));
    app->mode_var.set(QStringLiteral("tq"));
    set("output_var", q(folder_));
    run("start_compress");
    const std::string archive = folder_ + "/" + name_ + ".tq";
    ASSERT_TRUE(support::exists(archive));
    support::remove_all(input_);

    app->open_request({QStringLiteral("extract-here"), {q(archive)}});
    wait_for_job();
    EXPECT_EQ(read_file(input_), content_);

    app->open_request({QStringLiteral("extract-to-folder"), {q(archive)}});
    wait_for_job();
    EXPECT_EQ(read_file(folder_ + "/" + name_ + "/" + name_ + ".txt"), content_);

    app->clear_list();
    app->open_request({QStringLiteral("compress"), {q(input_), q(archive)}});
    EXPECT_EQ(app->files, (QStringList{q(input_), q(archive)}));
    EXPECT_EQ(app->output_var.get(), q(support::native(folder_)));
}

// A start of the program while a window listens hands its verb and paths over as they were
// typed (on Windows: read from the wide command line), made absolute.
TEST_P(UnicodePathsTest, AStartOfTheProgramHandsItsArgumentsOverWhole) {
#ifdef _WIN32
    // The pipe's name comes from the user's name: one of this test's own keeps the tests that
    // run beside it (and a window of the real user) out.
    const std::optional<std::string> user = support::get_env("USERNAME");
    support::set_env("USERNAME", core::final_component(root()));
    struct Restore {
        std::optional<std::string> user;
        ~Restore() { support::set_env("USERNAME", user); }
    } restore{user};
#endif
    std::vector<OpenRequest> received;
    SingleInstance listener;
    ASSERT_TRUE(listener.listen([&received](const OpenRequest& r) { received.push_back(r); }));
    const std::string program = bin_dir() + "/velkor-compression";
    const std::string relative = name_ + "/" + name_ + ".txt";
    const struct {
        std::vector<std::string> args;
        OpenRequest expected;
    } starts[] = {
        {{input_, folder_}, {{}, {q(support::native(input_)), q(support::native(folder_))}}},
        {{"--compress", relative, folder_},
         {QStringLiteral("compress"), {q(support::native(input_)), q(support::native(folder_))}}},
        {{"--extract-here", "--", QUrl::fromLocalFile(q(input_)).toString().toStdString()},
         {QStringLiteral("extract-here"), {q(support::native(input_))}}},
        {{"--extract-to-folder", relative},
         {QStringLiteral("extract-to-folder"), {q(support::native(input_))}}},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.args.front());
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        received.clear();
        support::ProcessResult r;
        std::atomic<bool> ended{false};
        // The start waits for the listener's answer, which this thread gives.
        std::thread start([&] {
            r = support::run_program(argv, root(), {"QT_QPA_PLATFORM=offscreen"});
            ended = true;
        });
        while (!ended) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        start.join();
        QCoreApplication::processEvents();
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(received.size(), 1u) << r.err;
        EXPECT_EQ(received[0].verb, s.expected.verb);
        EXPECT_EQ(received[0].paths, s.expected.paths);
    }
}

TEST_P(UnicodePathsTest, TheSettingsBrowseButtonSetsTheDefaultFolder) {
    const QString before = app->output_dir;
    ASSERT_EQ(app->output_var.get(), before);
    dialogs->paths.push_back({q(folder_)});
    click("choose_default_folder");
    EXPECT_EQ(app->default_out_var.get(), q(support::native(folder_)));
    EXPECT_EQ(app->output_dir, q(support::native(folder_)));
    // Fields that showed the old default follow the new one.
    EXPECT_EQ(app->output_var.get(), q(support::native(folder_)));
    EXPECT_EQ(app->extract_dest_var.get(), q(support::native(folder_)));
}

// A folder's archive in the Zstandard and nested modes holds a ZIP archive inside: its members
// are listed by their names (not blank), and one of them chosen restores that one.
TEST_P(UnicodePathsTest, FolderArchivesListAndRestoreTheirMembersByName) {
    const std::string src = folder_ + "/src/" + name_;
    write_file(src + "/" + name_ + ".txt", content_);
    for (const auto& [mode, ending] : {std::pair{"tq", ".tq"}, std::pair{"tqzip", ".tq.zip"}}) {
        SCOPED_TRACE(mode);
        const std::string archive = app->components.engines->compress(
            src, folder_ + "/folder" + ending, mode, {}, core::OnExisting::Replace, std::nullopt);
        std::vector<std::string> names;
        for (const compression::ArchiveMember& e : app->components.engines->list(archive, {})) names.push_back(e.name);
        const std::string member = name_ + "/" + name_ + ".txt";
        ASSERT_EQ(names, std::vector<std::string>{member});
        const std::string dest = folder_ + "/dest-" + mode;
        support::remove_all(dest);
        core::create_folders(dest);
        app->components.engines->restore(archive, dest, {member}, {}, {});
        EXPECT_EQ(read_file(dest + "/" + member), content_);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, UnicodePathsTest, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::ui::testing
