// The archive types as a desktop sees them: the shared-mime-info file, compiled by
// update-mime-database into a data folder of its own, names each archive by its ending and the
// plain Zstandard type by its content, and makes ".tq.zip" a kind of ZIP; the menu entry and
// the AppStream file name only types that exist.
#include <QFile>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QString>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace velkor::packaging {
namespace {

namespace fs = std::filesystem;

// The build hands this folder in as a macro that must expand to a string. The type definitions,
// the menu entry, the AppStream file and the file managers' menus are read from it.
const std::string kLinux = VELKOR_LINUX_RESOURCES;

// The database is compiled once for the suite, and XDG_DATA_HOME has to point at it before the
// first QMimeDatabase looks anything up. A type database used earlier in the same process would
// keep its old answers, so new tests must not build one during static initialisation.
class FileTypesTest : public support::TempDirTest {
protected:
    // One data folder for the whole process: the type database is read once and kept.
    static void SetUpTestSuite() {
#ifndef _WIN32
        // mkdtemp() writes the chosen name over the six X's, so this has to be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/velkor-mime-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        // Stored before the steps that can still fail, so that TearDownTestSuite() finds the
        // folder and removes it even when the compile below does not succeed.
        data_ = templ;
        // update-mime-database reads its XML sources from the "packages" folder below the one it
        // is given, and writes the compiled database next to that folder.
        fs::create_directories(data_ + "/mime/packages");
        fs::copy_file(kLinux + "/velkor-compression.xml", data_ + "/mime/packages/velkor-compression.xml");
        const support::ProcessResult r = support::run_program({"/usr/bin/update-mime-database", data_ + "/mime"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        support::set_env("XDG_DATA_HOME", data_);
#endif
    }
    static void TearDownTestSuite() {
        // The name is empty when no folder was made, on Windows or after a failed mkdtemp().
        if (!data_.empty()) fs::remove_all(data_);
    }
    void SetUp() override {
        SKIP_ON_WINDOWS("the type database and the menu entry (shared-mime-info, XDG files) "
                        "are the Linux desktop's");
        TempDirTest::SetUp();
    }

    // Writes a real file, because the default match mode weighs the name and the bytes together.
    // Each name lands in the test's own folder, while the types come from the shared database.
    QString type_of(const std::string& name, const std::string& content) const {
        return QMimeDatabase().mimeTypeForFile(QString::fromStdString(support::write_file(path(name), content))).name();
    }

    static inline std::string data_;
};

const std::string kZstdHeader = std::string("QK_META:\x02\0\0\0{}:QK_END", 20) + "\x28\xb5\x2f\xfd";
// An empty ZIP consists of its end record alone: the 4-byte signature and 18 zero bytes, 22 bytes
// in all.
const std::string kZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

TEST_F(FileTypesTest, ArchivesAreKnownByEndingAndTheZstdHeaderByContent) {
    const struct {
        const char* name;
        // The reference binds to the constants above. For the row given "" a temporary string is
        // made, which lives as long as the array because braces initialise the aggregate directly.
        const std::string& content;
        const char* type;
    } cases[] = {
        {"a.tqh", kZstdHeader, "application/x-velkor-tqh"},
        {"B.TQM", kZstdHeader, "application/x-velkor-tqm"},
        {"c.tq", kZstdHeader, "application/x-velkor-tq"},
        {"d.tq.zip", kZip, "application/x-velkor-tq-zip"},
        {"e.zip", kZip, "application/zip"},
        {"restored", kZstdHeader, "application/x-velkor-tq"},
        {"empty.tqh", "", "application/x-velkor-tqh"},
    };
    for (const auto& c : cases) EXPECT_EQ(type_of(c.name, c.content), c.type) << c.name;
}

// inherits() climbs from a type to its parents, so a program registered for the parent also gets
// the child. The last check makes sure that the ZIP parentage belongs to the nested type and has
// not reached the plain one.
TEST_F(FileTypesTest, TheModesAreKindsOfThePlainTypeAndTheNestedOneAKindOfZip) {
    const QMimeDatabase db;
    EXPECT_TRUE(db.mimeTypeForName("application/x-velkor-tqh").inherits("application/x-velkor-tq"));
    EXPECT_TRUE(db.mimeTypeForName("application/x-velkor-tqm").inherits("application/x-velkor-tq"));
    EXPECT_TRUE(db.mimeTypeForName("application/x-velkor-tq-zip").inherits("application/zip"));
    EXPECT_FALSE(db.mimeTypeForName("application/x-velkor-tq").inherits("application/zip"));
}

QString read(const std::string& p) { return QString::fromStdString(support::read_file(p)); }

TEST_F(FileTypesTest, TheMenuEntryAndTheAppStreamFileNameTypesThatExist) {
    const QString desktop = read(kLinux + "/org.velkor.compression.desktop");
    // With MultilineOption ^ and $ match at line ends, so the key is found wherever it stands in
    // the entry, and the capture stops at the end of its line.
    const QRegularExpressionMatch line = QRegularExpression("^MimeType=(.*)$", QRegularExpression::MultilineOption).match(desktop);
    ASSERT_TRUE(line.hasMatch());
    // Desktop lists may close with a semicolon: "a;b;" must give two names, not a third empty one.
    QStringList listed = line.captured(1).split(';', Qt::SkipEmptyParts);
    QStringList provided;
    auto it = QRegularExpression("<mediatype>([^<]+)</mediatype>").globalMatch(read(kLinux + "/org.velkor.compression.metainfo.xml"));
    while (it.hasNext()) provided << it.next().captured(1);
    // The lists are compared in order, so a type added to one file has to go to the same place in
    // the other.
    EXPECT_EQ(provided, listed);

    const QMimeDatabase db;
    for (const QString& t : listed) EXPECT_TRUE(db.mimeTypeForName(t).isValid()) << t.toStdString();

    // Every kind the engine reads is offered to the window, as the desktop names it by its
    // ending.
    auto handled = [&](const QMimeType& type) {
        // A type counts as handled when it or one of its ancestors is listed, so a mode's own type
        // passes through its plain parent.
        for (const QString& t : listed) {
            if (type.inherits(t)) return true;
        }
        return false;
    };
    for (const char* name : {"a.tqh", "a.tqm", "a.tq", "a.tq.zip", "a.zip", "a.tar", "a.tar.gz", "a.tgz",
                             "a.tar.bz2", "a.tar.xz", "a.tar.zst", "a.7z", "a.rar", "a.iso", "a.cpio",
                             "a.gz", "a.bz2", "a.xz", "a.zst"}) {
        // None of these files exist. MatchExtension looks at the name alone, so nothing is opened.
        const QMimeType type = db.mimeTypeForFile(QString::fromLatin1(name), QMimeDatabase::MatchExtension);
        EXPECT_TRUE(handled(type)) << name << " is " << type.name().toStdString();
    }
}

// The file managers' menus call the window's verbs, with every selected file in one list, on
// the types the window reads; their texts are the product's.
TEST_F(FileTypesTest, TheFileManagersMenusCallTheWindowsVerbs) {
    const QString desktop = read(kLinux + "/org.velkor.compression.desktop");
    // Kept as one string with its semicolons, since the menus below must carry the same list in
    // the same order.
    const QString archive_types =
        QRegularExpression("^MimeType=(.*)$", QRegularExpression::MultilineOption).match(desktop).captured(1);
    const struct {
        const char* file;
        const char* name;
        const char* exec;
        bool on_archives;
    } menus[] = {
        {"velkor-compression-dolphin.desktop", "Compress with Velkor Compression\u2026", "--compress %F", false},
        {"velkor-compression-dolphin-extract.desktop", "Extract here", "--extract-here %F", true},
        {"velkor-compression-dolphin-extract.desktop", "Extract to NAME/", "--extract-to-folder %F", true},
        {"velkor-compress.nemo_action", "Compress with Velkor Compression\u2026", "--compress %F", false},
        {"velkor-extract-here.nemo_action", "Extract here", "--extract-here %F", true},
        {"velkor-extract-to-folder.nemo_action", "Extract to NAME/", "--extract-to-folder %F", true},
        {"velkor-compress.caja.desktop", "Compress with Velkor Compression\u2026", "--compress %F", false},
        {"velkor-extract-here.caja.desktop", "Extract here", "--extract-here %F", true},
        {"velkor-extract-to-folder.caja.desktop", "Extract to NAME/", "--extract-to-folder %F", true},
        {"org.velkor.compression.desktop", "Compress with Velkor Compression\u2026", "--compress %F", false},
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.file);
        const QString text = read(kLinux + "/" + m.file);
        const QString name = QString::fromUtf8(m.name);
        // The newlines on both sides make this a match of the whole line: "Name=Extract here" is
        // not satisfied by a longer text or by a key that merely ends in "Name".
        EXPECT_TRUE(text.contains("\nName=" + name + "\n")) << m.name;
        EXPECT_TRUE(text.contains("\nExec=velkor-compression " + QString::fromLatin1(m.exec) + "\n")) << m.exec;
        if (m.on_archives) EXPECT_TRUE(text.contains(archive_types)) << "not on every archive type";
    }
}

}  // namespace
}  // namespace velkor::packaging
