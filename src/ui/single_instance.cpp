#include "ui/single_instance.hpp"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <memory>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace velkor::ui {

namespace {

// A hand-over is one message: a 4-byte big-endian length, then that many bytes: the header
// line, the verb and each path in UTF-8 (the engines' form on every platform; on Windows, whose names
// are UTF-16, the local 8-bit encoding would be the ANSI code page, which loses characters),
// every one ended by a NUL (which no path contains). The window answers with one byte once it
// has the paths.
const QByteArray kHeader = QByteArrayLiteral("velkor-compression open 2");
constexpr char kAnswer = 'K';
// Far more than any command line holds; a longer claim is not read at all.
constexpr quint32 kMaxMessage = 16u << 20;

QByteArray encode_path(const QString& path) { return path.toUtf8(); }

QString decode_path(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

QByteArray encode(const OpenRequest& request) {
    QByteArray body = kHeader;
    body.append('\0');
    body.append(request.verb.toUtf8());
    body.append('\0');
    for (const QString& p : request.paths) {
        body.append(encode_path(p));
        body.append('\0');
    }
    QByteArray message(4, '\0');
    qToBigEndian(static_cast<quint32>(body.size()), message.data());
    return message + body;
}

// The request of a complete body, or nothing when it is not a hand-over.
std::optional<OpenRequest> decode(const QByteArray& body) {
    if (body.isEmpty() || !body.endsWith('\0')) return std::nullopt;
    QList<QByteArray> parts = body.chopped(1).split('\0');
    if (parts.size() < 2 || parts.front() != kHeader) return std::nullopt;
    OpenRequest request;
    request.verb = QString::fromUtf8(parts[1]);
    for (qsizetype i = 2; i < parts.size(); ++i) request.paths.append(decode_path(parts[i]));
    return request;
}

// Where a name without a folder lives, as QLocalServer places it.
QString socket_file(const QString& name) {
    return QDir::isAbsolutePath(name) ? name : QDir::tempPath() + QLatin1Char('/') + name;
}

// True when the socket there belongs to this user; a socket another user left in a shared
// folder is neither told anything nor removed.
bool is_own_socket(const QString& name) {
#ifdef _WIN32
    (void)name;
    return true;
#else
    try {
        const std::optional<core::FileInfo> info =
            core::file_info(socket_file(name).toStdString(), false);
        return info && info->type == core::FileType::Other && info->owned_by_user;
    } catch (const core::Error&) {
        return false;
    }
#endif
}

}  // namespace

QString SingleInstance::default_name() {
#ifdef _WIN32
    return QStringLiteral("velkor-compression-") + qEnvironmentVariable("USERNAME");
#else
    return socket_file(QStringLiteral("velkor-compression-") + QString::number(::getuid()));
#endif
}

SingleInstance::SingleInstance(QString name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::hand_over(const OpenRequest& request, int timeout_ms) const {
    if (!is_own_socket(name_)) return false;
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeout_ms)) return false;
    socket.write(encode(request));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeout_ms)) return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeout_ms)) return false;
    }
    char answer = 0;
    return socket.getChar(&answer) && answer == kAnswer;
}

bool SingleInstance::listen(std::function<void(const OpenRequest&)> on_request) {
    close();
    on_request_ = std::move(on_request);
#ifndef _WIN32
    // Qt puts its socket in place with a rename, which would silently replace one in use.
    // Something there is a window that answers (started a moment ago), or a socket left by
    // one that ended without closing; only the second, and only our own, is replaced.
    if (core::path_exists(socket_file(name_).toStdString())) {
        if (!is_own_socket(name_)) return false;
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(1000)) return false;
        QLocalServer::removeServer(name_);
    }
#else
    // A second listener under the same pipe name would be one more instance of the pipe, and
    // a later start might reach either window: a window that answers keeps the name.
    {
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(1000)) return false;
    }
#endif
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name_)) return false;
    QLocalServer* s = server.get();
    QObject::connect(s, &QLocalServer::newConnection, s, [this, s] {
        while (QLocalSocket* peer = s->nextPendingConnection()) {
            auto received = std::make_shared<QByteArray>();
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, received] {
                received->append(peer->readAll());
                if (received->size() < 4) return;
                const quint32 length = qFromBigEndian<quint32>(received->constData());
                if (length > kMaxMessage || received->size() > 4 + qsizetype(length)) {
                    peer->abort();
                    peer->deleteLater();
                    return;
                }
                if (received->size() < 4 + qsizetype(length)) return;
                const std::optional<OpenRequest> request = decode(received->mid(4));
                if (!request) {
                    peer->abort();
                    peer->deleteLater();
                    return;
                }
                // The start hangs up once it has read the answer: a pipe closed from this end
                // at once can lose the answer on its way (seen under Wine), and the start
                // would then open a window of its own after all.
                peer->putChar(kAnswer);
                peer->flush();
                if (on_request_) on_request_(*request);
            });
        }
    });
    server_ = std::move(server);
    return true;
}

void SingleInstance::close() {
    if (server_) server_->close();
    server_.reset();
}

}  // namespace velkor::ui
