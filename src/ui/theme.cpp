#include "ui/theme.hpp"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>
#include <QTimer>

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
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString sheet = QString::fromUtf8(file.readAll());
    if (file.error() != QFileDevice::NoError || sheet.trimmed().isEmpty()) return std::nullopt;
    return sheet;
}

namespace {

struct DesktopPalette {
    std::optional<QPalette> palette;
    bool stand_in = false;  // set_desktop_palette's, not the platform's
};

DesktopPalette& desktop_palette_slot() {
    static DesktopPalette slot;
    return slot;
}

// The desktop's palette as it is now.
void reread_desktop_palette() {
    DesktopPalette& slot = desktop_palette_slot();
    if (slot.stand_in) return;
    // An empty palette leaves the application with the platform's own.
    QApplication::setPalette(QPalette());
    slot.palette = QApplication::palette();
}

// Tells the theme when the desktop may have switched its look: once for each burst of the
// events a switch brings (a theme change for every window, a new palette).
class DesktopWatcher final : public QObject {
public:
    explicit DesktopWatcher(Theme& theme) : theme_(theme) {
        qApp->installEventFilter(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, [this] { later(); });
#endif
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type == QEvent::ThemeChange || type == QEvent::ApplicationPaletteChange) && !theme_.applying()) {
            later();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void later() {
        if (pending_) return;
        pending_ = true;
        QTimer::singleShot(0, this, [this] {
            pending_ = false;
            theme_.follow_desktop();
        });
    }

    Theme& theme_;
    bool pending_ = false;
};

}  // namespace

QPalette desktop_palette() {
    DesktopPalette& slot = desktop_palette_slot();
    if (!slot.palette) slot.palette = QApplication::palette();
    return *slot.palette;
}

void set_desktop_palette(const QPalette& palette) {
    desktop_palette_slot() = {palette, true};
}

Theme::Theme(std::optional<QString> light, std::optional<QString> dark)
    : light_(std::move(light)), dark_sheet_(std::move(dark)) {
    (void)desktop_palette();  // taken before the first theme replaces it
    if (qApp != nullptr) watcher_ = std::make_unique<DesktopWatcher>(*this);
}

Theme::~Theme() = default;

void Theme::follow_desktop() {
    applying_ = true;
    reread_desktop_palette();
    applying_ = false;
    apply(choice_);
}

bool Theme::apply(ThemeChoice choice) {
    choice_ = choice;
    applying_ = true;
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
    const QString wanted = dark_ && !dark_sheet_ ? QString() : sheet.value_or(QString());
    if (qApp->styleSheet() != wanted) qApp->setStyleSheet(wanted);
    applying_ = false;
    return dark_;
}

}  // namespace velkor::ui
