// The window's parts: the theme, drag and drop, the engines and the settings file. Each is
// looked up once when the program starts; an absent part stays absent for the whole run, and
// tests build the window with any of them missing or replaced.
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "ui/engines.hpp"

namespace velkor::ui {

/// Which optional parts the window has. A default-constructed value has none of them.
struct Components {
    /// The style sheet of the theme "flatly", when it could be read.
    std::optional<QString> theme;
    /// Its dark counterpart, chosen on a dark desktop or in Settings.
    std::optional<QString> theme_dark;
    /// Whether drops on the window are taken.
    bool dnd = false;
    /// The engines; without them every job says its module is missing.
    std::shared_ptr<Engines> engines;
    /// Where the window keeps its settings (an INI file); empty: nothing is kept.
    QString settings_file;
};

/// The settings file of this user's program.
QString default_settings_file();

/// The style sheet at `root`/themes/flatly.qss, or nothing when it is missing, unreadable or
/// empty.
std::optional<QString> load_theme(const std::string& root);

/// The engines this program was built with, and nothing else.
Components engine_components();

/// Everything present for a program whose own files lie in `root`: the theme read from there,
/// drag and drop, the engines and the user's settings file.
Components load_components(const std::string& root);

}  // namespace velkor::ui
