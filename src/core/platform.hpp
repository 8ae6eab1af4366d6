// What the engines and programs need of the platform beyond files: home and temporary folders,
// temporary files and folders, opening a folder in the file manager, the machine's threads and
// memory, the program's own path and arguments, the console.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::core {

/// The user's home folder: HOME, else the password database's entry (on Windows USERPROFILE,
/// else the profile folder the shell knows).
std::string home_folder();

/// The system temporary folder: TMPDIR when set and not empty, else "/tmp" (on Windows
/// GetTempPathW's folder: TMP, TEMP, USERPROFILE or the Windows folder).
std::string temp_folder();

/// Creates a fresh folder with a unique name in the system temporary folder and returns its
/// path. Throws FileSystemError on failure.
std::string make_temp_dir(const std::string& prefix = "velkor-");

/// Creates an empty file with a unique name in the system temporary folder (closed again) and
/// returns its path. Throws FileSystemError on failure.
std::string make_temp_file(const std::string& prefix = "velkor-", const std::string& suffix = "");

/// A temporary folder removed with everything in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "velkor-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

/// Starts the file manager on `folder` without waiting for it; returns false when it could not
/// be started.
using OpenFolderFn = std::function<bool(const std::string& folder)>;

/// Calls the current open-folder function (by default `xdg-open folder`, without a shell;
/// ShellExecuteW's "open" on Windows).
bool open_folder(const std::string& folder);

/// Replaces the open-folder function and returns the previous one; an empty function restores
/// the default.
OpenFolderFn set_open_folder(OpenFolderFn fn);

/// The platform's way of opening a folder (xdg-open; the shell on Windows), not waiting for it.
bool _start_file_manager(const std::string& folder);

/// The number of hardware threads this process may run on (its CPU affinity), at least 1.
unsigned hardware_threads() noexcept;

/// The memory of the machine in bytes, as the smaller of its RAM and a cgroup limit; 4 GiB when
/// it cannot be told.
std::uint64_t physical_memory() noexcept;

/// The running program's own file, absolute, links resolved (`argv0` serves where the
/// platform cannot tell).
std::string program_path(const char* argv0);

/// The program's arguments (argv[0] included) in UTF-8: argv itself on POSIX; on Windows the
/// wide command line's, whatever the ANSI code page would make of them. There a console on
/// standard output or error is also switched to UTF-8 for the life of the process.
std::vector<std::string> program_arguments(int argc, char** argv);

/// The system's name and release as its kernel gives them ("Linux", "6.1.0-18-amd64";
/// "Windows", "10.0.19045"); nullopt when they cannot be told.
struct SystemName {
    std::string name;
    std::string release;
};
std::optional<SystemName> system_name();

/// A program without a console of its own (a window program on Windows), started from one,
/// writes its lines to that console unless its outputs go elsewhere already. Elsewhere it does
/// nothing.
void use_parent_console();

/// Windows: the process draws at each monitor's scale (per-monitor awareness, else the older
/// system-wide call); the result is not examined. Elsewhere: nothing.
void set_dpi_awareness();

/// Catches the console's interrupt (Ctrl+C, and Ctrl+Break on Windows) from now on instead of
/// ending the process: an interrupt is held until on_console_interrupt gives it a handler.
void catch_console_interrupt();

/// Runs `handler` once, on a thread of its own, at the first interrupt that
/// catch_console_interrupt caught (at once when one came already). Without that call first,
/// nothing.
void on_console_interrupt(std::function<void()> handler);

/// A thread, as interrupt_call() names it.
using ThreadHandle = std::thread::native_handle_type;
/// The calling thread.
ThreadHandle this_thread() noexcept;
/// Whether `a` and `b` are the same thread.
bool same_thread(ThreadHandle a, ThreadHandle b) noexcept;

/// Readies interrupt_call() (takes its signal, where the system has signals and the process
/// gave it no use of its own); call it before the threads whose calls may be ended start.
void ready_call_interrupts() noexcept;
/// Runs `call` on this thread unless `stopped` is set first. Where the system has signals,
/// interrupt_call() from another thread ends it outright: only for pure computation on memory
/// of the caller's, which allocates nothing and takes no lock, and whose state the caller
/// throws away when it was ended. False when it did not run or was ended.
bool run_interruptible(const std::atomic<bool>& stopped, const std::function<void()>& call);
/// Ends the run_interruptible() call `thread` is in; a thread no longer in one ignores it.
/// Elsewhere nothing: the call runs to its end.
void interrupt_call(ThreadHandle thread) noexcept;

/// `size` bytes of memory for unmap_pages() to give back; where the system can, in pages of
/// their own given back at once (large pages where it grants them). Throws std::bad_alloc.
void* map_pages(std::size_t size);
void unmap_pages(void* pages, std::size_t size) noexcept;
/// Gives what the allocator holds free back to the system, where it can.
void trim_heap() noexcept;

}  // namespace velkor::core
