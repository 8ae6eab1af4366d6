// Changing an existing archive: adding files and folders, removing members. A ZIP archive is
// written anew with what stays copied as stored and the additions deflated; a folder archive of
// the Zstandard modes or the nested mode is rebuilt as a stream: its inner ZIP is decoded twice
// (its headers give the members' sizes, CRCs and modes, then their bytes follow) and the members
// that stay go, with the additions, into the new archive's stored ZIP as they are read, nothing
// staged on disk.
// The new archive is tested before it replaces the old one.
#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <set>
#include <unordered_set>

#include "compression/archive_internal.hpp"
#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "compression/zip/format.hpp"
#include "compression/zip/members.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace velkor::compression {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

enum class ArchiveKind { Zip, Nested, Zstd };

struct Target {
    ArchiveKind kind = ArchiveKind::Zip;
    std::string mode;  // the mode of a Zstandard-mode or nested archive
};

Target kind_of(const std::string& archive) {
    const std::string low = lower(core::final_component(archive));
    if (low.ends_with(".tq.zip")) return {ArchiveKind::Nested, "tqzip"};
    if (low.ends_with(".zip")) return {ArchiveKind::Zip, "zip"};
    for (const char* mode : {"tqh", "tqm", "tq"}) {
        if (low.ends_with(std::string(".") + mode)) return {ArchiveKind::Zstd, mode};
    }
    throw core::ValueError("Only ZIP archives and folder archives of the Zstandard and nested "
                           "modes can be changed: '" + archive + "'");
}

void refuse_encrypted(const std::string& archive) {
    core::File in = core::File::open_read(archive);
    char magic[7] = {};
    if (in.read_full(magic, sizeof magic) == sizeof magic && std::string_view(magic, 7) == "VELENC1") {
        throw core::ValueError("An encrypted archive cannot be changed; extract it first: '" +
                               archive + "'");
    }
}

// Throws SingleFileArchiveError when the archive's record says it holds one file.
void refuse_single_file(const std::string& archive, const Target& target) {
    Record record;
    if (target.kind == ArchiveKind::Zstd) {
        record = _extract_metadata_from_zstd(archive).first;
        // A Zstandard-mode file without a record is one file too.
        if (record.empty() || !_folder_flag(record)) record["is_folder"] = false;
    } else {
        record = _extract_metadata_from_zip(archive);
    }
    if (record.is_object() && !_folder_flag(record)) {
        const std::string name = record.value("original_name", std::string());
        throw SingleFileArchiveError(
            "The archive holds one file" + (name.empty() ? std::string() : " (" + name + ")") +
            " and cannot take more: '" + archive + "'");
    }
}

// Whether `member` is `name` or lies below the folder `name`.
bool chooses(const std::string& name, const std::string& member) {
    if (member == name) return true;
    std::string folder = name;
    if (!folder.ends_with('/')) folder += '/';
    return member.starts_with(folder) || member + "/" == folder;
}

// The folders a removal empties, each with the place of the first removed member below it: a
// folder above a removed member that keeps nothing below it and was not removed itself stays,
// empty, as desktop archivers keep it. Only the deepest are named ("a/b/" holds "a/").
std::vector<std::pair<std::size_t, std::string>> emptied_folders(const std::vector<std::string>& names,
                                                                 const std::vector<bool>& keep,
                                                                 const std::vector<std::string>& deleted) {
    std::unordered_set<std::string> holding;  // every folder something kept lies in (or is)
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!keep[i]) continue;
        for (std::size_t slash = names[i].find('/'); slash != std::string::npos;
             slash = names[i].find('/', slash + 1)) {
            holding.insert(names[i].substr(0, slash + 1));
        }
    }
    std::vector<std::pair<std::size_t, std::string>> found;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (keep[i]) continue;
        const std::string& name = names[i];
        for (std::size_t slash = name.find('/'); slash != std::string::npos && slash + 1 < name.size();
             slash = name.find('/', slash + 1)) {
            std::string folder = name.substr(0, slash + 1);
            if (holding.contains(folder) || seen.contains(folder)) continue;
            if (std::any_of(deleted.begin(), deleted.end(), [&](const std::string& d) { return chooses(d, folder); })) {
                continue;
            }
            seen.insert(folder);
            found.emplace_back(i, std::move(folder));
        }
    }
    std::erase_if(found, [&](const auto& f) {
        return std::any_of(found.begin(), found.end(), [&](const auto& g) {
            return g.second.size() > f.second.size() && g.second.starts_with(f.second);
        });
    });
    return found;
}

// Adds "/" to a folder's name, "" stays "".
std::string as_folder(std::string name) {
    if (!name.empty() && !name.ends_with('/')) name += '/';
    return name;
}

// ---- ZIP archives ----

struct ZipCloser {
    void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

[[noreturn]] void zip_failure(zip_t* za, const std::string& path) {
    throw core::ValueError(std::string(zip_strerror(za)) + ": '" + path + "'");
}

std::vector<std::string> member_names(zip_t* za, const std::string& path) {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) zip_failure(za, path);
    std::vector<std::string> out;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) zip_failure(za, path);
        out.emplace_back(name);
    }
    return out;
}

// Copies member `index` of `from` into `to` as stored, under `name`.
void copy_member(zip_t* from, const std::string& from_path, zip_uint64_t index, zip_t* to,
                 const std::string& to_path, const std::string& name) {
    _copy_member_raw(from, from_path, index, to, to_path, name, zip_failure);
}

// The folder entry `name`, at the time of the removed member `index` of `from`.
void add_emptied_folder(zip_t* from, const std::string& archive, zip_uint64_t index, zip_t* to,
                        const std::string& name) {
    zip_stat_t st;
    zip_stat_init(&st);
    const bool timed = zip_stat_index(from, index, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME) != 0;
    const zip_flags_t enc = core::is_valid_utf8(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
    const zip_int64_t at = zip_dir_add(to, name.c_str(), enc);
    if (at < 0 || (timed && zip_file_set_mtime(to, static_cast<zip_uint64_t>(at), st.mtime, 0) != 0) ||
        zip_file_set_external_attributes(to, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(kFolderEntry | 0755) << 16) != 0) {
        zip_failure(to, archive);
    }
}

// The end record alone, with the comment: an archive without members.
void write_empty(core::File& out, const std::string& comment) {
    std::string eocd = "PK\x05\x06";
    eocd.append(16, '\0');
    eocd += static_cast<char>(comment.size() & 0xFF);
    eocd += static_cast<char>((comment.size() >> 8) & 0xFF);
    eocd += comment;
    out.truncate(0);
    out.seek(0);
    out.write_all(eocd.data(), eocd.size());
}

void check_written(const std::string& written, const std::optional<std::string>& password,
                   const std::string& archive) {
    const TestResult result = test_archive(written, password);
    if (!result.ok) {
        throw core::ExtractionError("The changed archive did not pass its test (" + result.error +
                                    "); '" + archive + "' is as it was");
    }
}

// What one added input becomes: its top-level name in the archive (below `inside`).
struct Addition {
    std::string top;       // the input's name as the additions archive holds it
    std::string name;      // the name it takes (another after "keep both")
    bool skip = false;
};

std::string change_zip(const std::string& archive, const std::vector<std::string>& inputs,
                       const std::string& inside, const std::vector<std::string>& deleted,
                       const core::ProgressCB& progress, const core::OnTaken& on_taken,
                       const std::optional<std::string>& password) {
    const std::string folder = core::parent_folder(archive);
    core::File in_file = core::File::open_read(archive);
    Zip in(_zip_open_file(in_file, ZIP_RDONLY));
    const std::vector<std::string> names = member_names(in.get(), archive);
    std::vector<bool> keep(names.size(), true);
    for (const std::string& d : deleted) {
        bool found = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (chooses(d, names[i])) keep[i] = false, found = true;
        }
        if (!found) throw core::ValueError("No member named '" + d + "' in '" + archive + "'");
    }
    if (!inside.empty()) {
        const bool there = std::any_of(names.begin(), names.end(),
                                       [&](const std::string& n) { return n.starts_with(inside); });
        if (!there) throw core::ValueError("No folder named '" + inside + "' in '" + archive + "'");
    }

    // The additions are deflated into a scratch archive first, and copied from there as stored.
    std::optional<core::ScratchFile> added_zip;
    Zip added;
    std::optional<core::File> added_file;
    std::vector<std::string> added_names;
    std::vector<Addition> additions;
    if (!inputs.empty()) {
        for (const std::string& input : inputs) {
            if (!core::path_exists(input)) throw core::NotFoundError("No such file or folder: '" + input + "'");
        }
        added_zip.emplace(core::ScratchFile::create(folder, ".zip"));
        added_zip->close();
        const std::string written = _zip_many(inputs, added_zip->path(), _create_folder_metadata("added"),
                                              progress, core::OnExisting::Replace);
        if (written != added_zip->path()) {
            core::remove_file(written);
            throw core::PermissionError("Permission denied: '" + folder + "'");
        }
        added_file.emplace(core::File::open_read(added_zip->path()));
        added.reset(_zip_open_file(*added_file, ZIP_RDONLY));
        added_names = member_names(added.get(), added_zip->path());
        std::set<std::string> tops;
        for (const std::string& n : added_names) tops.insert(n.substr(0, n.find('/')));
        for (const std::string& top : tops) {
            Addition a{top, top};
            auto taken = [&](const std::string& candidate) {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (keep[i] && chooses(inside + candidate, names[i])) return true;
                }
                return false;
            };
            if (taken(top)) {
                const core::OnExisting answer = on_taken ? on_taken(inside + top) : core::OnExisting::KeepBoth;
                if (answer == core::OnExisting::Skip) {
                    a.skip = true;
                } else if (answer == core::OnExisting::Replace) {
                    for (std::size_t i = 0; i < names.size(); ++i) {
                        if (chooses(inside + top, names[i])) keep[i] = false;
                    }
                } else {
                    for (unsigned n = 2; taken(a.name); ++n) a.name = core::numbered_name(top, n);
                }
            }
            additions.push_back(a);
        }
    }

    const std::vector<std::pair<std::size_t, std::string>> emptied = emptied_folders(names, keep, deleted);
    std::size_t kept = emptied.size();
    for (bool k : keep) kept += k ? 1 : 0;
    int comment_length = 0;
    const char* comment_raw = zip_get_archive_comment(in.get(), &comment_length, ZIP_FL_ENC_RAW);
    const std::string comment = comment_raw != nullptr ? std::string(comment_raw, static_cast<std::size_t>(comment_length)) : std::string();

    core::AtomicFile out = core::AtomicFile::create(archive, core::OnExisting::Replace);
    std::size_t adding = 0;
    for (const std::string& n : added_names) {
        const std::string top = n.substr(0, n.find('/'));
        for (const Addition& a : additions) {
            if (a.top == top && !a.skip) ++adding;
        }
    }
    if (kept + adding == 0) {
        write_empty(out.file(), comment);
    } else {
        Zip w(_zip_open_file(out.file(), ZIP_CREATE | ZIP_TRUNCATE));
        std::size_t next_emptied = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (; next_emptied < emptied.size() && emptied[next_emptied].first == i; ++next_emptied) {
                add_emptied_folder(in.get(), archive, i, w.get(), emptied[next_emptied].second);
            }
            if (keep[i]) copy_member(in.get(), archive, i, w.get(), archive, names[i]);
        }
        for (std::size_t j = 0; j < added_names.size(); ++j) {
            const std::string& n = added_names[j];
            const std::string top = n.substr(0, n.find('/'));
            for (const Addition& a : additions) {
                if (a.top != top || a.skip) continue;
                copy_member(added.get(), added_zip->path(), j, w.get(), archive,
                            inside + a.name + n.substr(top.size()));
            }
        }
        if (zip_set_archive_comment(w.get(), comment.data(), static_cast<zip_uint16_t>(comment.size())) != 0) {
            zip_failure(w.get(), archive);
        }
        if (zip_close(w.get()) != 0) zip_failure(w.get(), archive);
        (void)w.release();
    }
    in.reset();
    in_file.close();  // Windows replaces no file that is still open
    added.reset();
    if (added_file) added_file->close();
    check_written(out.file().path(), password, archive);
    return out.commit();
}

// ---- folder archives of the Zstandard and nested modes ----

// The inner ZIP of a folder archive, decoded and read front to back: as bytes, or member by
// member through libarchive (which inflates a member an older writer deflated).
class InnerZip {
public:
    InnerZip(const std::string& archive, const Target& target, bool members) : file_(core::File::open_read(archive)) {
        if (target.kind == ArchiveKind::Nested) {
            const std::optional<FileRegion> region = _stored_nested_member(archive);
            if (!region) throw core::ValueError("The nested archive's member cannot be read as it is: '" + archive + "'");
            raw_ = _region_source(file_, *region, region->begin);
        } else {
            raw_ = std::make_unique<FileSource>(file_);
        }
        record_ = _read_stream_header(*raw_).record;
        decoded_ = _read_ahead(_decoder(Compression::Zstd, std::make_unique<Borrowed>(*raw_)));
        if (members) reader_ = std::make_unique<ArchiveReader>(*decoded_, ArchiveFormats::ZipStream);
    }

    const Record& record() const noexcept { return record_; }
    ByteSource& bytes() { return *decoded_; }
    archive_entry* next() {
        data_.reset();
        archive_entry* e = reader_->next();
        if (e != nullptr) data_ = std::make_unique<EntrySource>(*reader_);
        return e;
    }
    ByteSource& data() { return *data_; }

private:
    core::File file_;
    std::unique_ptr<ByteSource> raw_;
    Record record_;
    std::unique_ptr<ByteSource> decoded_;
    std::unique_ptr<ArchiveReader> reader_;
    std::unique_ptr<EntrySource> data_;
};

// A stream read front to back through a window.
class Window {
public:
    explicit Window(ByteSource& in) : in_(in) {}
    // True when `n` bytes are in the window.
    bool fill(std::size_t n) {
        while (buf_.size() - at_ < n) {
            buf_.erase(0, at_);
            at_ = 0;
            const std::size_t had = buf_.size();
            buf_.resize(had + kStep);
            const std::size_t got = in_.read(buf_.data() + had, kStep);
            buf_.resize(had + got);
            if (got == 0) return false;
        }
        return true;
    }
    std::string_view view(std::size_t n) const { return {buf_.data() + at_, n}; }
    void consume(std::size_t n) { at_ += n; }
    // Passes over `n` bytes; false when the stream ends first.
    bool skip(std::uint64_t n) {
        while (n > 0) {
            if (at_ == buf_.size() && !fill(1)) return false;
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size() - at_));
            at_ += k;
            n -= k;
        }
        return true;
    }
private:
    static constexpr std::size_t kStep = 256 * 1024;
    ByteSource& in_;
    std::string buf_;
    std::size_t at_ = 0;
};

// A member of the old archive as the first pass found it.
struct OldMember {
    std::string name;  // as list_archive() names it
    Entry entry;       // its entry in the new stream: a file's (fed) or an empty folder's
};

// The members of the old archive from its local headers and central directory, without
// reading their data: the second pass checks each one's CRC as it is copied.
std::vector<OldMember> read_members(InnerZip& zip, const std::string& archive) {
    using namespace zip_format;
    auto damaged = [&] { return core::ExtractionError("Damaged archive: its inner ZIP cannot be read: '" + archive + "'"); };
    Window in(zip.bytes());
    std::vector<OldMember> out;
    std::vector<std::string> raw_names;
    for (;;) {
        if (!in.fill(4)) throw damaged();
        const std::uint32_t signature = get32(in.view(4), 0);
        if (signature == kCentralSignature || signature == kEndSignature) break;
        if (signature != kLocalSignature || !in.fill(kLocalHeader)) throw damaged();
        const std::string_view h = in.view(kLocalHeader);
        const std::uint16_t flags = get16(h, 6);
        const std::uint16_t method = get16(h, 8);
        ZipCentralEntry sizes;
        sizes.crc = get32(h, 14);
        sizes.compressed_size = get32(h, 18);
        sizes.size = get32(h, 22);
        const std::size_t name_len = get16(h, 26);
        const std::size_t extra_len = get16(h, 28);
        if ((flags & 0x0009) != 0 || (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE)) {
            throw core::ValueError("The archive holds a member that cannot be copied as a stream "
                                   "(encrypted, compressed otherwise, or its sizes after its data): '" +
                                   archive + "'");
        }
        if (!in.fill(kLocalHeader + name_len + extra_len)) throw damaged();
        const std::string_view extra = in.view(kLocalHeader + name_len + extra_len).substr(kLocalHeader + name_len);
        constexpr std::uint32_t kFull = 0xFFFFFFFF;
        if (sizes.compressed_size == kFull || sizes.size == kFull) {
            apply_zip64_extra(extra, sizes, sizes.size == kFull, sizes.compressed_size == kFull, false);
        }
        raw_names.emplace_back(in.view(kLocalHeader + name_len).substr(kLocalHeader));
        in.consume(kLocalHeader + name_len + extra_len);
        if (!in.skip(sizes.compressed_size)) throw damaged();
        OldMember m;
        m.entry.size = sizes.size;
        m.entry.crc = sizes.crc;
        out.push_back(std::move(m));
    }
    // The central directory holds what the local headers lack: the kind and mode of each. Its
    // records are read one by one, and what follows them only to the end of the stream (for the
    // frame's checksum): nothing in the stream is taken in whole.
    std::vector<ZipCentralEntry> central;
    central.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!in.fill(kCentralHeader)) throw damaged();
        const std::string_view h = in.view(kCentralHeader);
        const std::size_t length = kCentralHeader + get16(h, 28) + get16(h, 30) + get16(h, 32);
        if (!in.fill(length)) throw damaged();
        central.push_back(std::move(parse_central_entries(in.view(length), 1, archive).front()));
        in.consume(length);
    }
    while (in.skip(std::uint64_t(1) << 20)) {
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const ZipCentralEntry& c = central[i];
        if (c.name != raw_names[i] || c.crc != out[i].entry.crc || c.size != out[i].entry.size) throw damaged();
        OldMember& m = out[i];
        m.name = core::valid_utf8(c.name);
        Entry& e = m.entry;
        e.source = m.name;
        e.name = c.name;
        const std::optional<std::uint32_t> mode = unix_mode(c);
        e.folder = c.name.ends_with('/') || (mode && (*mode & kTypeMask) == kFolderType);
        e.permissions = mode ? *mode & 07777 : (e.folder ? 0755 : 0644);
        e.mtime = dos_time_range(static_cast<std::time_t>(dos_to_unix(c.dos_time, c.dos_date)));
        e.fed = !e.folder;
        if (e.folder) e.size = 0;
    }
    return out;
}

// The bytes of the members that stay, read from a second pass over the old archive in order.
class OldMembersFeed final : public EntryFeed {
public:
    // `ordinal[i]` is the place among the old archive's members of stream entry i (fed ones).
    OldMembersFeed(const std::string& archive, const Target& target, std::vector<std::size_t> ordinal)
        : archive_(archive), target_(target), ordinal_(std::move(ordinal)) {}

    void restart() override {
        zip_.reset();
        at_ = 0;
    }
    void open(std::size_t index) override {
        if (!zip_) zip_ = std::make_unique<InnerZip>(archive_, target_, true);
        const std::size_t wanted = ordinal_.at(index);
        if (at_ > wanted) throw core::ExtractionError("The archive changed while it was rebuilt: '" + archive_ + "'");
        // The members in between (deleted, folders) are passed over.
        for (; at_ <= wanted; ++at_) {
            if (zip_->next() == nullptr) {
                throw core::ExtractionError("The archive changed while it was rebuilt: '" + archive_ + "'");
            }
        }
    }
    std::size_t read(char* out, std::size_t n) override { return zip_->data().read(out, n); }

private:
    std::string archive_;
    Target target_;
    std::vector<std::size_t> ordinal_;
    std::unique_ptr<InnerZip> zip_;
    std::size_t at_ = 0;  // old members passed so far
};

std::string rebuild(const std::string& archive, const Target& target,
                    const std::vector<std::string>& inputs, const std::string& inside,
                    const std::vector<std::string>& deleted, const core::ProgressCB& progress,
                    const core::OnTaken& on_taken, const std::optional<std::string>& password) {
    const std::string folder = core::parent_folder(archive);
    const std::string file_name = core::final_component(archive);
    for (const std::string& input : inputs) {
        if (!core::path_exists(input)) throw core::NotFoundError("No such file or folder: '" + input + "'");
    }
    Record record;
    std::vector<OldMember> old;
    {
        InnerZip first(archive, target, false);
        record = first.record();
        if (!_folder_flag(record)) {
            throw SingleFileArchiveError("The archive holds one file and cannot take more: '" + archive + "'");
        }
        old = read_members(first, archive);
    }
    for (const std::string& d : deleted) {
        const bool found = std::any_of(old.begin(), old.end(), [&](const OldMember& m) { return chooses(d, m.name); });
        if (!found) throw core::ValueError("No member named '" + d + "' in '" + archive + "'");
    }
    std::vector<bool> keep(old.size(), true);
    for (std::size_t i = 0; i < old.size(); ++i) {
        for (const std::string& d : deleted) {
            if (chooses(d, old[i].name)) keep[i] = false;
        }
    }

    // Additions go below the archive's own folder ("Photos/", the one every member lies in).
    std::string top = original_name_of(record);
    if (!old.empty()) top = old.front().name.substr(0, old.front().name.find('/'));
    const std::string into = inside.empty() ? top + "/" : inside;
    std::vector<Entry> added;
    if (!inputs.empty()) {
        if (!into.starts_with(top + "/")) {
            throw core::ValueError("Added files go inside the archive's folder '" + top + "/'");
        }
        const bool there = into == top + "/" ||
                           std::any_of(old.begin(), old.end(), [&](const OldMember& m) { return m.name.starts_with(into); });
        if (!there) throw core::ValueError("No folder named '" + inside + "' in '" + archive + "'");
        auto taken = [&](const std::string& name) {
            for (std::size_t i = 0; i < old.size(); ++i) {
                if (keep[i] && chooses(into + name, old[i].name)) return true;
            }
            for (const Entry& e : added) {
                if (chooses(into + name, e.name)) return true;
            }
            return false;
        };
        for (const std::string& input : inputs) {
            const std::string own = core::final_component(input);
            std::string name = own;
            if (taken(name)) {
                const core::OnExisting answer = on_taken ? on_taken(into + name) : core::OnExisting::KeepBoth;
                if (answer == core::OnExisting::Skip) continue;
                if (answer == core::OnExisting::Replace) {
                    for (std::size_t i = 0; i < old.size(); ++i) {
                        if (chooses(into + name, old[i].name)) keep[i] = false;
                    }
                } else {
                    for (unsigned n = 2; taken(name); ++n) name = core::numbered_name(own, n);
                }
            }
            for (Entry& e : entries_of(_is_folder(input) ? Kind::Folder : Kind::File, input, {archive})) {
                e.name = into + name + e.name.substr(own.size());
                added.push_back(std::move(e));
            }
        }
    }

    // The stream: the members that stay in their order, then the additions.
    std::vector<Entry> entries;
    std::vector<std::size_t> ordinal;
    std::time_t latest = 0;
    std::vector<std::string> old_names;
    old_names.reserve(old.size());
    for (const OldMember& m : old) old_names.push_back(m.name);
    const std::vector<std::pair<std::size_t, std::string>> emptied = emptied_folders(old_names, keep, deleted);
    // The folder's name as the member below it holds it (a name that is not UTF-8 is listed
    // otherwise): the same number of components.
    auto stored_folder = [&](std::size_t i, const std::string& listed) {
        const std::string& stored = old[i].entry.name;
        std::size_t slash = std::string::npos;
        for (std::size_t n = static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '/')); n > 0; --n) {
            slash = stored.find('/', slash + 1);
        }
        return stored.substr(0, slash + 1);
    };
    std::size_t next_emptied = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
        // A folder that held only deleted members is kept as an empty one.
        for (; next_emptied < emptied.size() && emptied[next_emptied].first == i; ++next_emptied) {
            Entry folder_entry;
            folder_entry.source = emptied[next_emptied].second;
            folder_entry.name = stored_folder(i, emptied[next_emptied].second);
            folder_entry.folder = true;
            folder_entry.permissions = 0755;
            folder_entry.mtime = old[i].entry.mtime;
            entries.push_back(std::move(folder_entry));
            ordinal.push_back(0);
        }
        if (!keep[i]) continue;
        entries.push_back(old[i].entry);
        ordinal.push_back(i);
        latest = std::max(latest, old[i].entry.mtime);
    }
    for (Entry& e : added) {
        latest = std::max(latest, e.mtime);
        entries.push_back(std::move(e));
        ordinal.push_back(0);
    }
    OldMembersFeed feed(archive, target, ordinal);
    const std::string comment = comment_for(record);
    StoredZip zip(std::move(entries), comment, {}, &feed);
    const settings::Mode* mode = MODES.find(target.mode);
    const int level = mode != nullptr ? mode->level.value_or(6) : 6;
    core::ScratchFolder made = core::ScratchFolder::create(core::Folder::open(folder));
    const std::string out = core::join_path(made.path(), file_name);
    std::string written;
    if (target.kind == ArchiveKind::Nested) {
        // The one member keeps its name.
        core::File outer_file = core::File::open_read(archive);
        const ZipCentralDirectory directory = _read_zip_central_directory(outer_file);
        outer_file.close();
        const std::string inner = directory.entries.empty() ? core::name_stem(core::name_stem(file_name)) + ".tq"
                                                            : directory.entries.front().name;
        NestedZipWriter outer(inner, dos_time_range(latest), comment);
        written = _compress_zstd_stream(zip, out, level, progress, record, core::OnExisting::Replace, &outer);
    } else {
        written = _compress_zstd_stream(zip, out, level, progress, record, core::OnExisting::Replace);
    }
    if (core::parent_folder(written) != made.path()) {
        core::remove_file(written);
        throw core::PermissionError("Permission denied: '" + folder + "'");
    }
    (void)password;  // folder archives of these modes hold no encrypted member
    check_written(written, std::nullopt, archive);
    const std::string placed =
        made.folder().move(file_name, core::Folder::open(folder), file_name, core::OnExisting::Replace);
    return core::join_path(folder, placed);
}

std::string change(const std::string& archive, const std::vector<std::string>& inputs,
                   const std::string& inside, const std::vector<std::string>& deleted,
                   const core::ProgressCB& progress, const core::OnTaken& on_taken,
                   const std::optional<std::string>& password) {
    if (!core::is_regular_file(archive)) throw core::NotFoundError("No such file: '" + archive + "'");
    const Target target = kind_of(archive);
    refuse_encrypted(archive);
    refuse_single_file(archive, target);
    std::string result = target.kind == ArchiveKind::Zip
                             ? change_zip(archive, inputs, as_folder(inside), deleted, progress, on_taken, password)
                             : rebuild(archive, target, inputs, as_folder(inside), deleted, progress, on_taken, password);
    core::report(progress, 1, 1);
    return result;
}

}  // namespace

std::string add_to_archive(const std::string& archive, const std::vector<std::string>& inputs,
                           const std::string& inside, const core::ProgressCB& progress_callback,
                           const core::OnTaken& on_taken, const std::optional<std::string>& password) {
    if (inputs.empty()) throw core::ValueError("Nothing to add");
    const std::string result = change(archive, inputs, inside, {}, progress_callback, on_taken, password);
    core::log_line("✅ Added " + std::to_string(inputs.size()) + " item(s) to " + result);
    return result;
}

std::string delete_from_archive(const std::string& archive, const std::vector<std::string>& members,
                                const core::ProgressCB& progress_callback,
                                const std::optional<std::string>& password) {
    if (members.empty()) throw core::ValueError("No member to delete");
    const std::string result = change(archive, {}, {}, members, progress_callback, {}, password);
    core::log_line("✅ Deleted " + std::to_string(members.size()) + " member(s) from " + result);
    return result;
}

}  // namespace velkor::compression
