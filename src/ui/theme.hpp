// The look of the window: the flat theme on a light ground, its dark counterpart, and which of
// the two the desktop asks for.
#pragma once

#include <QObject>
#include <QPalette>
#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace velkor::ui {

/// The user's choice in Settings.
enum class ThemeChoice { System, Light, Dark };

/// "system", "light" or "dark", as kept in the settings file.
QString theme_choice_key(ThemeChoice choice);
/// The choice a kept key names; anything else is System.
ThemeChoice theme_choice_from_key(const QString& key);

/// True when `palette` is a dark one: its window colour darker than its text.
bool is_dark_palette(const QPalette& palette);

/// True when the desktop asks programs for a dark look: a dark system palette, or on Windows
/// the app mode "Dark".
bool desktop_prefers_dark(const QPalette& system_palette);

/// The palettes the two themes stand on, for widgets no style-sheet rule covers.
QPalette light_palette();
QPalette dark_palette();

/// The dark style sheet at `root`/themes/flatly-dark.qss, or nothing when it is missing,
/// unreadable or empty.
std::optional<QString> load_dark_theme(const std::string& root);

/// The palette the desktop gave the program: the application's palette when this is first
/// asked, before any theme replaced it, unless set_desktop_palette said otherwise.
QPalette desktop_palette();
/// Stands in for the desktop's palette from now on (tests: a dark desktop, or one that turns
/// dark while the window runs).
void set_desktop_palette(const QPalette& palette);

/// Applies a theme to the whole program, and follows the desktop when it switches between
/// light and dark while the program runs (the platform's theme change, a new application
/// palette, or on Qt 6.5 and later the colour scheme's change), as long as the choice is
/// System.
class Theme {
public:
    Theme(std::optional<QString> light, std::optional<QString> dark);
    ~Theme();
    Theme(const Theme&) = delete;
    Theme& operator=(const Theme&) = delete;

    /// Applies the light or the dark theme as `choice` says; gives back whether it is dark.
    bool apply(ThemeChoice choice);
    /// Reads the desktop's palette again and applies the choice in use anew.
    void follow_desktop();
    bool dark() const noexcept { return dark_; }
    bool has_sheet() const noexcept { return light_.has_value(); }
    /// True while the theme itself changes the program's palette or style sheet.
    bool applying() const noexcept { return applying_; }

private:
    std::optional<QString> light_;
    std::optional<QString> dark_sheet_;
    ThemeChoice choice_ = ThemeChoice::System;
    bool dark_ = false;
    bool applying_ = false;
    std::unique_ptr<QObject> watcher_;
};

}  // namespace velkor::ui
