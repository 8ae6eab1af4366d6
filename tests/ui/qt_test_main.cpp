// The widget tests' entry: one QApplication on the main thread for every test. The offscreen
// platform is the default, so listing the tests needs no display either.
#include <gtest/gtest.h>

#include <QApplication>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#endif

int main(int argc, char** argv) {
    // Under Wine no QT_ variable of the host reaches the program (ctest's ENV neither).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef _WIN32
    // The offscreen platform's fonts on Windows: the files the build put beside the program.
    if (qEnvironmentVariableIsEmpty("QT_QPA_FONTDIR")) {
        wchar_t self[MAX_PATH];
        const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            const std::filesystem::path fonts = std::filesystem::path(self).parent_path() / "fonts";
            if (std::filesystem::is_directory(fonts)) {
                qputenv("QT_QPA_FONTDIR", QString::fromStdWString(fonts.wstring()).toUtf8());
            }
        }
    }
#endif
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
