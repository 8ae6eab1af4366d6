// The background jobs.
#include <QPointer>

#include "ui/main_app.hpp"

namespace velkor::ui {

struct JobContext::Link {
    QPointer<MainApp> app;
};

MainApp::~MainApp() = default;

void MainApp::start_compress() {}
void MainApp::cancel_job() {}
void MainApp::start_decompress() {}
void MainApp::start_split() {}
void MainApp::start_join() {}

QString MainApp::_ask_password(const QString& prompt) { return dialogs->ask_password(root, prompt); }

}  // namespace velkor::ui
