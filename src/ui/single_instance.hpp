// One window per user: the first start listens on a local socket under a per-user name; a
// later start hands its paths to that window and ends instead of opening a second one.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;

namespace velkor::ui {

/// What a start of the program asks of the window: a verb of its command line ("" to open the
/// paths, "compress", "extract-here", "extract-to-folder") and its paths, in order.
struct OpenRequest {
    QString verb;
    QStringList paths;
    bool operator==(const OpenRequest&) const = default;
};

class SingleInstance {
public:
    /// The name the window listens under: "velkor-compression-{user id}" in the system
    /// temporary folder (a named pipe with the user's name on Windows).
    static QString default_name();

    explicit SingleInstance(QString name = default_name());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const QString& name() const noexcept { return name_; }

    /// Sends `paths` to the window listening under the name and waits up to `timeout_ms` for
    /// it to confirm. True when it did; false when no window of this user listens there (or it
    /// did not answer), so the caller opens its own.
    bool hand_over(const OpenRequest& request, int timeout_ms = 5000) const;
    bool hand_over(const QStringList& paths, int timeout_ms = 5000) const {
        return hand_over(OpenRequest{{}, paths}, timeout_ms);
    }

    /// Listens under the name; `on_request` runs on this thread for each hand-over, with the
    /// verb and the paths in the order given (possibly none). A stale name left by a window that ended
    /// without closing is taken over. False when the name cannot be taken (another user's
    /// socket, say); the window then simply runs on its own.
    bool listen(std::function<void(const OpenRequest&)> on_request);
    bool listen(std::function<void(const QStringList&)> on_paths) {
        return listen([on_paths = std::move(on_paths)](const OpenRequest& r) { on_paths(r.paths); });
    }

    /// Stops listening and removes the socket, so the next start opens a window of its own.
    void close();

private:
    QString name_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(const OpenRequest&)> on_request_;
};

}  // namespace velkor::ui
