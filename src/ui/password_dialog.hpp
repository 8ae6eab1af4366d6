// The password prompt of the extract job.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velkor::ui {

/// "Password required": the prompt, a masked entry and the buttons "OK" and "Cancel". OK and
/// the window's own close control give back what was typed; Cancel empties the entry first.
/// Return and Escape do nothing. The dialog is application-modal (the input grab).
class PasswordDialog final : public QDialog {
public:
    explicit PasswordDialog(QWidget* parent, const QString& prompt = QStringLiteral("Enter password:"));

    /// The entry's text at this moment.
    QString answer() const;

    QLabel* prompt_label;
    QLineEdit* entry;
    QPushButton* ok_button;
    QPushButton* cancel_button;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;
};

}  // namespace velkor::ui
