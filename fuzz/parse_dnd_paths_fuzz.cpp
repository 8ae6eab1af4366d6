// Any text as a drop: _parse_dnd_paths gives non-empty items, in the order of the text, each a
// piece of the text that holds no brace and, outside braces, no white space; a text without
// braces gives exactly its white-space separated words.
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "ui/main_app.hpp"

namespace {

bool is_space(char32_t c) { return velkor::core::is_white_space(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data),
                                           static_cast<qsizetype>(size));
    const QStringList items = velkor::ui::_parse_dnd_paths(text);
    const std::u32string all = text.toStdU32String();

    std::size_t from = 0;
    for (const QString& item : items) {
        const std::u32string piece = item.toStdU32String();
        if (piece.empty()) std::abort();
        if (piece.find_first_of(U"{}") != std::u32string::npos) std::abort();
        const std::size_t at = all.find(piece, from);
        if (at == std::u32string::npos) std::abort();  // not a piece of the text, or out of order
        from = at + piece.size();
    }

    if (all.find_first_of(U"{}") == std::u32string::npos) {
        QStringList words;
        std::u32string word;
        for (const char32_t c : all + U' ') {
            if (!is_space(c)) {
                word.push_back(c);
            } else if (!word.empty()) {
                words.append(QString::fromStdU32String(word));
                word.clear();
            }
        }
        if (words != items) std::abort();
    }
    return 0;
}
