#include "ui/password_dialog.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/widgets.hpp"

namespace velkor::ui {

PasswordDialog::PasswordDialog(QWidget* parent, const QString& prompt) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Password required"));
    setWindowModality(Qt::ApplicationModal);
    setObjectName(QStringLiteral("password_dialog"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    prompt_label = new QLabel(prompt, this);
    add_padded(layout, prompt_label, {12, 12, 12, 6});

    entry = new QLineEdit(this);
    entry->setObjectName(QStringLiteral("password_entry"));
    make_masked(entry);
    set_width_chars(entry, 40);
    add_padded(layout, entry, {12, 0, 12, 8});

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton* b : {ok_button, cancel_button}) {
        // No key closes the prompt, so no button may become the default one.
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    ok_button->setProperty("primary", true);
    row->addWidget(ok_button);
    row->addSpacing(6);
    row->addWidget(cancel_button);
    layout->addSpacing(6);
    layout->addLayout(row);
    layout->setAlignment(row, Qt::AlignHCenter);
    layout->addSpacing(12);

    connect(ok_button, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] {
        entry->clear();
        accept();
    });

    // The prompt leaves the keyboard focus where the window system puts it, not in the entry.
    setFocusPolicy(Qt::StrongFocus);
    setFocus();
}

QString PasswordDialog::answer() const { return entry->text(); }

void PasswordDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// QDialog turns the close control into reject(); here it answers with what was typed, like OK.
void PasswordDialog::reject() { QDialog::accept(); }

}  // namespace velkor::ui
