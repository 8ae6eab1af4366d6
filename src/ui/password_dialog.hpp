// The password prompt of the extract job.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velkor::ui {

/// "Password required": the prompt, a masked entry that has the keyboard focus, and the
/// buttons "OK" (also Enter) and "Cancel" (also Escape and the window's close control). OK
/// gives back what was typed, exactly; every way of cancelling gives back the empty text. The
/// dialog is application-modal (the input grab).
class PasswordDialog final : public QDialog {
public:
    explicit PasswordDialog(QWidget* parent, const QString& prompt = QStringLiteral("Enter password:"));

    /// What was typed when the dialog was accepted; empty while it is open and after a cancel.
    QString answer() const;

    QLabel* prompt_label;
    QLineEdit* entry;
    QPushButton* ok_button;
    QPushButton* cancel_button;

protected:
    void reject() override;
};

}  // namespace velkor::ui
