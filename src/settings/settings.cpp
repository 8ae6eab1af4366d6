/*
 * Defines the shared archive mode table and its linear, exact-match key lookups.
 */
#include "settings/settings.hpp"

namespace velkor::settings {

ModeTable MODES({
    {"tqh", {".tqh", "zstd", 22}},
    {"tqm", {".tqm", "zstd", 19}},
    {"tq", {".tq", "zstd", 14}},
    {"zip", {".zip", "zip", std::nullopt}},
    {"tqzip", {".tq.zip", "tqzip", 10}},
});

// Duplicate keys are not rejected; the first entry wins.
const Mode* ModeTable::find(const std::string& key) const noexcept {
    for (const Entry& e : entries_) {
        if (e.first == key) return &e.second;
    }
    return nullptr;
}

// The pointer reaches into the table itself, so a level set through it shows in later lookups.
Mode* ModeTable::find(const std::string& key) noexcept {
    for (Entry& e : entries_) {
        if (e.first == key) return &e.second;
    }
    return nullptr;
}

// Returns copies, so changing them leaves the table intact.
std::vector<std::string> ModeTable::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.first);
    return out;
}

}  // namespace velkor::settings
