#pragma once

// The window's dark palette, named by role. Style sheets name a colour as
// @role (themed() puts the colour in); painting code takes color(). Changing a
// colour here changes it everywhere it is used.

#include <array>

#include <QColor>
#include <QString>

namespace tessarin::gui::palette {

inline constexpr const char* canvas = "#0d1117";        // the window, the inbox, fields
inline constexpr const char* surface = "#161b22";       // cards, views, the top bar, dialogs, menus
inline constexpr const char* hover = "#1c2128";         // a list row under the pointer
inline constexpr const char* line = "#21262d";          // borders, buttons, a chosen list row
inline constexpr const char* muted = "#8b949e";         // captions, ages, secondary text
inline constexpr const char* text = "#e6edf3";          // names, content, values
inline constexpr const char* accent = "#4f8ef7";        // focus, selection, highlight
inline constexpr const char* accent_fill = "#1f3a6e";   // an accent button's background; a drop row
inline constexpr const char* on_accent = "#ffffff";     // text on the accent; a chosen swatch's ring
inline constexpr const char* success = "#3fb950";       // "Saved ✓", added lines
inline constexpr const char* success_fill = "#0d2a15";  // behind added lines
inline constexpr const char* failure = "#f85149";       // failures, removed lines, the delete button
inline constexpr const char* failure_fill = "#2a0d0d";  // behind removed lines and the delete button
inline constexpr const char* warning = "#d29922";       // the version label

// The tag colours offered when a tag is made or recoloured, with their names.
inline constexpr std::array<const char*, 6> swatches = {"#4f8ef7", "#3fb950", "#f85149",
                                                        "#d29922", "#bc8cff", "#ff7b72"};
inline constexpr std::array<const char*, 6> swatch_names = {"Blue", "Green", "Red", "Yellow", "Purple", "Coral"};

inline QColor color(const char* hex) { return QColor(QLatin1String(hex)); }

// `sheet` with every @role replaced by its colour (a style sheet is built once
// and kept, so this runs once per sheet).
QString themed(const char* sheet);

}  // namespace tessarin::gui::palette
