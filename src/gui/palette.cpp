/*
 * Fills colours into style sheets by plain text replacement, from a table built on the first call
 * and kept.
 */
#include "gui/palette.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tessarin::gui::palette {

QString themed(const char* sheet) {
    // Longest names first, so that @accent_fill is not read as @accent.
    static const std::vector<std::pair<QString, QString>> roles = [] {
        // A role left out of this table would stay in the sheet as its bare @name.
        std::vector<std::pair<QString, QString>> all = {
            {"canvas", canvas},   {"surface", surface}, {"hover", hover},
            {"line", line},       {"muted", muted},     {"text", text},
            {"accent", accent},   {"accent_fill", accent_fill}, {"on_accent", on_accent},
            {"success", success}, {"success_fill", success_fill}, {"failure", failure},
            {"failure_fill", failure_fill}, {"warning", warning}};
        // With @success replaced first, @success_fill would turn into #3fb950_fill. The @ added
        // afterwards lengthens each name by one and keeps the order.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (auto& [name, value] : all) name.prepend(QLatin1Char('@'));
        return all;
    }();
    QString out = QString::fromUtf8(sheet);
    for (const auto& [name, value] : roles) out.replace(name, value);
    return out;
}

}  // namespace tessarin::gui::palette
