#include "ui/widgets.hpp"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QWidget>

#include <algorithm>

namespace velkor::ui {

namespace {

constexpr int kEntryFrame = 12;  // an entry's frame and text margins

int chars_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).averageCharWidth() * chars + kEntryFrame;
}

}  // namespace

void set_width_chars(QWidget* w, int chars) {
    w->ensurePolished();  // the theme may change the font
    // Its width when there is room; a narrow window shrinks it, down to a third.
    w->setMaximumWidth(chars_width(w, chars));
    w->setMinimumWidth(chars_width(w, std::max(6, chars / 3)));
    w->setSizePolicy(QSizePolicy::Expanding, w->sizePolicy().verticalPolicy());
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    set_full_text(text);
}

void ElidedLabel::set_full_text(const QString& text) {
    full_ = text;
    setToolTip(text);
    refresh();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refresh();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refresh();
}

void ElidedLabel::refresh() {
    const int room = contentsRect().width() - 2 * margin() - std::max(indent(), 0);
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(room, 0));
    if (shown != text()) setText(shown);
}

CharEntry::CharEntry(int chars, QWidget* parent) : QLineEdit(parent), chars_(chars) {
    set_width_chars(this, chars);
}

QSize CharEntry::sizeHint() const {
    return {chars_width(this, chars_), QLineEdit::sizeHint().height()};
}

QSize CharEntry::minimumSizeHint() const {
    return {chars_width(this, std::max(6, chars_ / 3)), QLineEdit::minimumSizeHint().height()};
}

void add_padded(QBoxLayout* layout, QWidget* w, QMargins outside, Qt::Alignment alignment,
                int stretch) {
    // A one-widget box carries the outside spacing, so the widget itself keeps its own size.
    const bool vertical = layout->direction() == QBoxLayout::TopToBottom ||
                          layout->direction() == QBoxLayout::BottomToTop;
    auto* box = new QBoxLayout(vertical ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    box->setContentsMargins(outside);
    box->setSpacing(0);
    box->addWidget(w, 0, alignment);
    layout->addLayout(box, stretch);
}

namespace {

// The style decides the mask character, and a style sheet cannot override it once the
// application has one of its own; this pins it to "*" under every style and theme.
class StarMaskStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

}  // namespace

void make_masked(QLineEdit* entry) {
    auto* style = new StarMaskStyle;
    style->setParent(entry);
    entry->setStyle(style);
    entry->setEchoMode(QLineEdit::Password);
}

TextVar TextVar::of(QLineEdit* entry) {
    return {[entry] { return entry->text(); }, [entry](const QString& v) { entry->setText(v); }};
}

TextVar TextVar::of(QLabel* label) {
    return {[label] { return label->text(); }, [label](const QString& v) { label->setText(v); }};
}

std::optional<std::int64_t> IntVar::get() const {
    bool ok = false;
    const qint64 v = text_.get().trimmed().toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return v;
}

}  // namespace velkor::ui
