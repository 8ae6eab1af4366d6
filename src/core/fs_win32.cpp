// The file-system layer on Windows. What is here so far: the platform's folders, opening a
// folder in Explorer, the processor and memory counts. The file and folder operations of
// fs.hpp are not built for Windows yet.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <string_view>
#include <thread>

#include "core/fs.hpp"
#include "core/platform.hpp"

namespace velkor::core {

namespace {

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                              n, nullptr, nullptr);
    }
    return out;
}

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

// A variable of the process's environment in UTF-8 (getenv gives the ANSI code page's bytes).
std::string environment(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD written = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(written < n ? written : 0);
    return to_utf8(value);
}

}  // namespace

std::string home_folder() {
    if (std::string home = environment(L"USERPROFILE"); !home.empty()) return home;
    PWSTR path = nullptr;
    std::string home;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) home = to_utf8(path);
    ::CoTaskMemFree(path);
    return home.empty() ? "." : home;
}

std::string temp_folder() {
    // TMP, else TEMP, else USERPROFILE, else the Windows folder; without the final backslash.
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return ".";
    std::wstring path(buf, n);
    if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return to_utf8(path);
}

bool _start_file_manager(const std::string& folder) {
    // The shell opens the folder in Explorer and returns; nothing is waited for.
    const std::wstring path = to_wide(folder);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

unsigned hardware_threads() noexcept {
    // The processors of the affinity mask (within the process's processor group).
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::uint64_t physical_memory() noexcept {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status)) return status.ullTotalPhys;
    return std::uint64_t{4} << 30;
}

}  // namespace velkor::core

#endif  // _WIN32
