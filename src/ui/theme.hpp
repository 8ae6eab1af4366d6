// The look of the window: the flat theme on a light ground, its dark counterpart, and which of
// the two the desktop asks for.
#pragma once

#include <QPalette>
#include <QString>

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
/// Stands in for the desktop's palette (tests: a dark desktop).
void set_desktop_palette(const QPalette& palette);

/// Applies a theme to the whole program.
class Theme {
public:
    Theme(std::optional<QString> light, std::optional<QString> dark);

    /// Applies the light or the dark theme as `choice` says; gives back whether it is dark.
    bool apply(ThemeChoice choice);
    bool dark() const noexcept { return dark_; }
    bool has_sheet() const noexcept { return light_.has_value(); }

private:
    std::optional<QString> light_;
    std::optional<QString> dark_sheet_;
    bool dark_ = false;
};

}  // namespace velkor::ui
