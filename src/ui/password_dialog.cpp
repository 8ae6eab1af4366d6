/*
 * Lays out a password prompt in its constructor and hands the typed text back by way of the
 * dialog's result code. The click handlers of the two buttons end the dialog through accept() or
 * reject(), and answer() looks at the entry only when the result is Accepted. A caller therefore
 * runs the dialog to its end first and asks for the answer afterwards.
 */
#include "ui/password_dialog.hpp"

#include <QHBoxLayout>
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

    entry = new CharEntry(40, this);
    entry->setObjectName(QStringLiteral("password_entry"));
    make_masked(entry);
    entry->setToolTip(QStringLiteral("The password given when the archive was made, exactly as typed then"));
    prompt_label->setBuddy(entry);
    add_padded(layout, entry, {12, 0, 12, 8});

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    ok_button->setObjectName(QStringLiteral("password_ok"));
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_button->setObjectName(QStringLiteral("password_cancel"));
    // Push buttons in a dialog are auto-default and would take over Enter on getting the focus;
    // with Cancel out of that, OK keeps the key.
    cancel_button->setAutoDefault(false);
    // Enter in the entry is OK.
    ok_button->setDefault(true);
    ok_button->setProperty("primary", true);
    row->addWidget(ok_button);
    row->addSpacing(6);
    row->addWidget(cancel_button);
    layout->addSpacing(6);
    layout->addLayout(row);
    layout->setAlignment(row, Qt::AlignHCenter);
    layout->addSpacing(12);

    connect(ok_button, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { reject(); });
    entry->setFocus(Qt::OtherFocusReason);
}

QString PasswordDialog::answer() const { return result() == QDialog::Accepted ? entry->text() : QString(); }

// Escape, Cancel and the close control all end up here: nothing typed is given back.
void PasswordDialog::reject() {
    // Cleared before the base class ends the dialog, so whatever runs on its rejected signal
    // already finds the entry empty.
    entry->clear();
    QDialog::reject();
}

}  // namespace velkor::ui
