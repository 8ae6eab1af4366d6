// The file-system layer's code that is the same on every platform: the moves of the types that
// own handles, the choice of a free name, how an output meets what is under its name, the
// bookkeeping of outputs and scratch files, and the registry of temporary files with its
// clean-up on exit and on std::terminate. What the system is asked is each platform's own.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/fs_internal.hpp"
#include "core/paths.hpp"

namespace velkor::core {

namespace {

// ---- the ways out of the process that skip destructors ----

std::terminate_handler g_previous_terminate = nullptr;

// Cleans up first, because std::abort() runs neither destructors nor atexit handlers. The abort at
// the end is reached when no earlier handler was set, or when that handler returns, which a
// terminate handler must not do.
void on_terminate() {
    remove_registered_temporaries();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// The once_flag matters beyond saving work: a second std::set_terminate() would hand back
// on_terminate itself as the previous handler, and on_terminate would then call itself without
// end.
void install_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit([] { remove_registered_temporaries(); });
        g_previous_terminate = std::set_terminate(on_terminate);
        install_platform_cleanup();
    });
}

}  // namespace

// ---- errors and names ----

bool link_stays_inside(std::string_view link, std::string_view target) noexcept {
    if (target.empty() || target.find('\0') != std::string_view::npos) return false;
    if (target.front() == '/' || target.front() == '\\') return false;
    // A second character ':' is enough to refuse, so a plain relative name such as "a:b" is
    // refused too, on every platform.
    if (target.size() >= 2 && target[1] == ':') return false;  // a drive: "C:x" too
    // How deep the link's folder lies below the root.
    std::size_t depth = 0;
    // Each '/' in the link's path stands for one folder above its name: "a/b/l" gives depth 2, and
    // "l" in the root itself gives 0.
    for (std::size_t at = link.find('/'); at != std::string_view::npos; at = link.find('/', at + 1)) {
        ++depth;
    }
    bool named = false;
    std::size_t begin = 0;
    // The bound is inclusive so that the empty part after a trailing separator is still read. The
    // last round sets begin to size() + 1, which ends the loop.
    while (begin <= target.size()) {
        std::size_t end = target.find_first_of("/\\", begin);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view part = target.substr(begin, end - begin);
        if (part == "..") {
            // For the link "a/b/l", the target "../../x" takes depth from 2 to 0 and passes, while
            // "../../../x" meets depth 0 at its third ".." and is refused. "x/../y" is refused
            // because a name came before the "..".
            if (named || depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        begin = end + 1;
    }
    return true;
}

[[noreturn]] void throw_link_refused(const std::string& path) {
    throw FileSystemError("Refusing to follow a link: '" + path + "'",
                          std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Offers the plain name first, then numbered_name() from 2 up to 99999, and returns the first one
// that claim accepts. When claim is a rename that does not replace, testing and taking the name
// are one step, so no other process can slip in between. When every candidate is refused, the
// file_exists error names path.
std::string claim_free_name(std::string_view name, const std::string& path,
                            const std::function<bool(const std::string&)>& claim) {
    for (unsigned n = 1; n < 100000; ++n) {
        std::string candidate = n == 1 ? std::string(name) : numbered_name(name, n);
        if (claim(candidate)) return candidate;
    }
    throw_file_error(std::make_error_code(std::errc::file_exists), path);
}

// Gives ten characters from a set of 36. The generator is thread_local, so threads need no lock
// and share no state; the "- 1" keeps the array's closing NUL out of the choice.
std::string random_part() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ random_seed_extra()};
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 10; ++i) s += kChars[rng() % (sizeof kChars - 1)];
    return s;
}

// Turns the policy into calls of rename and returns the name obtained. An empty result comes only
// from Skip with a taken name. Under Replace the result of rename is not looked at, so a failure
// there has to arrive as an exception.
std::string name_as(std::string_view name, const std::string& path, OnExisting policy,
                    const std::function<bool(const std::string& candidate, bool replace)>& rename) {
    const std::string wanted(name);
    switch (policy) {
        case OnExisting::Replace:
            rename(wanted, true);
            return wanted;
        case OnExisting::Skip:
            return rename(wanted, false) ? wanted : "";
        case OnExisting::KeepBoth:
            break;
    }
    return claim_free_name(name, path, [&](const std::string& candidate) { return rename(candidate, false); });
}

// info() describes the entry itself, so a link that points to a folder counts as a Link and
// passes.
void refuse_folder_in_the_way(const Folder& target, std::string_view name) {
    if (const auto existing = target.info(name); existing && existing->type == FileType::Folder) {
        throw AlreadyExistsError("A folder is in the way: '" + target.path_of(name) + "'",
                                 std::make_error_code(std::errc::is_a_directory));
    }
}

// Copies at most n bytes and returns the number copied, which is below n when the input ends
// early. With the 1 MiB buffer, an n of 2.5 MiB asks for 1 MiB, 1 MiB and then 0.5 MiB if each
// read is filled; a shorter read only adds rounds.
std::uint64_t copy_through_buffer(File& in, File& out, std::uint64_t n) {
    std::uint64_t done = 0;
    std::vector<char> buf(1 << 20);
    while (done < n) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, buf.size()));
        const std::size_t got = in.read_some(buf.data(), want);
        if (got == 0) break;
        out.write_all(buf.data(), got);
        done += got;
    }
    return done;
}

// ---- the registry of temporary files ----

Registry& registry() {
    static Registry table;
    return table;
}

namespace {

// Puts the absolute path into a free slot and returns the slot's index plus one, so that 0 can
// mean "not registered". The path is made absolute because the working folder may have changed by
// the time of the clean-up. A slot's state is 0 when free, 1 while being filled, and the kind (2
// or 3) once its path is complete.
std::size_t register_path(const std::string& path, int kind) {
    install_cleanup();
    const std::string full = absolute_path(path);
    // The closing NUL has to fit into the slot as well. A longer path is left unregistered, and
    // its removal then rests on the owner's destructor.
    if (full.size() + 1 > kPathMax) return 0;
    Registry& table = registry();
    for (std::size_t i = 0; i < kSlots; ++i) {
        int expected = 0;
        // The exchange from 0 to 1 gives the slot to exactly one thread. The kind is stored only
        // after the copy, so whoever sees 2 or 3 there also sees the whole path.
        if (table.state[i].compare_exchange_strong(expected, 1)) {
            std::memcpy(table.path[i], full.c_str(), full.size() + 1);
            table.state[i].store(kind);
            return i + 1;
        }
    }
    // Full: the destructor still removes it, only a signal or a console event would leave it.
    return 0;
}

}  // namespace

std::size_t register_temporary(const std::string& path) { return register_path(path, 2); }

std::size_t register_temporary_tree(const std::string& path) { return register_path(path, 3); }

// Accepts 0, so callers need not check whether registering succeeded. Storing 0 frees the slot for
// the next path at once, so a registration must be given back only once: a second time could free
// a slot that belongs to another file by then.
void unregister_temporary(std::size_t registration) noexcept {
    if (registration == 0) return;
    registry().state[registration - 1].store(0);
}

// ---- File ----

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The destructor closes the descriptor the platform's way; the move then takes the other's.
File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would destroy the object and then build it from its own
    // remains.
    if (this != &other) {
        this->~File();
        new (this) File(std::move(other));
    }
    return *this;
}

// Repeats read_some() because one read may give less than was asked for. A result below n
// therefore means that the input ended; failures come as exceptions from read_some().
std::size_t File::read_full(void* buf, std::size_t n) {
    std::size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
        const std::size_t got = read_some(p + done, n - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

// ---- Folder ----

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

// Destroying the object closes the old handle, and the move constructor then builds a new one in
// the same place, leaving -1 in other.
Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        this->~Folder();
        new (this) Folder(std::move(other));
    }
    return *this;
}

// Walks down one component at a time, so that child() checks each name and refuses links at each
// level. Empty components are passed over: "a//b/" opens "a" and then "b".
Folder Folder::descend(std::string_view relative, bool create) const {
    Folder current;
    const Folder* at = this;
    std::size_t i = 0;
    while (i < relative.size()) {
        std::size_t j = i;
        while (j < relative.size() && !is_separator(relative[j])) ++j;
        if (j > i) {
            // child() runs through the old handle before the assignment closes it, so at may point
            // to current itself here.
            current = at->child(relative.substr(i, j - i), create);
            at = &current;
        }
        i = j + 1;
    }
    // No component was found, as with "" or "/". A Folder cannot be copied, so the caller gets a
    // second handle of its own.
    if (at == this) return duplicate();
    return current;
}

Folder Folder::open_or_create(const std::string& path) {
    create_folders(path);
    return open(path);
}

std::string Folder::path_of(std::string_view name) const { return join_path(path_, name); }

// Works upwards by recursion until a parent exists, then creates the folders on the way back down.
// The comparison of parent and folder stops it at a root, whose parent is itself.
void create_folders(const std::string& path) {
    const std::string folder = normalised_path(path);
    if (is_folder(folder)) return;
    const std::string parent = parent_folder(folder);
    if (parent != folder && !is_folder(parent)) create_folders(parent);
    // The second test accepts a folder that something else created since the first look.
    if (make_one_folder(folder) || is_folder(folder)) return;
    throw_file_error(std::make_error_code(std::errc::not_a_directory), folder);
}

// Notes the missing folders before creating them, walking up from path. If only "/a" exists,
// "/a/b/c" gives "/a/b/c" and then "/a/b", the deepest first as remove_empty_folders() needs it.
std::vector<std::string> create_folders_noted(const std::string& path) {
    std::vector<std::string> made;
    for (std::string f = normalised_path(path); !path_exists(f);) {
        made.push_back(f);
        const std::string up = parent_folder(f);
        if (up == f) break;
        f = up;
    }
    try {
        create_folders(path);
    } catch (...) {
        // The list may name folders that were never reached; remove_empty_folders() passes over
        // those.
        remove_empty_folders(made);
        throw;
    }
    return made;
}

void remove_empty_folders(const std::vector<std::string>& made) noexcept {
    for (const std::string& folder : made) {
        try {
            if (!path_exists(folder)) continue;  // gone already
            // A folder that stays also keeps the ones above it from being empty, so there is no
            // point in going on.
            if (!is_folder(folder) || !Folder::open(folder).entries().empty()) return;
        } catch (const std::exception&) {
            return;  // a folder that cannot be read is left as it is, and all above it
        }
        remove_tree(folder);
    }
}

// Compares file IDs with links followed, so a link and its target, or two hard links, are the same
// file. Only when an entry is missing or cannot be queried do the path texts decide, as for an
// output that does not exist yet.
bool same_file(const std::string& a, const std::string& b) noexcept {
    try {
        const auto ia = file_info(a);
        const auto ib = file_info(b);
        if (ia && ib) return ia->id == ib->id;
    } catch (const Error&) {
    }
    try {
        return comparable_path(a) == comparable_path(b);
    } catch (...) {
        // The layer calls back nobody: nothing here can cancel. Paths that cannot even be
        // compared name no file that is known to be the same.
        return false;
    }
}

// Only looks and reserves nothing: the name was free at the moment of the test. commit() does not
// depend on this, since it claims names by renaming.
std::string Folder::free_name(std::string_view name) const {
    return claim_free_name(name, path_of(name),
                           [&](const std::string& candidate) { return !info(candidate); });
}

// ---- AtomicFile ----

AtomicFile::~AtomicFile() { discard(); }

// The temporary name, the registration and the direct flag are taken out of other, so that its
// destructor has no output left to discard and the slot has one owner.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      policy_(other.policy_),
      file_(std::move(other.file_)),
      skipped_(other.skipped_),
      sync_(other.sync_),
      mtime_(other.mtime_),
      permissions_(other.permissions_),
      registration_(std::exchange(other.registration_, 0)),
      direct_(std::exchange(other.direct_, false)) {
    // A moved-from optional still counts as holding a value, so it is emptied explicitly;
    // requested_path() tests it.
    other.folder_.reset();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // An unfinished output held here is given up before its members are overwritten, or its
        // temporary file would lose its owner.
        discard();
        folder_ = std::move(other.folder_);
        other.folder_.reset();
        name_ = std::move(other.name_);
        temp_name_ = std::exchange(other.temp_name_, {});
        policy_ = other.policy_;
        file_ = std::move(other.file_);
        skipped_ = other.skipped_;
        sync_ = other.sync_;
        mtime_ = other.mtime_;
        permissions_ = other.permissions_;
        registration_ = std::exchange(other.registration_, 0);
        direct_ = std::exchange(other.direct_, false);
    }
    return *this;
}

AtomicFile AtomicFile::create(const Folder& folder, std::string name, OnExisting policy,
                              std::uint32_t permissions) {
    check_name(name);
    AtomicFile out;
    // The output gets its own handle of the folder, so the caller's Folder may go away before
    // commit().
    out.folder_ = folder.descend("", false);
    out.name_ = std::move(name);
    out.policy_ = policy;
    out.permissions_ = permissions;
    const std::optional<FileInfo> existing = folder.info(out.name_);
    if (existing && policy == OnExisting::Skip) {
        out.skipped_ = true;
        return out;
    }
    // Refused before anything is written, instead of after the whole output has been produced.
    if (existing && policy == OnExisting::Replace && existing->type == FileType::Folder) {
        throw AlreadyExistsError("A folder is in the way: '" + folder.path_of(out.name_) + "'",
                                 std::make_error_code(std::errc::is_a_directory));
    }
    out.start(existing);
    return out;
}

// The policy is applied again here, since the name may have been taken after create() looked. Any
// failure once the temporary file is being finished goes through discard() and is then passed on.
std::string AtomicFile::commit() {
    if (skipped_) return {};
    // There is no temporary file to rename in this case. Clearing the flag makes a second commit()
    // end in the ValueError below.
    if (direct_) {
        direct_ = false;
        file_.close();
        return requested_path();
    }
    if (temp_name_.empty()) throw ValueError("Output already finished: '" + requested_path() + "'");
    try {
        const MoveOnto move = finish_temporary();
        const std::string final_name =
            name_as(name_, requested_path(), policy_, [&](const std::string& candidate, bool replace) {
                return move(candidate, replace,
                            candidate == name_ ? requested_path() : folder_->path_of(candidate));
            });
        // Only Skip gives an empty name: the entry appeared while the output was being written, so
        // the finished temporary file is dropped.
        if (final_name.empty()) {
            discard();
            return {};
        }
        // Done only after the rename, so that until then a failure or the way out of the process
        // can still find and remove the temporary file.
        temp_name_.clear();
        unregister_temporary(std::exchange(registration_, 0));
        close_committed();
        return folder_->path_of(final_name);
    } catch (...) {
        discard();
        throw;
    }
}

// A default-constructed or moved-from object has no folder, so the bare name is given.
std::string AtomicFile::requested_path() const {
    return folder_ ? folder_->path_of(name_) : name_;
}

void AtomicFile::set_mtime(std::int64_t seconds) { mtime_ = seconds; }

// ---- ScratchFile ----

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      registration_(std::exchange(other.registration_, 0)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
    if (this != &other) {
        this->~ScratchFile();
        new (this) ScratchFile(std::move(other));
    }
    return *this;
}

// The folder handle lives only for this call; the scratch file is known by its path afterwards.
ScratchFile ScratchFile::create(const std::string& folder_path, const std::string& suffix) {
    return create(Folder::open(folder_path), suffix);
}

// ---- ScratchFolder ----

ScratchFolder::~ScratchFolder() {
    // An empty path marks an object that was never created or was moved from, which owns nothing.
    if (path_.empty()) return;
    // The handle is closed before the tree is removed, because an open handle can keep Windows
    // from deleting the folder. The registrations are given back last, so that the way out of the
    // process still covers a removal that was cut short.
    folder_ = Folder();
    (void)remove_tree(path_);
    for (std::size_t r : registrations_) unregister_temporary(r);
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      folder_(std::move(other.folder_)),
      registrations_(std::exchange(other.registrations_, {})) {}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    if (this != &other) {
        this->~ScratchFolder();
        new (this) ScratchFolder(std::move(other));
    }
    return *this;
}

// Creates nothing: the path is registered before the caller makes the file, so there is no moment
// when the file exists unregistered. The stored registration may be 0 when the table is full,
// which unregister_temporary() accepts.
std::string ScratchFolder::hold(std::string_view name) {
    check_name(name);
    std::string held = folder_.path_of(name);
    registrations_.push_back(register_temporary(held));
    return held;
}

}  // namespace velkor::core
