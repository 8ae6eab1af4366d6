#include "ui/theme.hpp"

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>

#include "core/paths.hpp"

namespace velkor::ui {

QString theme_choice_key(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::Light: return QStringLiteral("light");
        case ThemeChoice::Dark: return QStringLiteral("dark");
        case ThemeChoice::System: break;
    }
    return QStringLiteral("system");
}

ThemeChoice theme_choice_from_key(const QString& key) {
    if (key == QLatin1String("light")) return ThemeChoice::Light;
    if (key == QLatin1String("dark")) return ThemeChoice::Dark;
    return ThemeChoice::System;
}

bool is_dark_palette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

bool desktop_prefers_dark(const QPalette& system_palette) {
    if (is_dark_palette(system_palette)) return true;
#ifdef _WIN32
    // Qt's Windows style keeps a light palette in the dark app mode; the mode itself is read.
    const QSettings personalize(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\"
                       "Personalize"),
        QSettings::NativeFormat);
    const QVariant light = personalize.value(QStringLiteral("AppsUseLightTheme"));
    if (light.isValid() && light.toInt() == 0) return true;
#endif
    return false;
}

namespace {

QPalette palette_of(QColor window, QColor base, QColor alternate, QColor text, QColor button,
                    QColor highlight, QColor disabled_text) {
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, alternate);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled_text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, highlight);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled_text);
    }
    return p;
}

}  // namespace

QPalette light_palette() {
    return palette_of(QColor(0xffffff), QColor(0xffffff), QColor(0xf5f7f8), QColor(0x2c3e50),
                      QColor(0xecf0f1), QColor(0x0f7a65), QColor(0x7b8a8b));
}

QPalette dark_palette() {
    return palette_of(QColor(0x222222), QColor(0x2b2b2b), QColor(0x303030), QColor(0xecf0f1),
                      QColor(0x303030), QColor(0x00745a), QColor(0x8a8a8a));
}

std::optional<QString> load_dark_theme(const std::string& root) {
    const std::string path = core::join_path(core::join_path(root, "themes"), "flatly-dark.qss");
    QFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString sheet = QString::fromUtf8(file.readAll());
    if (file.error() != QFileDevice::NoError || sheet.trimmed().isEmpty()) return std::nullopt;
    return sheet;
}

namespace {

std::optional<QPalette>& desktop_palette_slot() {
    static std::optional<QPalette> palette;
    return palette;
}

}  // namespace

QPalette desktop_palette() {
    std::optional<QPalette>& slot = desktop_palette_slot();
    if (!slot) slot = QApplication::palette();
    return *slot;
}

void set_desktop_palette(const QPalette& palette) { desktop_palette_slot() = palette; }

Theme::Theme(std::optional<QString> light, std::optional<QString> dark)
    : light_(std::move(light)), dark_sheet_(std::move(dark)) {
    (void)desktop_palette();  // taken before the first theme replaces it
}

bool Theme::apply(ThemeChoice choice) {
    const QPalette system = desktop_palette();
    const bool system_dark = desktop_prefers_dark(system);
    dark_ = choice == ThemeChoice::Dark || (choice == ThemeChoice::System && system_dark);
    // The system's own palette where it matches the look; otherwise the look's own.
    if (dark_ == is_dark_palette(system)) {
        QApplication::setPalette(system);
    } else {
        QApplication::setPalette(dark_ ? dark_palette() : light_palette());
#ifdef _WIN32
        // The Windows styles draw with their own colours; Fusion follows the palette.
        if (dark_) QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#endif
    }
    const std::optional<QString>& sheet = dark_ && dark_sheet_ ? dark_sheet_ : light_;
    // A dark look without its sheet keeps the palette alone: the light sheet's dark text would
    // stand on the dark ground.
    if (dark_ && !dark_sheet_) {
        qApp->setStyleSheet(QString());
    } else {
        qApp->setStyleSheet(sheet ? *sheet : QString());
    }
    return dark_;
}

}  // namespace velkor::ui
