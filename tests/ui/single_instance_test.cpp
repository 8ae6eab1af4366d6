// One window per user: a later start hands its paths to the window that listens under the
// same name. Each test listens on this thread (as the window does) and hands over from a thread
// of its own (as the later start does from its own process), under names of its own.
#include <QCoreApplication>
#include <QLocalSocket>
#include <QThread>
#include <QtEndian>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "support.hpp"
#include "ui/main_app.hpp"
#include "ui/single_instance.hpp"
#include "window_fixture.hpp"

namespace velkor::ui::testing {
namespace {

namespace fs = std::filesystem;

// Runs `body` on another thread while this one serves events, and gives back its result.
bool on_other_thread(const std::function<bool()>& body) {
    std::atomic<bool> result{false};
    std::unique_ptr<QThread> thread(QThread::create([&] { result = body(); }));
    thread->start();
    while (!thread->isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    thread->wait();
    QCoreApplication::processEvents();
    return result;
}

bool hand_over(const QString& name, const QStringList& paths) {
    return on_other_thread([&] { return SingleInstance(name).hand_over(paths, 3000); });
}

class SingleInstanceTest : public support::TempDirTest {
protected:
    QString name(const char* n) const { return from_path(path(n)); }

    // Listens under `n`, keeping every list handed over in `received`.
    std::unique_ptr<SingleInstance> window(const char* n, std::vector<QStringList>& received) {
        auto w = std::make_unique<SingleInstance>(name(n));
        EXPECT_TRUE(w->listen([&received](const QStringList& p) { received.push_back(p); }));
        return w;
    }
};

TEST_F(SingleInstanceTest, TheWindowGetsEveryListInOrderAndWhole) {
    std::vector<QStringList> received;
    const auto w = window("s", received);
    const QStringList lists[] = {
        {},
        {QStringLiteral("/home/me/archive.tqh")},
        {QStringLiteral("/a b/{braces} and spaces.txt"), QString::fromUtf8("/\xc3\xbc/\xe6\x97\xa5.tq"),
         QStringLiteral("/line\nbreak"), QStringLiteral("/x/y")},
    };
    for (const QStringList& l : lists) EXPECT_TRUE(hand_over(w->name(), l));

    ASSERT_EQ(received.size(), std::size(lists));
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], lists[i]) << i;
}

TEST_F(SingleInstanceTest, WithoutAWindowTheStartOpensItsOwn) {
    EXPECT_FALSE(hand_over(name("nobody"), {QStringLiteral("/a.tq")}));
}

TEST_F(SingleInstanceTest, WindowsUnderOtherNamesHearNothing) {
    std::vector<QStringList> first, second;
    const auto a = window("a", first);
    const auto b = window("b", second);

    EXPECT_TRUE(hand_over(b->name(), {QStringLiteral("/x")}));

    EXPECT_TRUE(first.empty());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], QStringList{QStringLiteral("/x")});
}

TEST_F(SingleInstanceTest, ASecondWindowDoesNotTakeTheNameOfOneThatAnswers) {
    std::vector<QStringList> first, second;
    const auto a = window("s", first);
    SingleInstance b(name("s"));

    EXPECT_FALSE(b.listen([&second](const QStringList& p) { second.push_back(p); }));
    EXPECT_TRUE(hand_over(name("s"), {QStringLiteral("/x")}));

    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(second.empty());
}

TEST_F(SingleInstanceTest, TheSocketOfAWindowThatEndedWithoutClosingIsTakenOver) {
    SKIP_ON_WINDOWS("a named pipe ends with the process that made it: a killed window leaves "
                    "nothing behind");
#ifndef _WIN32
    // What a killed window leaves: a socket file that nobody accepts on.
    const std::string stale = path("s");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(stale));
    EXPECT_FALSE(hand_over(name("s"), {}));

    std::vector<QStringList> received;
    const auto w = window("s", received);
    EXPECT_TRUE(hand_over(name("s"), {QStringLiteral("/x")}));
    EXPECT_EQ(received.size(), 1u);
#endif
}

TEST_F(SingleInstanceTest, ClosingRemovesTheSocket) {
    std::vector<QStringList> received;
    const auto w = window("s", received);
    // On Windows the window listens on a named pipe, which is no file.
#ifndef _WIN32
    ASSERT_TRUE(fs::is_socket(path("s")));
#endif

    w->close();

    EXPECT_FALSE(fs::exists(path("s")));
    EXPECT_FALSE(hand_over(name("s"), {QStringLiteral("/x")}));
    EXPECT_TRUE(received.empty());
}

TEST_F(SingleInstanceTest, MessagesThatAreNoHandOverAreDroppedAndTheWindowGoesOn) {
    std::vector<QStringList> received;
    const auto w = window("s", received);
    auto length = [](quint32 n) {
        QByteArray bytes(4, '\0');
        qToBigEndian(n, bytes.data());
        return bytes;
    };
    const QByteArray bad[] = {
        length(7) + QByteArray("hello\0\0", 7),                      // another header
        length(3) + QByteArray("abc"),                               // no closing NUL
        length(0xFFFFFFF0u) + QByteArray("velkor-compression open 1"),  // a length far too long
        length(4) + QByteArray("abc\0extra", 9),                     // more than announced
    };
    for (const QByteArray& message : bad) {
        const bool answered = on_other_thread([&] {
            QLocalSocket s;
            s.connectToServer(w->name());
            if (!s.waitForConnected(3000)) return true;
            s.write(message);
            s.waitForBytesWritten(3000);
            // The window hangs up without answering.
            return s.waitForReadyRead(3000) && s.bytesAvailable() > 0;
        });
        EXPECT_FALSE(answered);
    }
    EXPECT_TRUE(received.empty());

    EXPECT_TRUE(hand_over(w->name(), {QStringLiteral("/x")}));
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(SingleInstanceTest, AnotherUsersSocketIsNeitherToldNorTakenOver) {
    SKIP_ON_WINDOWS("the window listens on a named pipe, which is no file to give to another "
                    "user (the pipe's access list admits its own user only)");
#ifndef _WIN32
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the socket to another user";
    std::vector<QStringList> received;
    const auto w = window("s", received);
    ASSERT_EQ(::chown(path("s").c_str(), support::kNobody, support::kNobody), 0);

    EXPECT_FALSE(hand_over(w->name(), {QStringLiteral("/secret/path")}));
    SingleInstance other(w->name());
    EXPECT_FALSE(other.listen([](const QStringList&) {}));

    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(fs::is_socket(path("s")));
#endif
}

TEST_F(SingleInstanceTest, TheDefaultNameIsPerUserInTheTemporaryFolder) {
#ifdef _WIN32
    // A named pipe of the user's name (pipes live in a namespace of their own, not in folders).
    const QString user = qEnvironmentVariable("USERNAME");
    ASSERT_FALSE(user.isEmpty());
    EXPECT_EQ(SingleInstance::default_name(), QStringLiteral("velkor-compression-") + user);
#else
    EXPECT_EQ(SingleInstance::default_name(),
              from_path(tmp()) + QStringLiteral("/velkor-compression-") + QString::number(::getuid()));
#endif
}

}  // namespace
}  // namespace velkor::ui::testing
