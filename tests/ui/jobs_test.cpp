// The background jobs, with the real engines on small files and scripted dialogs: compress in
// every mode with and without a password and extract the result again, the password prompt's
// answers and tries, split and join, the checks of each Start in their order, the questions
// about taken names, cancelling between inputs and in the middle of a file, failures part way,
// the meter, refused second Starts and a window closed while a job runs. Every test ends by
// checking that no widget was touched off the GUI thread and that no temporary file is left.
#include <QCoreApplication>
#include <QLineEdit>
#include <QRadioButton>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "encryption/encryption.hpp"
#include "forwarding_engines.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

// Drives a whole window through its buttons and fields and judges each job by what it leaves
// behind. A test builds the window from a set of components, queues the answers its dialogs will
// give, types into the fields and clicks a Start; the job then works on a thread of its own while
// the test handles events until it ends. Afterwards the test compares the recorded statuses, bar
// values and dialog calls, and the files on disk. Answers have to be queued before the click that
// needs them, since a dialog takes the next one as it opens. Where timing matters, a fake takes
// the place of the components' engines and holds, slows or cancels the job at a known point.
Components real_engines() {
    Components c = engine_components();
    c.dnd = true;
    return c;
}

// The fixture under the window tests here, plain and parameterised alike, so the checks in
// TearDown apply to each of them without being repeated.
class JobsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
    }

    // A job still running is waited for first; otherwise the thread check and the search for
    // temporary files would look at work that is only half done. The base class's TearDown comes
    // last, so the checks run while its fixture is still set up.
    void TearDown() override {
        // Tests that close the window by resetting app arrive here with a null pointer, and then
        // there is neither a job to wait for nor a count to read.
        if (app) {
            if (app->_job_thread) wait_for_job();
            EXPECT_EQ(app->off_thread_updates(), 0);
        }
        // The list reaches back to the last time it was cleared, and run() clears it at each
        // Start, so this covers the calls since then.
        for (const auto& c : dialogs->calls) EXPECT_TRUE(c.on_gui_thread) << c.kind.toStdString();
        // No scratch or temporary file of any job is left anywhere in the test's folder.
        for (const auto& e : fs::recursive_directory_iterator(TempDirTest::root())) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".velkor-")) << e.path();
        }
        WindowTest::TearDown();
    }

    // Queues the answer of the file dialog and then presses the button that opens it. The order
    // matters, because the dialog is answered during the click.
    void add_inputs(const QStringList& paths) {
        dialogs->paths.push_back(paths);
        click("add_files");
    }

    // Replaces the field's content the way a user would, so that handlers tied to edits run, such
    // as the one that suggests a name for a join. With ASCII text they run for each key, with
    // other text once for the whole insertion. An empty text just clears the field.
    void type(const char* field, const QString& text) {
        QLineEdit* e = entry(field);
        e->clear();
        bool ascii = true;
        for (QChar ch : text) ascii = ascii && ch.unicode() < 0x80;
        // Qt's key simulation knows ASCII keys only; other text goes in as an input method would.
        if (ascii) {
            QTest::keyClicks(e, text);
        } else {
            e->insert(text);
        }
    }

    // The radio buttons are found by object name, so "tqh" looks for "mode_tqh". The mode keys in
    // the case tables therefore have to match the names of the buttons.
    void choose_mode(const QString& mode) {
        QTest::mouseClick(window->findChild<QRadioButton*>("mode_" + mode), Qt::LeftButton);
    }

    // Runs one Start to its end.
    void run(const char* start) {
        // Cleared before the click, so that what is recorded afterwards belongs to this one job.
        // Queued answers are left alone, as tests fill them before calling run().
        statuses.clear();
        progress_values.clear();
        dialogs->calls.clear();
        click(start);
        wait_for_job();
    }

    // Flattens each box to one string, such as "error: Compression error / Compression module not
    // available", so a test can compare number, order and wording at once. Password prompts are
    // not among them; they are read with of("password").
    QStringList boxes() const {
        QStringList out;
        for (const auto& c : dialogs->of("box")) out << c.kind + ": " + c.title + " / " + c.text;
        return out;
    }

    // Fills both fields, because a Start with two different texts is refused before any job
    // begins.
    void type_password(const QString& text) {
        type("pw_var", text);
        type("pw_repeat_var", text);
    }

    // The assertion comes first because back() on an empty list is undefined. The last recorded
    // value and the widget are checked separately: the first shows that the job's end reset the
    // bar, the second that nothing moved it afterwards.
    void expect_bar_back_at_zero() const {
        ASSERT_FALSE(progress_values.empty());
        EXPECT_EQ(progress_values.back(), 0);
        EXPECT_EQ(app->progress->value(), 0);
    }
};

// Searching backwards from position 0 can match only at the very start, so this is a prefix test
// that does not scan the rest of the file. A file shorter than the mark gives false.
bool encrypted(const std::string& path) { return read_file(path).rfind("VELENC1", 0) == 0; }

// --- Compress and extract again ------------------------------------------------------------

struct RoundTripCase {
    // Also becomes the end of the test's name, so it has to be unique in the table and made of
    // letters and digits.
    const char* name;
    // The key of the radio button to click. The suffix it gives is not always the same text:
    // "tqzip" makes ".tq.zip".
    const char* mode;
    bool folder;
    const char* password;  // as typed, white space included; white space alone is none
    const char* archive;   // the output's file name
};

// GoogleTest finds this through the namespace of the argument and prints the case's name in
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from the GoogleTest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class RoundTripTest : public JobsTest, public ::testing::WithParamInterface<RoundTripCase> {};

// One window does both halves: the archive made by the first run is the input of the second, and
// the restored content is compared with what was written at the start.
TEST_P(RoundTripTest, CompressesThenExtractsTheSameContent) {
    const RoundTripCase& c = GetParam();
    build(real_engines());
    const std::string content = support::make_bytes(300'000, support::Shape::Text);
    std::string input;
    if (c.folder) {
        input = path("src/Photos");
        // One file at the top and one in a subfolder, so that a restore which flattens the tree or
        // loses a level is noticed.
        write_file(input + "/a.txt", content);
        write_file(input + "/sub/b.bin", "bee");
    } else {
        // Two dots in the name show that only the last extension is replaced: "report.final.txt"
        // becomes "report.final.tqh" and not "report.tqh".
        input = write_file(path("src/report.final.txt"), content);
    }
    add_inputs({from_path(input)});
    choose_mode(c.mode);
    type("output_var", from_path(path("out")));
    type_password(QString::fromUtf8(c.password));

    run("start_compress");
    const std::string archive = path("out/") + c.archive;
    const QString name = from_path(fs::path(input).filename().string());
    // Compares the whole list, so an extra, missing or reordered status fails as well as a wrong
    // one.
    EXPECT_EQ(statuses, (QStringList{"Compression started...", "Processing 1/1: " + name,
                                     "Completed: 1/1"}));
    // Follows the rule that white space alone is no password: the three spaces of NormalFile give
    // false, "  s3cret  " gives true.
    const bool with_password = !QString::fromUtf8(c.password).trimmed().isEmpty();
    // An encrypted ".zip" is said to open only here.
    const QString only_here = with_password && std::string(c.archive).ends_with(".zip")
                                  ? QStringLiteral("\n\nThe archive is encrypted as a whole: only "
                                                   "Velkor Compression opens it, not other ZIP "
                                                   "programs.")
                                  : QString();
    EXPECT_EQ(boxes(), (QStringList{"done: Done / Compression finished: 1/1\n\n" +
                                    from_path(archive) + only_here}));
    EXPECT_EQ(dialogs->last_done_folder, from_path(path("out")));
    ASSERT_TRUE(fs::is_regular_file(archive)) << archive;
    EXPECT_EQ(encrypted(archive), with_password);
    // Counts the entries of the output folder. Exactly one means that no unencrypted archive or
    // other by-product was left beside the result.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 1);
    expect_bar_back_at_zero();

    // The prompt takes the password exactly as it was typed on the Compress tab.
    if (with_password) dialogs->passwords.push_back(QString::fromUtf8(c.password));
    type("extract_entry_var", from_path(archive));
    type("extract_dest_var", from_path(path("dest")));
    run("start_decompress");
    // The restored entry has the input's own name, extension included, although the archive's name
    // has lost it: "report.final.tqh" gives back "report.final.txt".
    const std::string restored = path("dest/") + fs::path(input).filename().string();
    // While the prompt is open the footer says the job waits, then the job's status is back.
    const QStringList prompted =
        with_password ? QStringList{"Waiting for your answer\u2026", "Extraction started..."} : QStringList{};
    // Built from three pieces so that one expectation serves both kinds of case: two statuses
    // without a password, four with one.
    EXPECT_EQ(statuses, QStringList{"Extraction started..."} + prompted + QStringList{"Extraction complete"});
    // Every mode names the one entry it put into the destination as its result.
    const QString result_line = "\n" + from_path(restored);
    EXPECT_EQ(boxes(), (QStringList{"done: Done / Extracted to: " + from_path(path("dest")) + result_line}));
    const auto prompts = dialogs->of("password");
    // Asserted and not just expected, because the next lines read the first prompt.
    ASSERT_EQ(prompts.size(), with_password ? 1u : 0u);
    if (with_password) {
        EXPECT_EQ(prompts[0].text, "Archive is encrypted. Enter password to decrypt:");
    }
    if (c.folder) {
        EXPECT_EQ(read_file(restored + "/a.txt"), content);
        EXPECT_EQ(read_file(restored + "/sub/b.bin"), "bee");
    } else {
        EXPECT_EQ(read_file(restored), content);
    }
    expect_bar_back_at_zero();
    // The decrypted copy's folder is gone, and the password was never shown or logged.
    EXPECT_TRUE(fs::is_empty(tmp()));
    // The engine's restore opened the folder once: the setting is on.
    EXPECT_EQ(opened.size(), 1u);
    if (with_password) {
        // Trimmed before the search, so that a leak of either form is found: a line holding "
        // s3cret  " contains "s3cret" as well, while a search for the padded text would miss the
        // bare one.
        const std::string secret = QString::fromUtf8(c.password).trimmed().toStdString();
        for (const std::string& line : console->lines()) EXPECT_EQ(line.find(secret), std::string::npos);
        for (const auto& call : dialogs->calls) EXPECT_FALSE(call.text.contains(QString::fromStdString(secret)));
    }
}

// Between them the cases use each of the four modes, files and folders, and passwords that are
// absent, blank, padded with spaces and not ASCII. The last kind also takes the other branch of
// type(), which inserts the text instead of pressing keys.
const RoundTripCase kRoundTrips[] = {
    {"HeavyFile", "tqh", false, "", "report.final.tqh"},
    {"MediumFile", "tqm", false, "", "report.final.tqm"},
    {"NormalFile", "tq", false, "   ", "report.final.tq"},
    {"ZipFile", "zip", false, "", "report.final.zip"},
    {"NestedFolder", "tqzip", true, "", "Photos.tq.zip"},
    {"HeavyFolderWithPassword", "tqh", true, "  s3cret  ", "Photos.tqh"},
    {"ZipFolderWithPassword", "zip", true, "s3cret", "Photos.zip"},
    {"NestedFileWithPassword", "tqzip", false, "p\u00e4ss w\u00f6rd", "report.final.tq.zip"},
};

// The generator turns the case's name into the suffix, so one case can be run alone, for example
// with a filter ending in "/HeavyFile".
INSTANTIATE_TEST_SUITE_P(Modes, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// One archive, encrypted with " pw ", is extracted four times with different answers to the
// prompt. Each attempt has its own destination, so the files found there come from that attempt
// alone.
TEST_F(JobsTest, PasswordPromptAnswersAndTries) {
    build(real_engines());
    const std::string content = "secret content\n";
    add_inputs({from_path(write_file(path("src/note.txt"), content))});
    type("output_var", from_path(path("out")));
    type_password(" pw ");
    run("start_compress");
    const std::string archive = path("out/note.tqh");
    ASSERT_TRUE(encrypted(archive));
    type("extract_entry_var", from_path(archive));

    // Asks the decryption itself for the message of a wrong password, so the expected box follows
    // the library's wording and not a copy of it. If nothing were thrown the text would be empty
    // and the comparison of the boxes below would fail.
    const QString auth_error = [&] {
        try {
            encryption::decrypt_file(archive, path("probe"), "wrong", {});
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }();
    // Removes an output of the probe if there is one; for a missing file this does nothing and
    // does not throw.
    fs::remove(path("probe"));
    const QString first = "Archive is encrypted. Enter password to decrypt:";
    const QString second = "Wrong password (try 2 of 3). Enter password to decrypt:";
    const QString third = "Wrong password (try 3 of 3). Enter password to decrypt:";
    // One row of the dialogue: what the user answers, the prompts that must appear for it, and how
    // the job ends.
    struct Answer {
        QStringList typed;
        QStringList prompts;
        QString last_status;
        QStringList boxes;
    };
    // An empty answer stands for a cancelled prompt and ends the job without an error box. Three
    // wrong ones use up the tries and end in the error. In the last row the first answer fails and
    // the second, typed with its spaces, succeeds.
    const Answer answers[] = {
        {{""}, {first}, "Decryption cancelled (no password)", {}},
        {{"wrong", "wrong", "wrong"}, {first, second, third}, "Error during extraction",
         {"error: Extraction error / " + auth_error}},
        // The text is taken as typed: without its white space it is another password.
        {{"pw", ""}, {first, second}, "Decryption cancelled (no password)", {}},
        {{"wrong", " pw "}, {first, second}, "Extraction complete", {}},
    };
    int n = 0;
    for (const Answer& a : answers) {
        // Counts up before use, so the folders are "dest1" to "dest4"; the final check of the
        // content relies on the successful row being the fourth.
        const std::string dest = path("dest" + std::to_string(++n));
        type("extract_dest_var", from_path(dest));
        for (const QString& t : a.typed) dialogs->passwords.push_back(t);
        run("start_decompress");
        QStringList prompts;
        for (const auto& c : dialogs->of("password")) prompts << c.text;
        EXPECT_EQ(prompts, a.prompts) << n;
        EXPECT_EQ(statuses.back(), a.last_status) << n;
        // The table leaves the boxes of a successful attempt empty, so they are compared only for
        // the others.
        if (a.last_status != "Extraction complete") {
            EXPECT_EQ(boxes(), a.boxes) << n;
        }
        EXPECT_EQ(fs::exists(dest + "/note.txt"), a.last_status == "Extraction complete") << n;
        // A restore that wrote nothing leaves no empty destination behind.
        EXPECT_EQ(fs::exists(dest), a.last_status == "Extraction complete") << n;
        // With the list of prompts above, this shows that each queued answer was really asked for
        // and none was left over.
        EXPECT_TRUE(dialogs->passwords.empty()) << n;
        expect_bar_back_at_zero();
    }
    EXPECT_EQ(read_file(path("dest4/note.txt")), content);
}

// A damaged archive leaves nothing; the error box offers its sound members, which are then
// restored, and the box that follows names the damaged one.
TEST_F(JobsTest, TheErrorBoxOffersTheSoundMembersOfADamagedArchive) {
    build(real_engines());
    write_file(path("src/Photos/a.txt"), "alpha");
    // Larger than its neighbours so that the damage below falls inside its packed data and does
    // not reach the next member.
    write_file(path("src/Photos/b.txt"), support::make_bytes(400000, support::Shape::Text, 2));
    write_file(path("src/Photos/c.txt"), "gamma");
    add_inputs({from_path(path("src/Photos"))});
    choose_mode("zip");
    type("output_var", from_path(path("out")));
    run("start_compress");
    const std::string archive = path("out/Photos.zip");
    std::string data = read_file(archive);
    // In a ZIP file each member's name stands just before its data, and the index with the names
    // again comes at the end. The first match is therefore the one beside the data, and 300 bytes
    // further on lies within it.
    const std::size_t at = data.find("b.txt") + 300;  // inside its data
    // XOR with a value other than zero changes every byte it touches, so the eight bytes are sure
    // to differ from before, whatever they were.
    for (std::size_t i = at; i < at + 8; ++i) data[i] ^= 0x5a;
    write_file(archive, data);
    type("extract_entry_var", from_path(archive));
    type("extract_dest_var", from_path(path("dest")));

    // The refusal comes first, because it has to leave no destination at all; after the accepted
    // offer the folder exists and that check would mean nothing.
    for (const bool take : {false, true}) {
        SCOPED_TRACE(take);
        dialogs->take_action = {take};
        run("start_decompress");
        // Asserted since the next line reads the first error. It also shows that the offer comes
        // in the one error box and not in a second.
        ASSERT_EQ(dialogs->of("error").size(), 1u);
        EXPECT_EQ(dialogs->of("error")[0].title, "Extraction error");
        EXPECT_EQ(dialogs->last_action, "Extract the sound members");
        if (!take) {
            EXPECT_EQ(statuses.back(), "Error during extraction");
            EXPECT_FALSE(fs::exists(path("dest")));
            continue;
        }
        EXPECT_EQ(statuses.back(), "Extracted the sound members");
        ASSERT_EQ(dialogs->of("warning").size(), 1u);
        EXPECT_EQ(dialogs->of("warning")[0].title, "Damaged members left out");
        EXPECT_TRUE(dialogs->of("warning")[0].text.contains("Photos/b.txt: "))
            << dialogs->of("warning")[0].text.toStdString();
        // The damaged member lies between these two by name, so both are needed: one shows that
        // the restore kept what came before the damage, the other that it went on past it.
        EXPECT_EQ(read_file(path("dest/Photos/a.txt")), "alpha");
        EXPECT_EQ(read_file(path("dest/Photos/c.txt")), "gamma");
        EXPECT_FALSE(fs::exists(path("dest/Photos/b.txt")));
    }
}

// The destination is two levels deep and neither exists. Looking for the upper one shows that no
// parent folder was left behind either.
TEST_F(JobsTest, AMissingArchiveLeavesNoDestinationFolder) {
    build(real_engines());
    type("extract_entry_var", from_path(path("gone.zip")));
    type("extract_dest_var", from_path(path("new/dest")));
    run("start_decompress");
    EXPECT_EQ(statuses.back(), "Error during extraction");
    EXPECT_EQ(dialogs->of("error").size(), 1u);
    EXPECT_FALSE(fs::exists(path("new")));
}

TEST_F(JobsTest, ArchivesWithATrimmedPasswordStillOpen) {
    build(real_engines());
    // Archives made before passwords were taken as typed were encrypted with the trimmed text.
    add_inputs({from_path(write_file(path("src/old.txt"), "made earlier"))});
    type("output_var", from_path(path("plain")));
    run("start_compress");
    // Calls the encryption directly with the trimmed text, because the window would now take a
    // typed password with its spaces and could not make such an archive from " pw ".
    encryption::encrypt_file(path("plain/old.tqh"), path("old.tqh"), "pw", {});
    type("extract_entry_var", from_path(path("old.tqh")));
    type("extract_dest_var", from_path(path("dest")));
    dialogs->passwords = {" pw "};
    run("start_decompress");
    EXPECT_EQ(statuses.back(), "Extraction complete");
    // A single prompt means that the typed text and its trimmed form were both tried for one
    // answer, without using up one of the user's tries.
    EXPECT_EQ(dialogs->of("password").size(), 1u);
    EXPECT_EQ(read_file(path("dest/old.txt")), "made earlier");
}

// The two texts differ only by a space at the end, so a comparison after trimming would wrongly
// let them through. The Start is clicked without waiting, as no job may begin.
TEST_F(JobsTest, CompressRefusesPasswordsThatDiffer) {
    build(real_engines());
    add_inputs({from_path(write_file(path("src/a.txt"), "a"))});
    type("output_var", from_path(path("out")));
    type("pw_var", "secret");
    type("pw_repeat_var", "secret ");
    click("start_compress");
    ASSERT_EQ(dialogs->of("warning").size(), 1u);
    EXPECT_EQ(dialogs->of("warning")[0].title, "Passwords differ");
    EXPECT_EQ(app->_job_thread, nullptr);
    EXPECT_FALSE(fs::exists(path("out/a.tqh")));

    // The toggle shows both fields as typed.
    EXPECT_EQ(entry("pw_var")->echoMode(), QLineEdit::Password);
    app->show_password_box->setChecked(true);
    EXPECT_EQ(entry("pw_var")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(entry("pw_repeat_var")->echoMode(), QLineEdit::Normal);
}

// --- Compress: names, checks and failures ---------------------------------------------------

// Engines whose compress writes nothing and records its calls, optionally stopping at the
// first call until the test lets it go on.
struct FakeCompression : ForwardingEngines {
    // Guards the two lists, which compress() fills on the job's thread.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;  // (input, output)
    std::vector<core::OnExisting> policies;
    // Has to be set before the Start is clicked: the job's thread reads it without a lock.
    bool hold_first = false;
    // Where the archive "went" instead of the folder asked for (the alternative output folder).
    std::string elsewhere;
    // Set on the job's thread and polled on the GUI thread, hence atomic.
    std::atomic<bool> held{false};
    // A promise can be fulfilled once and gives out its future once, so each fake can hold one
    // call and let it go once. Releasing before the call arrives is fine too: the wait then
    // returns at once.
    std::promise<void> release;
    // Set after the progress report, so a true value also shows that the window's callback
    // returned normally.
    std::atomic<bool> returned{false};

    // Takes part in a job without touching the disk, so the inputs of these tests need not exist.
    // What counts is the record of its arguments and the path it returns, which the window treats
    // as the place of the archive.
    std::string compress(const std::string& in, const std::string& out, const std::string&,
                         const core::ProgressCB& cb, core::OnExisting policy,
                         const std::optional<std::string>&) override {
        bool first = false;
        {
            // Held only for the bookkeeping. The block ends before the wait below, so a held call
            // does not keep the mutex locked while the test goes on.
            std::lock_guard lock(mutex);
            calls.emplace_back(in, out);
            policies.push_back(policy);
            first = calls.size() == 1;
        }
        if (first && hold_first) {
            held = true;
            QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);  // wake the test
            release.get_future().wait();
        }
        // The callback may be empty, and calling an empty std::function throws.
        if (cb) cb(1, 1);
        returned = true;
        // Keeps the file name the window asked for and changes only the folder, as "out/a.tqh"
        // becoming "elsewhere/a.tqh".
        if (!elsewhere.empty()) return elsewhere + "/" + fs::path(out).filename().string();
        return out;
    }

    // Once this returns, the job's thread is stopped inside the first call and the updates it sent
    // before have been handled, so the test can look at the window without racing the job.
    void wait_until_held() const {
        wait_until([this] { return held.load(); });
        QCoreApplication::processEvents();  // what the worker handed over before it got here
    }
};

// GoogleTest makes a new fixture for each test, so the fake starts with empty records and an
// unused promise. Tests that build with the real engines leave it idle.
class CompressJobTest : public JobsTest {
protected:
    std::shared_ptr<FakeCompression> fake = std::make_shared<FakeCompression>();

    // The fake is shared between the window and the fixture, so a test can still steer it and read
    // its records after the window is gone.
    void build_with_fake() {
        Components c = real_engines();
        c.engines = fake;
        build(c);
    }

    // Reads the calls without the lock, so it is meant for the time after the job has ended.
    std::vector<std::string> outputs() const {
        std::vector<std::string> out;
        for (const auto& call : fake->calls) out.push_back(call.second);
        return out;
    }
};

// The names come from the inputs in order. The second "Photos" would collide with the first and
// gets " (2)", and ".bashrc" stays whole because a leading dot does not begin an extension.
// "missing.doc" does not exist and is named all the same, since the fake never opens it.
TEST_F(CompressJobTest, NamesOneOutputPerInputWithoutCollisions) {
    build_with_fake();
    fs::create_directories(path("in/Photos"));
    fs::create_directories(path("in2/Photos"));
    write_file(path("in/report.final.txt"), "r");
    write_file(path("in/.bashrc"), "b");
    // Looks like a numbered output but has one more extension, so it takes no name the job wants.
    // "report.final.tqh" has to come out without a number.
    write_file(path("out/report.final (2).tqh.keep"), "");
    add_inputs({from_path(path("in/Photos")), from_path(path("in/report.final.txt")),
                from_path(path("in/.bashrc")), from_path(path("in2/Photos")),
                from_path(path("in/missing.doc"))});
    type("output_var", from_path(path("out")));
    run("start_compress");
    EXPECT_EQ(outputs(), (std::vector<std::string>{path("out/Photos.tqh"),
                                                   path("out/report.final.tqh"),
                                                   path("out/.bashrc.tqh"),
                                                   path("out/Photos (2).tqh"),
                                                   path("out/missing.tqh")}));
    EXPECT_EQ(statuses.back(), "Completed: 5/5");

    // Emptied so that outputs() lists only the second job. The list of inputs is emptied too, or
    // the five earlier ones would be compressed again.
    fake->calls.clear();
    app->clear_list();
    add_inputs({from_path(path("in/Photos")), from_path(path("in2/Photos"))});
    choose_mode("tqzip");
    type("output_var", "");  // blank: the fallback folder
    app->output_dir = from_path(path("fallback"));
    run("start_compress");
    EXPECT_EQ(outputs(), (std::vector<std::string>{path("fallback/Photos.tq.zip"),
                                                   path("fallback/Photos (2).tq.zip")}));
}

// "a.txt" would become "a.zip", but that is the other input, so it moves to "a (2).zip" without a
// question. "a.zip" then finds its own name taken, is asked about, keeps both and goes to "a
// (3).zip", as the second number is in use by then.
TEST_F(CompressJobTest, NeverNamesAnOutputAfterAnotherInput) {
    build(real_engines());
    write_file(path("out/a.txt"), "text");
    write_file(path("out/a.zip"), "an earlier archive, also an input");
    add_inputs({from_path(path("out/a.txt")), from_path(path("out/a.zip"))});
    choose_mode("zip");
    type("output_var", from_path(path("out")));
    run("start_compress");
    // The second input would be its own output: asked about, it keeps both.
    ASSERT_EQ(dialogs->of("existing").size(), 1u);
    EXPECT_EQ(statuses.back(), "Completed: 2/2");
    EXPECT_EQ(read_file(path("out/a.zip")), "an earlier archive, also an input");
    EXPECT_TRUE(fs::is_regular_file(path("out/a (2).zip")));
    EXPECT_TRUE(fs::is_regular_file(path("out/a (3).zip")));
}

// Even an explicit Replace is turned down when the output is the input itself, since writing it
// would destroy the only source. The unchanged content shows that the refusal came before any
// write.
TEST_F(CompressJobTest, RefusesToReplaceItsOwnInput) {
    build(real_engines());
    const std::string archive = write_file(path("out/a.zip"), "not really a zip");
    add_inputs({from_path(archive)});
    choose_mode("zip");
    type("output_var", from_path(path("out")));
    dialogs->existing = {{ExistingChoice::Replace, false}};
    run("start_compress");
    EXPECT_EQ(statuses.back(), "Error during compression");
    ASSERT_EQ(dialogs->of("error").size(), 1u);
    EXPECT_EQ(dialogs->of("error")[0].title, "Compression error");
    EXPECT_EQ(read_file(archive), "not really a zip");
}

// The second of three inputs is never created, so the job fails with one archive finished and one
// input not yet begun. The missing "Processing 3/3" and the absent third archive show that it did
// not go on.
TEST_F(CompressJobTest, StopsAtAFailureAndKeepsWhatWasMade) {
    build(real_engines());
    add_inputs({from_path(write_file(path("in/one.txt"), "1")), from_path(path("in/two.txt")),
                from_path(write_file(path("in/three.txt"), "3"))});
    type("output_var", from_path(path("out")));
    run("start_compress");
    EXPECT_EQ(statuses, (QStringList{"Compression started...", "Processing 1/3: one.txt",
                                     "Processing 2/3: two.txt", "Error during compression"}));
    const auto errors = dialogs->of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Compression error");
    EXPECT_TRUE(errors[0].text.contains("two.txt")) << errors[0].text.toStdString();
    EXPECT_TRUE(fs::exists(path("out/one.tqh")));
    EXPECT_FALSE(fs::exists(path("out/three.tqh")));
    expect_bar_back_at_zero();
}

TEST_F(CompressJobTest, CancelLetsTheCurrentInputFinish) {
    fake->hold_first = true;
    build_with_fake();
    add_inputs({"/in/1", "/in/2", "/in/3"});
    // Answers are taken in order: the first press of Cancel is declined, the second confirmed.
    dialogs->yes_no = {false, true};
    click("start_compress");
    fake->wait_until_held();
    click("cancel_job");  // "No": nothing changes
    EXPECT_FALSE(app->_cancel_flag->is_set());
    click("cancel_job");
    EXPECT_TRUE(app->_cancel_flag->is_set());
    // The cancel is already set when the held call goes on, yet its archive counts as finished:
    // the report says 1 of 3, and the second input never starts.
    fake->release.set_value();
    wait_for_job();

    EXPECT_EQ(statuses, (QStringList{"Compression started...", "Processing 1/3: 1",
                                     "Cancellation requested...", "Cancelled"}));
    EXPECT_EQ(fake->calls.size(), 1u);
    const auto questions = dialogs->of("yes_no");
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].title, "Cancel");
    EXPECT_EQ(questions[0].text, "Cancel the running job?");
    // The report says what was finished.
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_EQ(dialogs->of("info")[0].title, "Cancelled");
    EXPECT_TRUE(dialogs->of("info")[0].text.startsWith("Cancelled after 1 of 3 inputs.\n\nFinished "
                                                       "and kept:\n" + from_path(outputs()[0])))
        << dialogs->of("info")[0].text.toStdString();
    expect_bar_back_at_zero();

    // The job has ended: the button is off, and the operation says so.
    EXPECT_FALSE(button("cancel_job")->isEnabled());
    // Called directly, because a click on the disabled button would do nothing.
    app->cancel_job();
    EXPECT_EQ(statuses.back(), "No running job");
}

TEST_F(CompressJobTest, TheCancelQuestionGoesWhenTheJobEnds) {
    fake->hold_first = true;
    build_with_fake();
    add_inputs({"/in/1"});
    click("start_compress");
    fake->wait_until_held();
    // The job ends while the question is open; the answer given after that cancels nothing.
    dialogs->yes_no = {true};
    dialogs->on_call = [&](const ScriptedDialogs::Call& call) {
        // Other dialogs come through here too, the Done box of this very job among them. Going on
        // for those would fulfil the promise a second time, which throws.
        if (call.kind != "yes_no") return;
        fake->release.set_value();
        wait_for_job();
    };
    click("cancel_job");
    dialogs->on_call = nullptr;
    // The answer was yes, but it came after the job had ended. The flag has to stay clear, so that
    // a late answer does not mark a finished job as cancelled.
    EXPECT_FALSE(app->_cancel_flag->is_set());
    EXPECT_FALSE(statuses.contains("Cancellation requested...")) << statuses.join(", ").toStdString();
    EXPECT_EQ(statuses.back(), "Completed: 1/1");
}

TEST_F(CompressJobTest, CancelWithoutAJobSaysSo) {
    build_with_fake();
    EXPECT_FALSE(button("cancel_job")->isEnabled());
    app->cancel_job();
    EXPECT_EQ(app->status_var.get(), "No running job");
    EXPECT_TRUE(dialogs->calls.empty());
}

TEST_F(CompressJobTest, RefusesAnotherStartWhileAJobRuns) {
    fake->hold_first = true;
    build_with_fake();
    add_inputs({"/in/1"});
    // All four forms are filled in, so that a refusal can come only from the running job and not
    // from the check of an empty field.
    type("extract_entry_var", "/some/archive.tqh");
    type("split_input_var", "/some/file");
    type("join_parts_var", "/a,/b");
    type("join_out_var", "/c");
    click("start_compress");
    fake->wait_until_held();
    // The Start buttons are off while a job runs, and Cancel on.
    const char* starts[] = {"start_compress", "start_decompress", "start_split", "start_join"};
    for (const char* start : starts) EXPECT_FALSE(button(start)->isEnabled()) << start;
    EXPECT_TRUE(button("cancel_job")->isEnabled());
    // Clicks on disabled buttons are ignored by Qt, so not even a warning may appear; the direct
    // calls further down are what reach the check itself.
    for (const char* start : starts) click(start);
    EXPECT_TRUE(dialogs->of("warning").empty());
    // Reached some other way, a Start says why it does nothing.
    app->start_compress();
    app->start_decompress();
    const auto warnings = dialogs->of("warning");
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) EXPECT_EQ(w.title, "Job running");
    // The refused Starts must not overwrite the status of the job that is still running.
    EXPECT_EQ(app->status_var.get(), "Processing 1/1: 1");
    fake->release.set_value();
    wait_for_job();
    EXPECT_EQ(fake->calls.size(), 1u);
    for (const char* start : starts) EXPECT_TRUE(button(start)->isEnabled()) << start;
    EXPECT_FALSE(button("cancel_job")->isEnabled());
}

TEST_F(CompressJobTest, ClosingTheWindowAbandonsTheJob) {
    fake->hold_first = true;
    build_with_fake();
    add_inputs({"/in/1", "/in/2"});
    click("start_compress");
    fake->wait_until_held();
    // Keeps the thread object alive after the window is destroyed, as it is the only way left to
    // learn when the job has ended.
    const std::shared_ptr<JobThread> job = app->_job_thread;
    // Read here because app is reset next, and TearDown then skips this check.
    EXPECT_EQ(app->off_thread_updates(), 0);
    // The window goes while the job is still held; the release comes only after that, so what the
    // job reports from then on arrives when there is nobody to receive it.
    app.reset();
    window.reset();
    fake->release.set_value();
    // The worker's updates and its final box now find no window and are dropped.
    wait_until([&] { return job->ended(); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(fake->returned);
    EXPECT_TRUE(dialogs->of("info").empty());
}

TEST_F(CompressJobTest, WithoutEnginesCompressAndExtractFail) {
    Components none = real_engines();
    // Null engines stand for a build without the compression module. The window has to open all
    // the same and say so when a job is started.
    none.engines.reset();
    build(none);
    add_inputs({"/in/Photos"});
    choose_mode("tqzip");
    run("start_compress");
    EXPECT_EQ(statuses.back(), "Error during compression");
    EXPECT_EQ(boxes(), (QStringList{"error: Compression error / Compression module not available"}));

    type("extract_entry_var", "/in/x.tqh");
    run("start_decompress");
    EXPECT_EQ(boxes(), (QStringList{"error: Extraction error / Compression module missing"}));
}

// The engines return a path outside the folder asked for. The window has to take the folder from
// that path, and use it in the status, in the box and as the folder the box can open.
TEST_F(CompressJobTest, SaysWhenTheAlternativeOutputFolderWasUsed) {
    fake->elsewhere = path("home/Documents/VelkorCompression");
    build_with_fake();
    add_inputs({"/in/a.txt"});
    type("output_var", from_path(path("out")));
    run("start_compress");
    const QString alt = from_path(fake->elsewhere);
    EXPECT_EQ(statuses.back(), "Completed: 1/1, saved in " + alt);
    ASSERT_EQ(dialogs->of("done").size(), 1u);
    const QString text = dialogs->of("done")[0].text;
    EXPECT_TRUE(text.contains(alt + "/a.tqh")) << text.toStdString();
    EXPECT_TRUE(text.contains(from_path(path("out")) + " could not be written to")) << text.toStdString();
    EXPECT_EQ(dialogs->last_done_folder, alt);
}

// --- The checks of each Start ----------------------------------------------------------------

struct CheckCase {
    const char* name;
    // Gets the window after it is built and the test's folder, and puts the fields into the state
    // to be refused. It sets the variables directly, without going through the widgets.
    std::function<void(MainApp&, const std::string& temp)> prepare;
    const char* start;
    const char* kind;
    const char* title;
    const char* text;  // the start of the box's text
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class StartCheckTest : public JobsTest, public ::testing::WithParamInterface<CheckCase> {};

// The check happens during the click, so there is nothing to wait for. That no thread exists and
// the status is still "Ready" shows that the Start stopped there; exactly one box means that the
// first failing check ended it and the later ones were not reached.
TEST_P(StartCheckTest, ShowsOneBoxAndStartsNothing) {
    const CheckCase& c = GetParam();
    build(real_engines());
    c.prepare(*app, TempDirTest::root());
    // Drops whatever the preparation may have shown, so that the count below belongs to the click.
    dialogs->calls.clear();
    click(c.start);
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, c.kind);
    EXPECT_EQ(dialogs->calls[0].title, c.title);
    EXPECT_TRUE(dialogs->calls[0].text.startsWith(QString::fromUtf8(c.text)))
        << dialogs->calls[0].text.toStdString();
    EXPECT_EQ(app->_job_thread, nullptr);
    EXPECT_EQ(app->status_var.get(), "Ready");
}

// Cases named "ComesFirst" pin down the order of the checks: SplitNoFileComesFirst has a bad size
// as well, yet the box speaks of the missing file.
const CheckCase kChecks[] = {
    {"CompressEmptyList", [](MainApp&, const std::string&) {}, "start_compress", "warning", "No files",
     "Add files or folders to compress first."},
    {"CompressOutputIsAFile",
     [](MainApp& a, const std::string& temp) {
         // The path need not exist: the output folder is checked before any input is read.
         a._add_path("/in/a");
         // An ordinary file stands where the folder should be, so creating the folder has to fail.
         a.output_var.set(from_path(write_file(temp + "/x", "")));
     },
     "start_compress", "error", "Output folder error", "Cannot create output folder:\n"},
    {"ExtractBlankArchive", [](MainApp& a, const std::string& temp) { a.extract_entry_var.set(" \t "); },
     "start_decompress", "warning", "No archive", "Choose an archive to extract."},
    {"ExtractDestinationIsAFile",
     [](MainApp& a, const std::string& temp) {
         a.extract_entry_var.set("/in/a.tqh");
         a.extract_dest_var.set(from_path(write_file(temp + "/d", "")));
     },
     "start_decompress", "error", "Destination error", "Cannot create destination folder:\n"},
    {"SplitNoFileComesFirst", [](MainApp& a, const std::string& temp) { a.part_mb_var.text().set("x"); },
     "start_split", "warning", "No file", "Select a file to split."},
    {"SplitLettersForSize",
     [](MainApp& a, const std::string& temp) {
         a.split_input_var.set("/in/a");
         a.part_mb_var.text().set("ten");
     },
     "start_split", "error", "Invalid size", "Part size must be a whole number of MB above 0"},
    {"SplitEmptySize",
     [](MainApp& a, const std::string& temp) {
         a.split_input_var.set("/in/a");
         a.part_mb_var.text().set("");
     },
     "start_split", "error", "Invalid size", "Part size must be a whole number of MB above 0"},
    {"SplitSizeTooLargeForBytes",
     [](MainApp& a, const std::string& temp) {
         a.split_input_var.set("/in/a");
         // The number fits into 64 bits, but in bytes it does not: 9,000,000,000,000,000 times
         // 1,048,576 is about 9.4e21, and the limit is about 9.2e18. The check has to come before
         // the multiplication or allow for its overflow.
         a.part_mb_var.text().set("9000000000000000");
     },
     "start_split", "error", "Invalid size", "Part size must be a whole number of MB above 0"},
    {"SplitWithoutUnit",
     [](MainApp& a, const std::string& temp) {
         // Taken away after the window is built, so the Start itself has to look. The field is
         // filled, or the missing file would be reported instead.
         a.components.engines.reset();
         a.split_input_var.set("/in/a");
     },
     "start_split", "error", "Missing module", "splitmerge module not available."},
    {"JoinNoPartsComesFirst", [](MainApp&, const std::string&) {}, "start_join", "warning", "No parts",
     "Provide comma-separated parts to join or use file dialog."},
    {"JoinNoOutput", [](MainApp& a, const std::string& temp) { a.join_parts_var.set("/a, /b"); }, "start_join",
     "warning", "No output", "Choose output file path for joined file."},
    {"JoinWithoutUnit",
     [](MainApp& a, const std::string& temp) {
         a.components.engines.reset();
         a.join_parts_var.set("/a");
         a.join_out_var.set("/b");
     },
     "start_join", "error", "Missing module", "splitmerge module not available."},
};

INSTANTIATE_TEST_SUITE_P(Fields, StartCheckTest, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Split and join --------------------------------------------------------------------------

TEST_F(JobsTest, JoinSuggestsTheOutputNameFromTheParts) {
    build(real_engines());
    // Builds the expected path with the program's own join, so the separator matches on any
    // platform.
    const auto joined = [](const char* folder, const char* name) {
        return from_path(core::join_path(folder, name));
    };
    // The parts are listed out of order, and the suggestion is still the common name without the
    // part's number. It is worked out again while the text is typed, key by key.
    type("join_parts_var", "/p/video.mp4.part002, /p/video.mp4.part001");
    EXPECT_EQ(app->join_out_var.get(), joined("/p", "video.mp4"));
    // A suggestion follows other parts; a name typed by the user stays.
    type("join_parts_var", "/q/other.bin.part001");
    EXPECT_EQ(app->join_out_var.get(), joined("/q", "other.bin"));
    // Not the name of a part, so the earlier suggestion is withdrawn and not left standing for
    // files it does not fit.
    type("join_parts_var", "/q/notes.txt");
    EXPECT_EQ(app->join_out_var.get(), "");
    type("join_out_var", "/mine.bin");
    type("join_parts_var", "/r/x.part001");
    EXPECT_EQ(app->join_out_var.get(), "/mine.bin");
}

TEST_F(JobsTest, SplitsAndJoinsAgain) {
    build(real_engines());
    // At 1 MB, that is 1,048,576 bytes, a part, two full parts take 2,097,152 bytes and the
    // remaining 402,848 go into a third. Random bytes make a swapped or repeated part show up in
    // the comparison.
    const std::string content = support::make_bytes(2'500'000, support::Shape::Random);
    const std::string input = write_file(path("big.bin"), content);
    type("split_input_var", from_path(input));
    type("part_mb_var", "1");
    type("split_out_var", from_path(path("parts")));
    run("start_split");
    EXPECT_EQ(statuses, (QStringList{"Splitting started...", "Split into 3 parts"}));
    EXPECT_EQ(boxes(), (QStringList{"done: Done / Created 3 parts in " + from_path(path("parts")) +
                                    "\nbig.bin.part001 \u2026 big.bin.part003"}));
    expect_bar_back_at_zero();

    // The parts are there already: asked once, keeping both gives the new ones another name.
    run("start_split");
    // Three names are taken but there is one question: its answer holds for the whole set, which
    // keeps the parts of one split under one name.
    ASSERT_EQ(dialogs->of("existing").size(), 1u);
    EXPECT_EQ(statuses.back(), "Split into 3 parts");
    // The number goes before the extension of the split file and not after the part's suffix, so
    // the new parts still form a set that can be joined.
    EXPECT_EQ(read_file(path("parts/big (2).bin.part003")), read_file(path("parts/big.bin.part003")));

    const QString p = from_path(path("parts/big.bin.part"));
    // Spaces around the commas and empty items at the end are deliberate: the field has to accept
    // a list typed by hand.
    type("join_parts_var", " " + p + "001, " + p + "002 ," + p + "003,, ");
    type("join_out_var", from_path(path("joined.bin")));
    run("start_join");
    EXPECT_EQ(statuses, (QStringList{"Joining started...", "Join complete"}));
    EXPECT_EQ(boxes(), (QStringList{"done: Done / Joined into: " + from_path(path("joined.bin"))}));
    EXPECT_EQ(read_file(path("joined.bin")), content);

    // The output exists: skipping leaves it, replacing writes it anew.
    write_file(path("joined.bin"), "older");
    dialogs->existing = {{ExistingChoice::Skip, false}};
    run("start_join");
    EXPECT_EQ(statuses.back(), "Join skipped");
    EXPECT_EQ(read_file(path("joined.bin")), "older");
    dialogs->existing = {{ExistingChoice::Replace, false}};
    run("start_join");
    EXPECT_EQ(statuses.back(), "Join complete");
    EXPECT_EQ(read_file(path("joined.bin")), content);

    // Names that hold a comma, as "Select Parts" puts them in the field.
    write_file(path("Film, 2024.bin.part001"), "first,");
    write_file(path("Film, 2024.bin.part002"), "second");
    // The comma is also the separator. Cut at each one, this text would give four pieces of which
    // none is a file, so the field has to be read with an eye to which names exist or make sense
    // together.
    type("join_parts_var", from_path(path("Film, 2024.bin.part001")) + "," +
                               from_path(path("Film, 2024.bin.part002")));
    type("join_out_var", from_path(path("film.bin")));
    run("start_join");
    EXPECT_EQ(statuses.back(), "Join complete");
    EXPECT_EQ(read_file(path("film.bin")), "first,second");

    // Not blank, so it passes the check for an empty field, but it holds no part. The job starts
    // and has to fail by itself without creating the output.
    type("join_parts_var", ", ,");
    type("join_out_var", from_path(path("other.bin")));
    run("start_join");
    EXPECT_EQ(statuses.back(), "Error during join");
    EXPECT_FALSE(fs::exists(path("other.bin")));
}

TEST_F(JobsTest, SplitRefusesASizeOfNothingAndUsesTheFallbackFolder) {
    build(real_engines());
    const std::string input = write_file(path("small.bin"), "abcdef");
    type("split_input_var", from_path(input));
    // White space alone counts as blank, so the parts go to the fallback folder set on the next
    // line.
    type("split_out_var", "  ");
    app->output_dir = from_path(path("fallback"));
    for (const char* size : {"0", "-3"}) {
        type("part_mb_var", size);
        click("start_split");
        ASSERT_FALSE(dialogs->of("error").empty()) << size;
        // The clicks do not clear the list as run() does, so the errors add up and the last one
        // belongs to this size.
        EXPECT_EQ(dialogs->of("error").back().text, "Part size must be a whole number of MB above 0");
    }
    EXPECT_FALSE(fs::exists(path("fallback")));
    dialogs->calls.clear();

    // One part may be far larger than the file; the result is still numbered, as a single
    // "part001" with the whole content.
    type("part_mb_var", "100");
    run("start_split");
    EXPECT_EQ(boxes(), (QStringList{"done: Done / Created 1 parts in " + from_path(path("fallback")) +
                                    "\nsmall.bin.part001"}));
    EXPECT_EQ(read_file(path("fallback/small.bin.part001")), "abcdef");
}

// --- Cancelling in the middle of a file ------------------------------------------------------

// Engines whose calls of `phase` ask the window to stop at their first report before the
// end, as a user pressing Cancel in the middle of a file would.
class CancelAtFirstReport : public ForwardingEngines {
public:
    // The flag is the one the window's own Cancel sets, so the job stops the way it does for a
    // user. The phase picks which engine call, and for encrypted archives which half of it, brings
    // the cancel.
    CancelAtFirstReport(std::shared_ptr<Engines> next, std::shared_ptr<Flag> flag, std::string phase)
        : ForwardingEngines(std::move(next)), flag_(std::move(flag)), phase_(std::move(phase)) {}

    std::string compress(const std::string& in, const std::string& out, const std::string& mode,
                         const core::ProgressCB& cb, core::OnExisting policy,
                         const std::optional<std::string>& pw) override {
        // One call both compresses and encrypts, so either phase may match here; wrap() tells them
        // apart by how far the progress has come.
        return ForwardingEngines::compress(in, out, mode, wrap(cb, {"compress", "encrypt"}), policy, pw);
    }
    std::string restore(const std::string& in, const std::string& out,
                        const std::vector<std::string>& names, const core::ProgressCB& cb,
                        const compression::RestoreOptions& options) override {
        return ForwardingEngines::restore(in, out, names, wrap(cb, {"restore", "decrypt"}), options);
    }
    compression::TestResult test(const std::string& in, const std::optional<std::string>& password,
                                 const core::ProgressCB& cb, const std::string& zip_names) override {
        return ForwardingEngines::test(in, password, wrap(cb, {"test"}), zip_names);
    }
    std::vector<std::string> split_file(const std::string& in, std::int64_t size, const std::string& out,
                                        std::optional<core::OnExisting> policy,
                                        const core::ProgressCB& cb) override {
        return ForwardingEngines::split_file(in, size, out, policy, wrap(cb, {"split"}));
    }
    std::string join_parts(const std::vector<std::string>& parts, const std::string& out,
                           std::optional<core::OnExisting> policy, const core::ProgressCB& cb) override {
        return ForwardingEngines::join_parts(parts, out, policy, wrap(cb, {"join"}));
    }

private:
    // `cb`, stopping the job at its first report before the end when `phase_` is one of
    // `phases`.
    core::ProgressCB wrap(const core::ProgressCB& cb, std::initializer_list<const char*> phases) {
        // Calls outside the chosen phase get their callback back unchanged and run undisturbed.
        if (std::none_of(phases.begin(), phases.end(), [&](const char* p) { return phase_ == p; })) {
            return cb;
        }
        // The engine encrypts and decrypts in the second half of its progress.
        const bool second_half = phase_ == "encrypt" || phase_ == "decrypt";
        // Everything is captured by value, because the callback is used after wrap() has returned.
        // The counter is a shared pointer, so copies of the callback still count together.
        return [cb, flag = flag_, count = count_, second_half](std::int64_t p, std::int64_t t) {
            // For a total of 100, "encrypt" waits for a report above 50: at 50 the test is 100 >
            // 100 and fails, at 51 it holds. A report at the end does not count, as nothing would
            // be left to stop. The counter comes last in the condition, so only reports that
            // qualify use it up. The flag is set before the real callback runs, so this same
            // report can already stop the job.
            if (p < t && (!second_half || 2 * p > t) && count->fetch_add(1) == 0) flag->set();
            if (cb) cb(p, t);
        };
    }

    std::shared_ptr<Flag> flag_;
    std::string phase_;
    // Shared by all callbacks this object hands out, so the flag is set once, however many calls
    // are wrapped.
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// Puts the fake around whatever engines the window has now. It needs a built window, and it takes
// the window's cancel flag as it is at this moment.
void cancel_at_first_report(MainApp& app, const std::string& phase) {
    app.components.engines =
        std::make_shared<CancelAtFirstReport>(app.components.engines, app._cancel_flag, phase);
}

// Sorted because a directory is listed in no fixed order. A missing folder gives the same empty
// list as an empty one, so "nothing was written" can be checked without knowing whether the folder
// was made.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct CancelCase {
    const char* name;
    const char* phase;     // where the cancel comes
    const char* mode;
    const char* password;  // empty: none
    bool existing;         // an older archive is at the output's name, and is to be replaced
    const char* made_by;   // a script that makes the archive from src/big.bin; "": the window
    const char* archive;   // what the script makes, below the test's folder
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTest : public JobsTest, public ::testing::WithParamInterface<CancelCase> {};

// The archive cases check that a cancelled write leaves the folder as it was; the extracting cases
// first need an archive, made by the window or by a script, and then cancel while it is read.
TEST_P(CancelTest, StopsInTheMiddleOfAFileAndLeavesNothingPartial) {
    const CancelCase& c = GetParam();
    build(real_engines());
    // Reading other programs' archives and testing run a few MiB ahead of their reports:
    // their archives are larger than that.
    const std::size_t size = std::string(c.phase) == "test" || *c.made_by != '\0' ? 16 << 20 : 3 << 20;
    // Random bytes hardly shrink, so the archive stays about as large as the input and there are
    // enough reports for the cancel to come before the last.
    const std::string content = support::make_bytes(size, support::Shape::Random);
    const std::string input = write_file(path("src/big.bin"), content);
    const std::string out = path("out");
    const std::string mode = c.mode;
    // The window's own archives are named after the input: "big.tq" for "tq", but "big.tq.zip" for
    // "tqzip".
    const std::string archive =
        *c.made_by != '\0' ? path(c.archive)
                           : out + "/big" + (mode == "tqzip" ? ".tq.zip" : "." + mode);
    const std::string phase = c.phase;
    // "decrypt" and "test" read an archive just as "restore" does, so all three need one made
    // beforehand.
    const bool extracting = phase == "restore" || phase == "decrypt" || phase == "test";
    if (extracting) {
        // Made without interference first.
        if (*c.made_by != '\0') {
            // Several members, so that the cancel comes between two of them (unless the
            // script packs big.bin alone).
            const std::string script = std::string("mkdir -p out && cd src && split -b 1048576 "
                                                   "big.bin part_ && ") + c.made_by;
            // The scripts use programs that may not be installed. A failure there says nothing
            // about the window, so the test is skipped and not failed. The 16 MiB input is cut
            // into 16 pieces of 1 MiB.
            if (support::run_program({"/bin/sh", "-c", script}, root()).status != 0) {
                GTEST_SKIP() << "cannot run: " << c.made_by;
            }
        } else {
            add_inputs({from_path(input)});
            choose_mode(c.mode);
            type("output_var", from_path(out));
            type_password(c.password);
            run("start_compress");
        }
        ASSERT_TRUE(fs::exists(archive));
        // Only now, after the archive exists, so that making it cannot use up the one cancel.
        cancel_at_first_report(*app, phase);
        // Queued for every case; one without a password puts in an empty text, which is not asked
        // for because its archive is not encrypted.
        dialogs->passwords = {c.password};
        type("extract_entry_var", from_path(archive));
        type("extract_dest_var", from_path(path("dest")));
        run(phase == "test" ? "start_test" : "start_decompress");
    } else {
        if (c.existing) {
            // Plain text is enough, because the job never reads the older file; it only has to be
            // there unchanged after the cancel.
            write_file(archive, "the older archive");
            dialogs->existing = {{ExistingChoice::Replace, false}};
        }
        cancel_at_first_report(*app, phase);
        add_inputs({from_path(input)});
        choose_mode(c.mode);
        type("output_var", from_path(out));
        type_password(c.password);
        run("start_compress");
    }
    EXPECT_EQ(statuses.back(), "Cancelled");
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_EQ(dialogs->of("info")[0].title, "Cancelled");
    EXPECT_TRUE(dialogs->of("error").empty());
    EXPECT_TRUE(dialogs->of("done").empty());
    if (extracting && std::string(c.archive).ends_with(".zip")) {
        // The members of a ZIP go into the destination one by one: those finished before the
        // cancel stay, whole; nothing partial does.
        for (const std::string& name : names_in(path("dest"))) {
            // Whatever is in the destination must equal the piece it came from. An empty
            // destination passes too: how many members were finished depends on timing.
            EXPECT_EQ(read_file(path("dest/" + name)), read_file(path("src/" + name))) << name;
        }
    } else if (extracting) {
        // Holds for a test as well, which writes nothing to the destination at any time.
        EXPECT_EQ(names_in(path("dest")), std::vector<std::string>{});
    } else if (c.existing) {
        EXPECT_EQ(names_in(out), std::vector<std::string>{fs::path(archive).filename().string()});
        // Replace was chosen, yet the older content is still there: it may be given up only once
        // the new archive is complete.
        EXPECT_EQ(read_file(archive), "the older archive");
    } else {
        EXPECT_EQ(names_in(out), std::vector<std::string>{});
    }
    expect_bar_back_at_zero();
}

// Scripted cases leave the mode empty, as no radio button is used for them. The encryption cases
// need a password, because without one there is no second half in which to cancel.
const CancelCase kCancels[] = {
    {"HeavyCompress", "compress", "tqh", "", false, "", ""},
    {"NormalCompress", "compress", "tq", "", false, "", ""},
    {"CompressOverAnOlderArchive", "compress", "tq", "", true, "", ""},
    {"Encryption", "encrypt", "tq", "pw", false, "", ""},
    {"EncryptionOverAnOlderArchive", "encrypt", "tq", "pw", true, "", ""},
    {"Restore", "restore", "tq", "", false, "", ""},
    {"Decryption", "decrypt", "tq", "pw", false, "", ""},
    {"ForeignRestore", "restore", "", "", false, "tar -czf ../out/big.tar.gz part_*", "out/big.tar.gz"},
    {"ZipWithPasswords", "restore", "", "pw", false, "zip -q -P pw ../out/big.zip part_*", "out/big.zip"},
    {"Test", "test", "tq", "", false, "", ""},
    {"TestOfAForeignArchive", "test", "", "", false, "tar -czf ../out/big.tar.gz part_*", "out/big.tar.gz"},
    {"TestOfAZipWithPasswords", "test", "", "pw", false, "zip -q -P pw ../out/big.zip part_*", "out/big.zip"},
    // One large file or member, stopped inside it.
    {"ZipCompress", "compress", "zip", "", false, "", ""},
    {"ZipCompressOverAnOlderArchive", "compress", "zip", "", true, "", ""},
    {"NestedCompress", "compress", "tqzip", "", false, "", ""},
    {"RestoreOfOneZipMember", "restore", "", "", false, "zip -q ../out/one.zip big.bin", "out/one.zip"},
    {"RestoreOfOneSevenZipMember", "restore", "", "", false, "7zz a -bd -bso0 ../out/one.7z big.bin", "out/one.7z"},
    {"RestoreOfOneTarXzMember", "restore", "", "", false, "tar -cJf ../out/one.tar.xz big.bin", "out/one.tar.xz"},
};

INSTANTIATE_TEST_SUITE_P(Phases, CancelTest, ::testing::ValuesIn(kCancels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobsTest, CancelStopsASplitAndKeepsTheFinishedParts) {
    build(real_engines());
    // Three parts of 1,048,576 bytes hold 3,145,728, so the rest of the 3,500,000 makes a fourth;
    // this is the 4 in the expected message.
    const std::string content = support::make_bytes(3'500'000, support::Shape::Random);
    type("split_input_var", from_path(write_file(path("big.bin"), content)));
    type("part_mb_var", "1");
    type("split_out_var", from_path(path("parts")));
    cancel_at_first_report(*app, "split");
    run("start_split");
    EXPECT_EQ(statuses.back(), "Cancelled");
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_TRUE(dialogs->of("info")[0].text.startsWith("Split cancelled: 1 of 4 parts were finished"))
        << dialogs->of("info")[0].text.toStdString();
    // Parts are finished one at a time. The one that was complete stays under its final name, and
    // the one being written leaves no trace.
    EXPECT_EQ(names_in(path("parts")), std::vector<std::string>{"big.bin.part001"});
    EXPECT_EQ(read_file(path("parts/big.bin.part001")), content.substr(0, 1 << 20));
}

TEST_F(JobsTest, CancelStopsAJoinAndWritesNothing) {
    build(real_engines());
    QStringList parts;
    for (int i = 1; i <= 3; ++i) {
        // The loop number is passed on with each part, so that the three can have different
        // contents.
        parts << from_path(write_file(path("parts/x.bin.part00" + std::to_string(i)),
                                      support::make_bytes(1 << 20, support::Shape::Random, i)));
    }
    type("join_parts_var", parts.join(','));
    type("join_out_var", from_path(path("joined/x.bin")));
    cancel_at_first_report(*app, "join");
    run("start_join");
    EXPECT_EQ(statuses.back(), "Cancelled");
    ASSERT_EQ(dialogs->of("info").size(), 1u);
    EXPECT_EQ(dialogs->of("info")[0].title, "Cancelled");
    // Unlike a split, a join has a single output, so there is no finished piece to keep.
    EXPECT_EQ(names_in(path("joined")), std::vector<std::string>{});
}

// --- The footer while a job waits --------------------------------------------------------------

TEST_F(JobsTest, WhileAQuestionIsOpenTheFooterSaysTheJobWaits) {
    build(real_engines());
    write_file(path("out/a.tqh"), "older a");
    add_inputs({from_path(write_file(path("src/a.txt"), "new a"))});
    type("output_var", from_path(path("out")));
    type_password("pw");
    struct Seen {
        QString status, speed;
        bool cancel_enabled;
    };
    // Filled while the dialogs are open and read after both jobs have ended; the kind of dialog is
    // the key.
    std::map<QString, Seen> seen;
    dialogs->on_call = [&](const ScriptedDialogs::Call& call) {
        // The Done boxes pass through here too, and at that point the job no longer waits, so they
        // are left out.
        if (call.kind != "existing" && call.kind != "password") return;
        // All input read, the engine still writing: a tick of the meter now must not say
        // "finishing" while the job stands still.
        app->_meter->begin_phase(1);
        app->_meter->report(1, 1);
        // Calls the update directly, so the test does not depend on the timer going off while the
        // question is open.
        app->_show_meter();
        seen[call.kind] = {app->status_var.get(), app->speed_label->text(), app->cancel_button->isEnabled()};
    };
    dialogs->existing = {{ExistingChoice::Replace, false}};
    run("start_compress");
    type("extract_entry_var", from_path(path("out/a.tqh")));
    type("extract_dest_var", from_path(path("dest")));
    dialogs->passwords = {"pw"};
    run("start_decompress");
    // The function refers to local variables of this test, so it must not stay behind for dialogs
    // that open after they are gone.
    dialogs->on_call = nullptr;
    for (const char* kind : {"existing", "password"}) {
        ASSERT_TRUE(seen.count(kind)) << kind;
        EXPECT_EQ(seen[kind].status, "Waiting for your answer\u2026") << kind;
        EXPECT_EQ(seen[kind].speed, "") << kind;
        // The question's own Cancel stops the job; the window's button stays for it too.
        EXPECT_TRUE(seen[kind].cancel_enabled) << kind;
    }
    // Once answered, the job goes on under its own status again.
    EXPECT_EQ(statuses.back(), "Extraction complete");
    EXPECT_EQ(read_file(path("dest/a.txt")), "new a");
}

struct LastBoxCase {
    const char* name;
    const char* box;  // the kind of the job's last box
    const char* start;
    int bar;  // the bar while the box is open (-1: whatever the job reached)
};

void PrintTo(const LastBoxCase& c, std::ostream* os) { *os << c.name; }

class LastBoxTest : public JobsTest, public ::testing::WithParamInterface<LastBoxCase> {};

// What matters is the window's state while the last box is open, and after run() it would be too
// late to look. The values are therefore taken in on_call and checked afterwards.
TEST_P(LastBoxTest, LeavesNothingToCancelWhileItIsOpen) {
    const LastBoxCase& c = GetParam();
    build(real_engines());
    add_inputs({from_path(write_file(path("src/a.txt"), "a"))});
    type("output_var", from_path(path("out")));
    // Not a valid archive, which gives the Failure case its error box. The Done case does not use
    // it.
    write_file(path("bad.tqh"), "not an archive");
    type("extract_entry_var", from_path(path("bad.tqh")));
    type("extract_dest_var", from_path(path("dest")));
    // Starts without a value, so a box that never opened is told apart from a button that was off.
    std::optional<bool> cancel_enabled;
    // Starts with text, since the expected value is empty and an untouched variable would
    // otherwise pass.
    QString speed = "unset";
    int bar = -2;
    dialogs->on_call = [&](const ScriptedDialogs::Call& call) {
        if (call.kind != c.box) return;
        // A tick of the meter at this moment must bring back neither the speed nor the Cancel
        // button.
        app->_show_meter();
        cancel_enabled = app->cancel_button->isEnabled();
        speed = app->speed_label->text();
        bar = app->progress->value();
    };
    run(c.start);
    dialogs->on_call = nullptr;
    ASSERT_TRUE(cancel_enabled.has_value()) << boxes().join("; ").toStdString();
    EXPECT_FALSE(*cancel_enabled);
    EXPECT_EQ(speed, "");
    // The bar shows how far the job came, even one shorter than a tick of the meter.
    if (c.bar >= 0) EXPECT_EQ(bar, c.bar);
    EXPECT_FALSE(app->cancel_button->isEnabled());
    EXPECT_TRUE(button(c.start)->isEnabled());
}

const LastBoxCase kLastBoxes[] = {
    {"Done", "done", "start_compress", 100},
    {"Failure", "error", "start_test", -1},
};

INSTANTIATE_TEST_SUITE_P(Boxes, LastBoxTest, ::testing::ValuesIn(kLastBoxes),
                         [](const auto& info) { return std::string(info.param.name); });

// The output is the second part, which exists, so a check for taken names alone would ask whether
// to replace it. The refusal has to come before that question, because a Replace would destroy one
// of the sources.
TEST_F(JobsTest, AJoinIntoOneOfItsPartsAsksNothingAndChangesNothing) {
    build(real_engines());
    const std::string first = write_file(path("parts/x.bin.part001"), "first");
    const std::string second = write_file(path("parts/x.bin.part002"), "2nd");
    type("join_parts_var", from_path(first) + "," + from_path(second));
    type("join_out_var", from_path(second));
    run("start_join");
    EXPECT_TRUE(dialogs->of("existing").empty());
    EXPECT_EQ(boxes(), (QStringList{"error: Join error / Output file is one of the parts: " +
                                    from_path(core::normalised_path(second))}));
    EXPECT_EQ(read_file(first), "first");
    EXPECT_EQ(read_file(second), "2nd");
}

// --- Taken names -------------------------------------------------------------------------------

struct TakenCase {
    const char* name;
    // In the order of the questions. An entry without values is the dialog's default, which keeps
    // both files.
    std::vector<ExistingAnswer> answers;
    const char* last_status;
    std::vector<std::string> files;  // the output folder afterwards
    bool older_kept;                 // "a.tqh" still holds the older archive
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class TakenNameTest : public JobsTest, public ::testing::WithParamInterface<TakenCase> {};

// "a" and "b" find their names taken and "c" does not, so there are at most two questions, and one
// if the answer is meant for all. The number of answers in the case is thus also the number of
// questions expected.
TEST_P(TakenNameTest, CompressAsksOnceForEachTakenNameAndDoesAsTold) {
    const TakenCase& c = GetParam();
    build(real_engines());
    write_file(path("out/a.tqh"), "older a");
    write_file(path("out/b.tqh"), "older b");
    add_inputs({from_path(write_file(path("src/a.txt"), "new a")),
                from_path(write_file(path("src/b.txt"), "new b")),
                from_path(write_file(path("src/c.txt"), "new c"))});
    type("output_var", from_path(path("out")));
    for (const ExistingAnswer& a : c.answers) dialogs->existing.push_back(a);
    run("start_compress");
    EXPECT_TRUE(dialogs->existing.empty()) << "fewer questions than expected";
    const auto asked = dialogs->of("existing");
    // Guards the access to the first question below, and with the line above shows that there were
    // no more questions than answers.
    ASSERT_EQ(asked.size(), c.answers.size());
    EXPECT_TRUE(asked[0].text.startsWith("\"a.tqh\" already exists in " + from_path(path("out"))))
        << asked[0].text.toStdString();
    EXPECT_TRUE(asked[0].text.endsWith("[all]"));  // another question would follow
    EXPECT_EQ(statuses.back(), c.last_status);
    EXPECT_EQ(names_in(path("out")), c.files);
    // Compares two truth values, so the one line covers both the cases that keep the older archive
    // and the one that replaces it.
    EXPECT_EQ(read_file(path("out/a.tqh")) == "older a", c.older_kept);
}

// The file lists are in the sorted order names_in() gives, where "a (2).tqh" comes before "a.tqh"
// because a space sorts before a dot. In SkipOneReplaceOther the older "a" stays and "b" is
// written anew, which with "c" makes 2 of 3.
const TakenCase kTaken[] = {
    {"KeepBothByDefault", {{}, {}}, "Completed: 3/3",
     {"a (2).tqh", "a.tqh", "b (2).tqh", "b.tqh", "c.tqh"}, true},
    {"ReplaceForAll", {{ExistingChoice::Replace, true}}, "Completed: 3/3",
     {"a.tqh", "b.tqh", "c.tqh"}, false},
    {"SkipOneReplaceOther", {{ExistingChoice::Skip, false}, {ExistingChoice::Replace, false}},
     "Completed: 2/3 (1 skipped)", {"a.tqh", "b.tqh", "c.tqh"}, true},
    {"CancelWritesNothing", {{ExistingChoice::Cancel, false}}, "Cancelled",
     {"a.tqh", "b.tqh"}, true},
};

INSTANTIATE_TEST_SUITE_P(Answers, TakenNameTest, ::testing::ValuesIn(kTaken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobsTest, ExtractAsksWhenTheRestoredNameIsTaken) {
    build(real_engines());
    add_inputs({from_path(write_file(path("src/note.txt"), "restored"))});
    type("output_var", from_path(path("out")));
    run("start_compress");
    type("extract_entry_var", from_path(path("out/note.tqh")));
    type("extract_dest_var", from_path(path("dest")));

    run("start_decompress");  // nothing there yet: no question
    EXPECT_TRUE(dialogs->of("existing").empty());
    write_file(path("dest/note.txt"), "edited by hand");
    // The rows share one destination, so their order counts. Skip and Cancel come first, while no
    // numbered copy exists; KeepBoth then makes "note (2).txt", and Replace comes last because it
    // overwrites the edited text the others expect to find.
    const struct {
        ExistingChoice answer;
        const char* status;
        const char* note;  // dest/note.txt afterwards
        bool numbered;     // dest/note (2).txt made
    } cases[] = {
        {ExistingChoice::Skip, "Extraction skipped", "edited by hand", false},
        {ExistingChoice::Cancel, "Cancelled", "edited by hand", false},
        {ExistingChoice::KeepBoth, "Extraction complete", "edited by hand", true},
        {ExistingChoice::Replace, "Extraction complete", "restored", true},
    };
    for (const auto& k : cases) {
        dialogs->existing = {{k.answer, false}};
        run("start_decompress");
        ASSERT_EQ(dialogs->of("existing").size(), 1u);
        EXPECT_TRUE(dialogs->of("existing")[0].text.startsWith("\"note.txt\" already exists"));
        EXPECT_EQ(statuses.back(), k.status);
        EXPECT_EQ(read_file(path("dest/note.txt")), k.note);
        EXPECT_EQ(fs::exists(path("dest/note (2).txt")), k.numbered) << k.status;
    }
}

// --- Join in the window ------------------------------------------------------------------------

struct JoinListCase {
    const char* name;
    // The numbers typed into the field may differ from those on disk; the cases live on that
    // difference.
    std::vector<int> listed;  // part numbers, in the field's order
    std::vector<int> on_disk;
    const char* missing;      // "" when the join goes ahead
};

void PrintTo(const JoinListCase& c, std::ostream* os) { *os << c.name; }

class JoinListTest : public JobsTest, public ::testing::WithParamInterface<JoinListCase> {};

// Two kinds of gap are covered: a number absent from the list, and a further part that lies in the
// folder but was not listed. Either would give a file that is too short without anyone noticing.
TEST_P(JoinListTest, SortsPartsByNumberAndNamesAMissingOne) {
    const JoinListCase& c = GetParam();
    build(real_engines());
    // The two zeros are fixed text, so this works for the numbers 1 to 9.
    auto part = [&](int n) { return path("p/v.mkv.part00" + std::to_string(n)); };
    std::string whole;
    // Each part is its own digit three times, "111" for the first, so the joined text "111222333"
    // shows the order at a glance.
    for (int n : c.on_disk) write_file(part(n), std::string(3, static_cast<char>('0' + n)));
    for (int n = 1; n <= 3; ++n) whole += std::string(3, static_cast<char>('0' + n));
    QStringList field;
    for (int n : c.listed) field << from_path(part(n));
    type("join_parts_var", field.join(", "));
    type("join_out_var", from_path(path("v.mkv")));
    run("start_join");
    if (*c.missing == '\0') {
        EXPECT_EQ(statuses.back(), "Join complete");
        EXPECT_EQ(read_file(path("v.mkv")), whole);
    } else {
        EXPECT_EQ(boxes(), (QStringList{"error: Missing part / Missing part: " + from_path(path(c.missing))}));
        // The gap is found before a thread is started, so the box comes from the Start itself.
        EXPECT_EQ(app->_job_thread, nullptr);
        EXPECT_FALSE(fs::exists(path("v.mkv")));
    }
}

// The first case lists all parts in the wrong order and still succeeds. In the last two the parts
// on disk are complete, and the box names the first one that the list leaves out.
const JoinListCase kJoinLists[] = {
    {"OutOfOrder", {3, 1, 2}, {1, 2, 3}, ""},
    {"AGap", {1, 3}, {1, 3}, "p/v.mkv.part002"},
    {"NoFirstPart", {2, 3}, {2, 3}, "p/v.mkv.part001"},
    {"TheFirstAloneWhileMoreAreThere", {1}, {1, 2, 3}, "p/v.mkv.part002"},
    {"TheLastOneNotListed", {2, 1}, {1, 2, 3}, "p/v.mkv.part003"},
};

INSTANTIATE_TEST_SUITE_P(Lists, JoinListTest, ::testing::ValuesIn(kJoinLists),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobsTest, ReplacingASplitRemovesTheOlderSplitsExtraParts) {
    build(real_engines());
    // Four older parts, while the new split of 1,500,000 bytes at 1 MB needs only two. If the
    // third and fourth stayed, they would look like a continuation of the new ones and be joined
    // to them.
    for (int n = 1; n <= 4; ++n) write_file(path("parts/f.bin.part00" + std::to_string(n)), "old");
    type("split_input_var", from_path(write_file(path("f.bin"), std::string(1500000, 'x'))));
    type("part_mb_var", "1");
    type("split_out_var", from_path(path("parts")));
    dialogs->existing = {{ExistingChoice::Replace, false}};
    run("start_split");
    EXPECT_EQ(statuses.back(), "Split into 2 parts");
    EXPECT_EQ(names_in(path("parts")), (std::vector<std::string>{"f.bin.part001", "f.bin.part002"}));
}

// --- The meter, the folder and the window's end ------------------------------------------------

TEST(JobMeterTest, WeighsPhasesByTheirBytesAndNeverGoesBack) {
    JobMeter m;
    m.add_work(300);
    m.begin_phase(100);
    m.report(50, 100);
    // 50 of the 100 bytes in this phase are done, out of 300 planned for the whole job.
    EXPECT_DOUBLE_EQ(m.fraction(), 50.0 / 300);
    // Another scale for the same half: a report is taken as a share of its phase, so engines may
    // count in whatever unit they like.
    m.report(1, 2);
    // Counts the phase whole, all 100 bytes, although its last report said half.
    m.end_phase();
    m.begin_phase(200);
    m.report(1, 4);  // a quarter of the second phase
    // 100 from the finished phase and a quarter of 200 from this one make 150, which is half of
    // the 300 planned.
    EXPECT_DOUBLE_EQ(m.done(), 150);
    EXPECT_DOUBLE_EQ(m.fraction(), 0.5);
    // The plan is now 600, so 150 done would be only a quarter; the fraction stays at the highest
    // value it has reached.
    m.add_work(300);  // the estimate grew: the bar does not move back
    EXPECT_DOUBLE_EQ(m.fraction(), 0.5);
    m.report(4, 4);
    m.end_phase();
    // 300 of 600 are done, so the true share has just caught up with the value held until now.
    EXPECT_DOUBLE_EQ(m.fraction(), 0.5);
    m.report(7, 0);  // a report without a total says nothing
    EXPECT_DOUBLE_EQ(m.done(), 300);

    // All read, not yet returned: not counted whole, and said to be finishing.
    JobMeter last;
    last.add_work(100);
    last.begin_phase(100);
    last.report(100, 100);
    EXPECT_TRUE(last.finishing());
    // The share is held just below one until end_phase(), so the bar does not show a full 100
    // while the engine is still writing.
    EXPECT_DOUBLE_EQ(last.fraction(), 0.99);
    last.end_phase();
    EXPECT_FALSE(last.finishing());
    EXPECT_DOUBLE_EQ(last.fraction(), 1.0);

    // The arguments are bytes done, bytes left and seconds passed: 10 MB in 2 s is 5 MB/s, and the
    // 20 MB left take 4 s more.
    EXPECT_EQ(speed_text(10e6, 20e6, 2.0), "5.0 MB/s, about 4 s left");
    // 12,000 MB left at 120 MB/s take 100 s, shown as 1 min 40 s. From this size on the speed has
    // no decimal.
    EXPECT_EQ(speed_text(120e6, 12e9, 1.0), "120 MB/s, about 1 min 40 s left");
    // With nothing left to do the time is dropped and the speed stands alone.
    EXPECT_EQ(speed_text(1e6, 0, 1.0), "1.0 MB/s");
    EXPECT_EQ(speed_text(1e6, 1e6, 0.1), "");  // too early to tell
}

// Engines whose compress reports a tenth more every 100 ms, up to nine tenths, until it is
// told to finish (or cancelled through its callback).
struct SteadyCompression : ForwardingEngines {
    // Set by the test on the GUI thread and read by the job's thread after each report, so the
    // call ends within about one step of it.
    std::atomic<bool> finish{false};
    // Counted after the callback has returned, so a value of 1 tells the test that the job is
    // running and that its first report was handled.
    std::atomic<int> reports{0};

    // Without the flag or a cancel this never returns, so a test that uses it has to end the job
    // itself. A cancel leaves through the callback, which does not return then, and the loop needs
    // no check of its own.
    std::string compress(const std::string&, const std::string& out, const std::string&,
                         const core::ProgressCB& cb, core::OnExisting,
                         const std::optional<std::string>&) override {
        for (int i = 1;; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Stays at nine tenths however long the test takes, so the job keeps reporting but is
            // not taken for finished.
            const int step = std::min(i, 9);
            cb(step * 1'000'000, 10'000'000);
            reports++;
            if (finish) break;
        }
        cb(10'000'000, 10'000'000);
        return out;
    }
};

// Watches the running job for 1.3 s. That is long enough for two updates at about two a second,
// and the engine sends around a dozen reports in that time, so the count of bar values shows that
// reports alone do not move the bar.
TEST_F(JobsTest, TheBarShowsAPercentageWithSpeedAndTimeLeft) {
    auto steady = std::make_shared<SteadyCompression>();
    Components c = real_engines();
    c.engines = steady;
    build(c);
    add_inputs({from_path(write_file(path("src/a.bin"), std::string(1000, 'a')))});
    type("output_var", from_path(path("out")));
    click("start_compress");
    EXPECT_EQ(app->progress->format(), "%p%");
    EXPECT_TRUE(app->progress->isTextVisible());
    // Two updates of the footer, half a second apart.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1300) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The time left can be shown only after a while, because the speed needs some time to be
    // measured.
    EXPECT_TRUE(app->speed_label->text().contains("/s, about")) << app->speed_label->text().toStdString();
    // It moved in steps, each one forward, and not on every report.
    ASSERT_GE(progress_values.size(), 2u);
    EXPECT_LE(progress_values.size(), 4u) << "the bar is updated about twice a second";
    EXPECT_TRUE(std::is_sorted(progress_values.begin(), progress_values.end()));
    EXPECT_GT(progress_values.front(), 0);
    // The engine never goes beyond nine tenths before it is told to finish.
    EXPECT_LE(progress_values.back(), 90);
    // Set after the checks above, so they all see a job in progress; the reset of the bar to zero
    // does not disturb the check of the order.
    steady->finish = true;
    wait_for_job();
    EXPECT_TRUE(app->speed_label->text().isEmpty());
    expect_bar_back_at_zero();
}

// The engine would go on for ever, so the job can only have ended because closing the window
// cancelled it and waited.
TEST_F(JobsTest, ClosingTheWindowDuringAJobAsksThenStopsIt) {
    auto steady = std::make_shared<SteadyCompression>();
    Components c = real_engines();
    c.engines = steady;
    build(c);
    // Shown for real, because the test is about closing it and about whether it is still visible
    // afterwards.
    window->show();
    add_inputs({"/in/a", "/in/b"});
    type("output_var", from_path(path("out")));
    click("start_compress");
    while (steady->reports < 1) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    dialogs->yes_no = {false};
    EXPECT_FALSE(window->close());  // "No": the job goes on
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(app->job_running());

    dialogs->yes_no = {true};
    // Taken before the close, so the thread can still be asked whether it ended once the window
    // has let go of it.
    const std::shared_ptr<JobThread> job = app->_job_thread;
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(job->ended()) << "the window closed before the job stopped";
    EXPECT_FALSE(window->isVisible());
    const auto questions = dialogs->of("yes_no");
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].title, "Quit");
    // The stopped job's report had no window to go to.
    EXPECT_TRUE(dialogs->of("info").empty());
    EXPECT_TRUE(dialogs->of("done").empty());
}

// The focus is put into a field of another tab than the one the job was started from, since a key
// press goes to the focused widget first and the field must not swallow it.
TEST_F(JobsTest, EscapeCancelsFromAnyTab) {
    auto steady = std::make_shared<SteadyCompression>();
    Components c = real_engines();
    c.engines = steady;
    build(c);
    window->show();
    window->activateWindow();
    // Shortcuts reach only the active window, so the key press has to wait until the window system
    // has made it active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    add_inputs({"/in/a"});
    type("output_var", from_path(path("out")));
    click("start_compress");
    while (steady->reports < 1) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    app->notebook->setCurrentIndex(2);  // the Tools tab
    entry("split_input_var")->setFocus();
    dialogs->yes_no = {true};
    QTest::keyClick(entry("split_input_var"), Qt::Key_Escape);
    wait_for_job();
    ASSERT_EQ(dialogs->of("yes_no").size(), 1u);
    EXPECT_EQ(dialogs->of("yes_no")[0].text, "Cancel the running job?");
    EXPECT_EQ(statuses.back(), "Cancelled");
    EXPECT_FALSE(fs::exists(path("out/a.tqh")));
}

TEST_F(JobsTest, OpensTheFolderAsTheSettingAndTheDoneBoxSay) {
    build(real_engines());
    add_inputs({from_path(write_file(path("src/n.txt"), "n"))});
    type("output_var", from_path(path("out")));
    dialogs->open_folder = {true};  // "Open Folder" in the Done box
    run("start_compress");
    EXPECT_EQ(opened, (std::vector<std::string>{path("out")}));

    type("extract_entry_var", from_path(path("out/n.tqh")));
    type("extract_dest_var", from_path(path("dest")));
    app->open_folder_box->setChecked(false);
    // Emptied because the first half of the test has already recorded a folder; the check after
    // the extraction has to see this job alone.
    opened.clear();
    run("start_decompress");
    EXPECT_TRUE(opened.empty()) << "the folder opened although the setting is off";
    EXPECT_EQ(statuses.back(), "Extraction complete");
    app->open_folder_box->setChecked(true);
    // The restored file is still there from the run before, so this one meets a taken name and
    // goes on with the dialog's default answer. The folder is opened all the same.
    run("start_decompress");
    EXPECT_EQ(opened, (std::vector<std::string>{path("dest")}));
    // Back to what the test had before: the window gives the open-folder function back.
    app.reset();
    window.reset();
    // The window had put its own function in place of the one the test set up. Recording this path
    // shows that the earlier one is back after the window is gone.
    core::open_folder("/after");
    EXPECT_EQ(opened.back(), "/after");
}

}  // namespace

}  // namespace velkor::ui::testing
