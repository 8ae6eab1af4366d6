// Small helpers for building the window: sizes counted in characters, spacing outside a
// widget, masked entries, and the values bound to widgets.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QBoxLayout;
class QWidget;

namespace velkor::ui {

/// Gives `w` the width of `chars` average characters of its font, plus its frame, where there
/// is room; in a narrow window it may shrink to a third of that.
void set_width_chars(QWidget* w, int chars);

/// An entry that asks for the width of a number of average characters (set_width_chars) and
/// gives way down to a third of it.
class CharEntry final : public QLineEdit {
public:
    CharEntry(int chars, QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int chars_;
};

/// A one-line label that shows as much of its text as fits, with "…" in the middle for the
/// rest (the two ends of a path stay), and the whole text as its tip.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(const QString& text, QWidget* parent);
    void set_full_text(const QString& text);
    const QString& full_text() const noexcept { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    QString full_;
};

/// Adds `w` to `layout` with `outside` pixels of space around it (left, top, right, bottom).
/// `alignment` places it within its cell; 0 lets it stretch across.
void add_padded(QBoxLayout* layout, QWidget* w, QMargins outside, Qt::Alignment alignment = {},
                int stretch = 0);

/// Shows each typed character of `entry` as "*".
void make_masked(QLineEdit* entry);

/// A text value shown by a widget: reading gives what the widget holds now, writing changes
/// what it shows; typing into the widget changes the value at once.
class TextVar {
public:
    TextVar() = default;
    TextVar(std::function<QString()> getter, std::function<void(const QString&)> setter)
        : get_(std::move(getter)), set_(std::move(setter)) {}

    static TextVar of(QLineEdit* entry);
    static TextVar of(QLabel* label);

    QString get() const { return get_ ? get_() : QString(); }
    void set(const QString& value) const {
        if (set_) set_(value);
    }

private:
    std::function<QString()> get_;
    std::function<void(const QString&)> set_;
};

/// A whole number held by an entry as text.
class IntVar {
public:
    IntVar() = default;
    explicit IntVar(QLineEdit* entry) : text_(TextVar::of(entry)) {}

    /// The entry's text read as a whole number (white space around it and a sign allowed), or
    /// nothing when it does not read as one.
    std::optional<std::int64_t> get() const;
    void set(std::int64_t value) const { text_.set(QString::number(value)); }
    const TextVar& text() const { return text_; }

private:
    TextVar text_;
};

}  // namespace velkor::ui
