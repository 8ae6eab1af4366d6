/*
 * Gathers the optional parts of the window into one Components value. A theme that can't be loaded
 * is left empty instead of stopping the start.
 */
#include "ui/components.hpp"

#include <QFile>
#include <QSettings>

#include "core/paths.hpp"
#include "ui/theme.hpp"

namespace velkor::ui {

std::optional<QString> load_theme(const std::string& root) {
    const std::string path = core::join_path(core::join_path(root, "themes"), "flatly.qss");
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString sheet = QString::fromUtf8(file.readAll());
    // readAll reports a failure only through error(), so a sheet cut short by a read error is
    // refused here.
    if (file.error() != QFileDevice::NoError || sheet.trimmed().isEmpty()) return std::nullopt;
    return sheet;
}

QString default_settings_file() {
    // The QSettings object is made only to ask which path Qt uses for this user's INI file.
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Velkor"),
                     QStringLiteral("Velkor Compression"))
        .fileName();
}

Components engine_components() {
    Components c;
    c.engines = engine_calls();
    return c;
}

Components load_components(const std::string& root) {
    Components c = engine_components();
    c.theme = load_theme(root);
    c.theme_dark = load_dark_theme(root);
    c.dnd = true;
    c.settings_file = default_settings_file();
    return c;
}

}  // namespace velkor::ui
