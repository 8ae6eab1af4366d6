/*
 * Carries out the subcommands of the command-line tool, from compressing and listing to
 * encrypting, splitting and joining, by handing the real work to the engines. The work on one
 * archive or input runs inside guarded, which turns an exception into a message and status 1;
 * commands that loop OR these statuses together, so one failure does not stop the rest. The
 * engines work on named files, so standard input is first copied into a scratch folder, and a
 * result for standard output is finished in one before it is copied out. Those scratch folders are
 * locals of the guarded body and must outlive the engine call and the copy. An empty result from
 * an engine means that the name was taken and nothing was written.
 */
#include "velkor/commands.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>

#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "encryption/encryption.hpp"
#include "splitmerge/splitmerge.hpp"
#include "velkor/passwords.hpp"
#include "velkor/terminal.hpp"

namespace velkor::cli {

namespace {

// Only an input equal to this whole string means standard input; a file really called - can still
// be reached as ./-.
constexpr const char* kStdin = "-";

// Without -f a taken name is skipped, not overwritten. The engine then returns an empty result,
// which the callers turn into say_taken and status 1.
core::OnExisting replace_or_refuse(bool force) {
    return force ? core::OnExisting::Replace : core::OnExisting::Skip;
}

void say_taken(const std::string& output) {
    message(output, "already exists; -f replaces it");
}

// Runs one file's work, turning its failure into a message about `subject`: 0 or 1.
int guarded(const std::string& subject, const std::function<int()>& body) {
    set_subject(subject);
    try {
        return body();
    } catch (const core::Cancelled&) {
        // A cancel has its own handler ahead of the general one, so it is reported with this fixed
        // word and not with an exception's text.
        message(subject, "cancelled");
    } catch (const std::exception& e) {
        message(subject, e.what());
    }
    // Both handlers end here. The exception goes no further, so a looping caller carries on with
    // its next input.
    return 1;
}

// A private folder in the system temporary folder, for standard input read into a file and
// for a result on its way to standard output; removed however the program ends.
core::ScratchFolder temporary_stage() {
    return core::ScratchFolder::create(core::Folder::open(core::temp_folder()));
}

// Copies standard input into `name` inside `stage`; returns its path.
std::string read_stdin_into(core::ScratchFolder& stage, const std::string& name) {
    const std::string path = stage.hold(name);
    // Mode 0600 keeps the copied input readable by its owner only. An empty optional means the
    // name is already there, so an existing file is never written over.
    std::optional<core::File> out = stage.folder().create_new(name, 0600);
    if (!out) throw core::AlreadyExistsError(std::make_error_code(std::errc::file_exists), path);
    // Must come before the first fread: on a platform that translates line ends in text mode,
    // binary input would be changed on its way in.
    core::use_binary_stdio();
    std::vector<char> buf(1 << 20);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
        // The short last block is written before the end is looked at. An input of 2.5 MiB gives
        // two full blocks and then half a one, which is stored and ends the loop; one of exactly 1
        // MiB ends on a second read of 0 bytes.
        if (n > 0) out->write_all(buf.data(), n);
        if (n < buf.size()) {
            // A short fread means either the end or an error. Without this test a broken read
            // would pass for a complete, shorter input.
            if (std::ferror(stdin)) throw core::ValueError("standard input cannot be read");
            break;
        }
    }
    out->close();
    return path;
}

// The file `given` names: itself, or standard input copied into `stage` (made when missing).
std::string file_of(const std::string& given, std::optional<core::ScratchFolder>& stage) {
    if (given != kStdin) return given;
    // The stage belongs to the caller because the returned path is good only while the
    // ScratchFolder lives; a local one would be removed on return.
    if (!stage) stage = temporary_stage();
    return read_stdin_into(*stage, "stdin");
}

// Callers pass the path of a finished result, so an engine that fails has sent nothing to standard
// output. Only a failure during this copy can leave part of a result there.
void copy_to_stdout(const std::string& path) {
    core::use_binary_stdio();
    core::File in = core::File::open_read(path);
    std::vector<char> buf(1 << 20);
    for (;;) {
        const std::size_t n = in.read_some(buf.data(), buf.size());
        if (n == 0) break;
        if (std::fwrite(buf.data(), 1, n, stdout) != n) {
            throw core::ValueError("standard output cannot be written");
        }
    }
    // fwrite may only have filled the buffer, so a full disk or a closed pipe can first show up
    // here. Without the check a cut-off result would count as success.
    if (std::fflush(stdout) != 0) throw core::ValueError("standard output cannot be written");
}

// Data for standard output, which must not be a terminal (it would fill the screen with
// binary bytes).
void require_stdout_for_data() {
    if (core::stdout_is_terminal()) {
        throw core::ValueError("standard output is a terminal: redirect it to a file or a pipe, "
                               "or write to a file instead of -c");
    }
}

// The one file a restore into an otherwise empty folder gave.
std::string single_file(const std::string& result) {
    if (core::is_regular_file(result)) return result;
    if (core::is_folder(result)) {
        const core::Folder folder = core::Folder::open(result);
        std::vector<core::FolderEntry> entries;
        for (core::FolderEntry& e : folder.entries()) {
            // Names with the program's temporary prefix are not counted, since one of them beside
            // the result would make a single file look like two.
            if (!std::string_view(e.name).starts_with(core::TEMP_PREFIX)) entries.push_back(e);
        }
        if (entries.size() == 1 && entries.front().type == core::FileType::Regular) {
            return folder.path_of(entries.front().name);
        }
        // A lone folder is followed down, so a result holding just docs/a.txt gives the path of
        // a.txt. An empty folder, one with two entries or one whose only entry is neither a file
        // nor a folder falls through to the error.
        if (entries.size() == 1 && entries.front().type == core::FileType::Folder) {
            return single_file(folder.path_of(entries.front().name));
        }
    }
    throw core::ValueError("the archive holds more than one file: -c writes a one-file result; "
                           "extract it into a folder instead");
}

std::string label_of(const std::string& path) {
    return path == kStdin ? "(standard input)" : core::final_component(path);
}

// The password to read an archive with, asked for only when the archive needs one.
std::optional<std::string> reading_password(const std::string& archive,
                                            const PasswordOptions& options, bool content) {
    // A password given through the options is returned without looking at the archive, so it may
    // also reach an engine for an archive that needs none. The caller gets its own copy and has to
    // wipe it.
    if (std::optional<std::string> given = given_password(options)) return given;
    const compression::PasswordNeed need = compression::password_need(archive);
    // With `content` false, as run_list passes it, an archive that encrypts only its contents
    // needs no password, because its names can be read without one. Callers that touch the
    // contents pass true and are asked in both cases.
    const bool needed = need == compression::PasswordNeed::Listing ||
                        (content && need == compression::PasswordNeed::Content);
    if (!needed) return std::nullopt;
    if (std::optional<std::string> typed =
            password_prompt()(1, core::PasswordReason::Needed)) {
        return typed;
    }
    throw core::ValueError("the archive is encrypted: give its password at the prompt, with "
                           "--password-file or in VELKOR_PASSWORD");
}

// A missing time, or one that cannot be turned into local time, becomes a dash. With a four-digit
// year the text is 19 characters long, the width run_list gives this column.
std::string time_text(const std::optional<std::int64_t>& mtime) {
    if (!mtime) return "-";
    const std::optional<std::tm> local = core::local_time(static_cast<std::time_t>(*mtime));
    char buf[32];
    if (!local || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*local) == 0) return "-";
    return buf;
}

std::string right(const std::string& text, std::size_t width) {
    // Counts bytes and never cuts: "42" at width 5 gets three spaces in front, while a text that
    // is too long pushes its row out of line but stays whole.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string left(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string count_text(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string settle_mode(const std::optional<std::string>& mode,
                        const std::optional<std::string>& output) {
    // An explicit mode wins over the output's extension, even when the two disagree.
    if (mode) return *mode;
    if (output) {
        std::string name = core::final_component(*output);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes of non-ASCII names can be where char is signed.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string best;
        std::size_t best_len = 0;
        for (const auto& [key, m] : compression::MODES) {
            // The longest matching extension wins, whatever the order of MODES: were both .zip and
            // .tq.zip listed, photos.tq.zip would take the second. A name that is nothing but an
            // extension does not match, as something must stand before it.
            if (name.size() > m.ext.size() && name.ends_with(m.ext) && m.ext.size() > best_len) {
                best = key;
                best_len = m.ext.size();
            }
        }
        if (!best.empty()) return best;
    }
    return "tq";
}

// Reads a number with an optional unit in powers of 1024. "1.5M" gives 1.5 and the unit M, at
// index 2 of kUnits, so 1.5 * 1024^2 = 1572864. "10KiB", "10KB" and "10k" all give 10240, and a
// bare number is in bytes.
std::optional<std::int64_t> parse_size(const std::string& text) {
    std::size_t pos = 0;
    double number = 0;
    try {
        number = std::stod(text, &pos);
    } catch (const std::exception&) {
        // stod throws both when the text does not start with a number and when the number is out
        // of range for a double.
        return std::nullopt;
    }
    std::string unit = text.substr(pos);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "KIB" becomes "K" here and "KB" does so in the next branch. A lone "B" is kept, because it
    // is itself a unit, at index 0 with scale 1.
    if (unit.ends_with("IB")) unit.erase(unit.size() - 2);
    else if (unit.size() == 2 && unit.back() == 'B') unit.pop_back();
    static const std::string kUnits = "BKMGTP";
    double scale = 1;
    if (!unit.empty()) {
        const std::size_t at = kUnits.find(unit);
        // The length has to be checked too, since find looks for substrings: "KM" would be found
        // at index 1 and pass as K.
        if (unit.size() != 1 || at == std::string::npos) return std::nullopt;
        scale = std::pow(1024.0, static_cast<double>(at));
    }
    const double bytes = std::floor(number * scale);
    // Written as a negation so that NaN, which stod accepts as "nan", is refused as well. Anything
    // that rounds down to 0 fails here, and the upper bound stays below the largest int64, about
    // 9.22e18, so the cast is defined.
    if (!(bytes >= 1) || bytes > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

// ---- compress ----

int run_compress(const CompressOptions& o) {
    const std::string mode = settle_mode(o.mode, o.output);
    std::optional<std::string> password;
    // Giving a password or a password file is enough to encrypt, even without the encrypt option.
    if (o.encrypt || o.password.given || o.password.file) {
        try {
            // Asked for once, before the jobs, so that several archives share one password. This
            // runs outside guarded and therefore needs its own handler.
            password = new_password(o.password);
        } catch (const std::exception& e) {
            message({}, e.what());
            return 1;
        }
    }
    const core::OnExisting policy = replace_or_refuse(o.force);

    // One archive of everything (-o with several inputs), else one archive per input.
    std::vector<std::vector<std::string>> jobs;
    if (o.output && o.inputs.size() > 1) {
        jobs.push_back(o.inputs);
    } else {
        for (const std::string& input : o.inputs) jobs.push_back({input});
    }
    int status = 0;
    for (const std::vector<std::string>& inputs : jobs) {
        const std::string& first = inputs.front();
        status |= guarded(inputs.size() == 1 ? first : *o.output, [&] {
            std::optional<core::ScratchFolder> stage;
            std::vector<std::string> sources = inputs;
            std::optional<std::string> output = o.output;
            if (first == kStdin) {
                stage = temporary_stage();
                // Standard input has no name of its own, so o.name must be set here. It names the
                // copied file and, without -o, the archive made in the current folder.
                sources = {read_stdin_into(*stage, *o.name)};
                if (!output) output = core::join_path(".", compression::archive_name(*o.name, mode));
            }
            if (o.to_stdout) {
                // Checked before anything is compressed, so that a long job is not done for a
                // result that cannot be shown.
                require_stdout_for_data();
                if (!stage) stage = temporary_stage();
                const std::string name =
                    core::final_component(core::normalised_path(first == kStdin ? *o.name : first));
                // This replaces any -o path: the archive is built in the stage and reaches the
                // user only through copy_to_stdout.
                output = core::join_path(stage->path(), compression::archive_name(name, mode));
            }
            // Worked out beforehand because an empty result carries no path, and the message about
            // a taken name still has to say which one.
            const std::string shown = output ? core::normalised_path(*output)
                                             : compression::archive_beside(first, mode);
            ProgressBar bar(label_of(first));
            // An archive bound for standard output lands in the private stage, so Replace touches
            // none of the user's files there.
            const core::OnExisting on_existing =
                o.to_stdout ? core::OnExisting::Replace : policy;
            const std::string result =
                sources.size() == 1
                    ? compression::compress(sources.front(), output, mode, std::ref(bar),
                                            on_existing, password, o.level)
                    : compression::compress_many(sources, output, mode, std::ref(bar),
                                                 on_existing, password, o.level);
            bar.finish();
            if (result.empty()) {
                say_taken(shown);
                return 1;
            }
            if (o.to_stdout) {
                copy_to_stdout(result);
            } else if (verbosity() == Verbosity::Verbose) {
                message(first, "compressed to " + result);
            }
            return 0;
        });
    }
    // Wiped only after the last job, because the jobs share it. guarded has turned their failures
    // into a status, so this line is reached after a failed job too.
    if (password) wipe(*password);
    return status;
}

// ---- extract ----

int run_extract(const ExtractOptions& o) {
    // Force wins over skip when both are set. With neither, extracting keeps both files, whereas
    // run_compress refuses a taken name.
    const core::OnExisting policy = o.force  ? core::OnExisting::Replace
                                    : o.skip ? core::OnExisting::Skip
                                             : core::OnExisting::KeepBoth;
    int status = 0;
    for (const std::string& given : o.archives) {
        status |= guarded(given, [&] {
            std::optional<core::ScratchFolder> in_stage;
            const std::string archive = file_of(given, in_stage);
            // Kept apart from in_stage: single_file expects one entry in the result folder, and a
            // copied standard input lying there would be a second.
            std::optional<core::ScratchFolder> out_stage;
            std::optional<std::string> out;
            // The folders made for this restore are taken back when the restore fails and leaves
            // them empty, so that a failure leaves things as they were.
            struct TakeBack {
                std::vector<std::string> folders;  // the deepest first
                bool done = false;
                // An exception from the restore unwinds through here before guarded prints its
                // message, so the folders are already gone when the user reads it.
                ~TakeBack() {
                    if (!done) core::remove_empty_folders(folders);
                }
            } take_back;
            if (o.to_stdout) {
                require_stdout_for_data();
                out_stage = temporary_stage();
                out = out_stage->path();
            } else if (o.folder) {
                take_back.folders = core::create_folders_noted(*o.folder);
                out = *o.folder;
            } else if (given == kStdin) {
                // The copied archive lies in a scratch folder that is removed afterwards, so the
                // current folder is named outright as the place for the result.
                out = ".";
            } else if (!o.members.empty()) {
                // extract_members takes a plain folder, not an optional, so the archive's own
                // folder is filled in. With members given, one of these branches has set `out` by
                // the time it is used.
                out = core::parent_folder(core::normalised_path(given));
            }
            compression::RestoreOptions options;
            options.on_existing = policy;
            options.keep_going = o.keep_going;
            options.password = given_password(o.password);
            // Asked on the terminal only; without one a needed password is an error. No
            // opener: nothing is shown in a file manager.
            if (core::stdin_is_terminal()) options.queries.password = password_prompt();
            ProgressBar bar(label_of(given));
            const std::string result =
                o.members.empty()
                    ? compression::decompress(archive, out, std::ref(bar), options)
                    : compression::extract_members(archive, out.value_or("."), o.members,
                                                   std::ref(bar), options);
            bar.finish();
            // The restore has returned, so the folders stay from here on, even if something below
            // throws.
            take_back.done = true;
            if (options.password) wipe(*options.password);
            if (o.to_stdout) {
                copy_to_stdout(single_file(result));
            } else if (result.empty()) {
                note(given, "skipped: the result's name is taken");
            } else if (verbosity() == Verbosity::Verbose) {
                message(given, "extracted to " + result);
            }
            return 0;
        });
    }
    return status;
}

// ---- list and test ----

// A JSON value's text as dump(2) writes it at `pad` spaces of indentation.
std::string json_text(const nlohmann::ordered_json& j, std::size_t pad) {
    // Names in an archive need not be valid UTF-8. The replace handler puts a substitute character
    // for bad bytes, where the default one would throw and lose the whole listing.
    std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out(pad, ' ');
    out.reserve(text.size() + pad);
    for (const char c : text) {
        out += c;
        // JSON strings hold a newline only in escaped form, so a raw one here is a break in the
        // layout, and padding after it cannot alter a value.
        if (c == '\n') out.append(pad, ' ');
    }
    return out;
}

int run_list(const InspectOptions& o) {
    int status = 0;
    // Several archives: one table each under the archive's name, or one JSON array.
    const bool several = o.archives.size() > 1;
    bool first = true;
    // The members are written as they are read, a block at a time, and never kept: a listing
    // of a million members takes the memory of one block. A JSON document is written whole once
    // its archive has been read, so that a failure leaves no half of one.
    std::string out;
    auto flush = [&](bool all) {
        // Called with false after a table row, it writes only once 64 KiB have gathered; true
        // writes whatever is there, at the end of an archive or before an error is reported.
        if (!all && out.size() < (64u << 10)) return;
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        out.clear();
    };
    if (several && o.json) out = "[";
    bool first_doc = true;
    for (const std::string& given : o.archives) {
        status |= guarded(given, [&] {
            std::optional<core::ScratchFolder> stage;
            const std::string archive = file_of(given, stage);
            // Listing needs only the names, so an archive with readable names and encrypted
            // contents brings up no prompt.
            std::optional<std::string> password = reading_password(archive, o.password, false);
            std::uint64_t size = 0, packed = 0, files = 0, folders = 0, count = 0;
            bool packed_known = true;
            const std::size_t pad = several ? 2 : 0;
            std::string doc;  // the JSON document, or the table's header
            if (o.json) {
                // The start of the document is written by hand, so that members can be appended as
                // text one at a time. The indentation follows that of json_text, with two more
                // spaces when the document sits inside an array.
                doc = (several ? "\n" : "") + std::string(pad, ' ') + "{\n" + std::string(pad + 2, ' ') +
                      "\"archive\": " + json_text(given, 0) + ",\n" + std::string(pad + 2, ' ') +
                      "\"members\": [";
            } else {
                if (several) doc = (first ? "" : "\n") + core::escape_controls(given) + ":\n";
                doc += right("Size", 10) + "  " + right("Packed", 10) + "  " + left("Modified", 19) +
                       "  " + "Name\n";
            }
            // The table's header waits in `doc` for the first member, so an archive that cannot be
            // opened prints none. One without members gets it after the loop.
            bool header_out = false;
            auto each = [&](compression::ArchiveMember&& m) {
                size += m.size;
                // A single member with an unknown packed size makes the total unknown: the table
                // then shows a dash and the JSON null, not a sum that is too small.
                if (m.packed) packed += *m.packed;
                else packed_known = false;
                (m.is_folder ? folders : files) += 1;
                ++count;
                if (o.json) {
                    nlohmann::ordered_json j;
                    j["name"] = m.name;
                    j["size"] = m.size;
                    j["packed"] = m.packed ? nlohmann::ordered_json(*m.packed) : nullptr;
                    j["mtime"] = m.mtime ? nlohmann::ordered_json(*m.mtime) : nullptr;
                    j["folder"] = m.is_folder;
                    j["encrypted"] = m.encrypted;
                    if (m.link != compression::LinkKind::None) {
                        j["link"] = m.link == compression::LinkKind::Hard ? "hard" : "symbolic";
                        j["target"] = m.link_target;
                    }
                    // The count has already been raised for this member, so 1 marks the first,
                    // which gets no comma before it.
                    doc += (count == 1 ? "\n" : ",\n") + json_text(j, pad + 4);
                    return;
                }
                if (!header_out) {
                    out += doc;
                    header_out = true;
                }
                // Names come from the archive and may hold control characters, which would act on
                // the terminal if printed raw. In the JSON branch dump does the escaping.
                std::string name = core::escape_controls(m.name);
                if (m.is_folder && !name.ends_with("/")) name += "/";
                if (m.link == compression::LinkKind::Symbolic) {
                    name += " -> " + core::escape_controls(m.link_target);
                } else if (m.link == compression::LinkKind::Hard) {
                    name += " (hard link to " + core::escape_controls(m.link_target) + ")";
                }
                if (m.encrypted) name += " (encrypted)";
                out += right(m.is_folder ? "" : human_size(m.size), 10) + "  " +
                       right(m.packed && !m.is_folder ? human_size(*m.packed) : "", 10) + "  " +
                       left(time_text(m.mtime), 19) + "  " + name + "\n";
                flush(false);
            };
            try {
                compression::for_each_member(archive, each, password);
            } catch (...) {
                if (password) wipe(*password);
                // Rows already read are written before guarded reports the error. A half-built
                // JSON document is still in `doc`, not in `out`, and is dropped.
                flush(true);
                throw;
            }
            if (password) wipe(*password);
            // With no members nothing has cleared the flag, so an empty archive is set to unknown
            // here and does not claim a packed total of 0.
            packed_known = packed_known && count > 0;
            if (o.json) {
                const std::string inner(pad + 2, ' ');
                doc += count > 0 ? "\n" + inner + "]" : "]";
                doc += ",\n" + inner + "\"files\": " + std::to_string(files) + ",\n" + inner +
                       "\"folders\": " + std::to_string(folders) + ",\n" + inner + "\"size\": " +
                       std::to_string(size) + ",\n" + inner + "\"packed\": " +
                       (packed_known ? std::to_string(packed) : std::string("null")) + "\n" +
                       std::string(pad, ' ') + "}";
                // The flag changes only when a document is complete. If the first of three
                // archives fails, the second is written without a comma and the third with one, so
                // the array stays valid.
                if (several && !first_doc) out += ",";
                first_doc = false;
                out += doc;
                if (!several) out += "\n";
            } else {
                if (!header_out) out += doc;
                out += std::string(10, '-') + "  " + std::string(10, '-') + "  " +
                       std::string(19, ' ') + "  " + std::string(10, '-') + "\n";
                out += right(human_size(size), 10) + "  " +
                       right(packed_known ? human_size(packed) : "-", 10) + "  " +
                       std::string(19, ' ') + "  " + count_text(files, "file", "files") + ", " +
                       count_text(folders, "folder", "folders") + "\n";
            }
            first = false;
            // Written out before the next archive starts, so that its messages do not overtake
            // this listing.
            flush(true);
            return 0;
        });
    }
    if (several && o.json) {
        // When no archive could be read, the opening bracket is still waiting in `out` and this
        // makes it [], so the output is valid JSON even then.
        out += first_doc ? "]\n" : "\n]\n";
        flush(true);
    }
    return status;
}

int run_test(const InspectOptions& o) {
    int status = 0;
    for (const std::string& given : o.archives) {
        status |= guarded(given, [&] {
            std::optional<core::ScratchFolder> stage;
            const std::string archive = file_of(given, stage);
            // Testing reads the contents, so the password is asked for even when the names alone
            // are readable.
            std::optional<std::string> password = reading_password(archive, o.password, true);
            ProgressBar bar(label_of(given));
            const compression::TestResult r =
                compression::test_archive(archive, password, std::ref(bar));
            bar.finish();
            if (password) wipe(*password);
            // Damage comes back as a result, not as an exception, so the status has to be set
            // here. The member is named when the engine could tell which one it was.
            if (!r.ok) {
                message(r.member.empty() ? given : given + ": " + r.member, r.error);
                return 1;
            }
            if (verbosity() != Verbosity::Quiet) {
                const std::string line = core::escape_controls(given) + ": OK (" +
                                         count_text(r.members, "member", "members") + ", " +
                                         human_size(r.bytes) + ")\n";
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            }
            return 0;
        });
    }
    return status;
}

// ---- add and delete ----

int run_add(const AddOptions& o) {
    // The archive's path is used as given, without file_of, because the change has to land in the
    // user's own file and not in a scratch copy.
    return guarded(o.archive, [&] {
        const core::OnExisting policy = o.force  ? core::OnExisting::Replace
                                        : o.skip ? core::OnExisting::Skip
                                                 : core::OnExisting::KeepBoth;
        // A name already in the archive is met as the options say, and said on standard error
        // unless it is replaced.
        const core::OnTaken on_taken = [&](const std::string& name) {
            if (policy == core::OnExisting::Skip) note(o.archive, "skipped '" + name + "': the name is taken");
            if (policy == core::OnExisting::KeepBoth) {
                note(o.archive, "'" + name + "' is taken: the added one takes a free name");
            }
            // The notes above only inform; this answer is what decides about the taken name, and
            // replacing is the one case that goes unmentioned.
            return policy;
        };
        std::optional<std::string> password = reading_password(o.archive, o.password, true);
        ProgressBar bar(label_of(o.archive));
        compression::add_to_archive(o.archive, o.inputs, o.into, std::ref(bar), on_taken, password);
        bar.finish();
        if (password) wipe(*password);
        if (verbosity() == Verbosity::Verbose) {
            message(o.archive, "added " + count_text(o.inputs.size(), "input", "inputs"));
        }
        return 0;
    });
}

int run_delete(const DeleteOptions& o) {
    return guarded(o.archive, [&] {
        std::optional<std::string> password = reading_password(o.archive, o.password, true);
        ProgressBar bar(label_of(o.archive));
        // Members go to the engine in one call, so the verbose count below is the number of names
        // asked for and is printed only if the call did not throw.
        compression::delete_from_archive(o.archive, o.members, std::ref(bar), password);
        bar.finish();
        if (password) wipe(*password);
        if (verbosity() == Verbosity::Verbose) {
            message(o.archive, "deleted " + count_text(o.members.size(), "member", "members"));
        }
        return 0;
    });
}

// ---- encrypt and decrypt ----

namespace {

int run_crypt(const CryptOptions& o, bool encrypting) {
    return guarded(o.input, [&] {
        std::optional<core::ScratchFolder> stage;
        const std::string input = file_of(o.input, stage);
        std::string output;
        if (o.to_stdout) {
            require_stdout_for_data();
            if (!stage) stage = temporary_stage();
            // In a stage shared with a copied standard input, this name does not clash with
            // file_of's "stdin".
            output = stage->hold("output");
        } else if (o.output) {
            output = *o.output;
        } else if (o.input == kStdin) {
            throw core::ValueError("standard input has no name to derive the output's from: "
                                   "give -o or -c");
        } else if (encrypting) {
            output = o.input + ".enc";
        } else if (o.input.size() > 4 && o.input.ends_with(".enc")) {
            // "a.txt.enc" has 9 characters and keeps the first 5, "a.txt". The length test above
            // keeps a file called just .enc from giving an empty output name.
            output = o.input.substr(0, o.input.size() - 4);
        } else {
            throw core::ValueError("the output's name cannot be derived (the input does not end "
                                   "in .enc): give -o or -c");
        }
        const core::OnExisting policy =
            o.to_stdout ? core::OnExisting::Replace : replace_or_refuse(o.force);
        // Looked at before any password is asked for, so the user does not type one for nothing.
        // The engine gets the same policy, and its empty result below covers a file that has
        // appeared since.
        if (policy == core::OnExisting::Skip && core::path_exists(output)) {
            say_taken(output);
            return 1;
        }
        std::string result;
        if (encrypting) {
            std::string password = new_password(o.password);
            ProgressBar bar(label_of(o.input));
            try {
                result = encryption::encrypt_file(
                    input, output, password, std::ref(bar),
                    static_cast<std::int64_t>(settings::CHUNK_SIZE), policy);
            } catch (...) {
                wipe(password);
                throw;
            }
            wipe(password);
        } else {
            // Checked ahead of the prompt, so that no password is asked for a file that could not
            // be decrypted anyway.
            if (!encryption::is_encrypted_file(input)) {
                throw core::ValueError("not a file encrypted by this program");
            }
            // Asked on the terminal only; the engine asks again after a wrong one.
            const core::PasswordQuery prompt =
                core::stdin_is_terminal() ? password_prompt() : core::PasswordQuery{};
            std::optional<std::string> password = given_password(o.password);
            if (!password && prompt) password = prompt(1, core::PasswordReason::Needed);
            if (!password) {
                throw core::ValueError("a password is needed: give it at the prompt, with "
                                       "--password-file or in VELKOR_PASSWORD");
            }
            ProgressBar bar(label_of(o.input));
            core::PasswordQuery again;
            // Without a terminal `again` stays empty, so a wrong password from a file or the
            // environment ends in an error and not in a question nobody can answer.
            if (prompt) {
                again = [&](int attempt, core::PasswordReason reason) {
                    // The bar is ended first so that it and the prompt do not share a line.
                    // Capturing by reference works because `bar` and `prompt` both outlive the
                    // decrypt_asking call.
                    bar.finish();
                    return prompt(attempt, reason);
                };
            }
            try {
                result = encryption::decrypt_asking(input, output, std::move(password), again,
                                                    std::ref(bar), policy);
            } catch (...) {
                if (password) wipe(*password);
                throw;
            }
            if (password) wipe(*password);
        }
        if (result.empty()) {
            say_taken(output);
            return 1;
        }
        if (o.to_stdout) copy_to_stdout(result);
        return 0;
    });
}

}  // namespace

int run_encrypt(const CryptOptions& o) { return run_crypt(o, true); }
int run_decrypt(const CryptOptions& o) { return run_crypt(o, false); }

// ---- split and join ----

int run_split(const SplitOptions& o) {
    return guarded(o.input, [&] {
        ProgressBar bar(label_of(o.input));
        const std::vector<std::string> parts = splitmerge::split_file(
            o.input, o.part_size, o.out_dir, o.prefix, o.force, std::ref(bar),
            replace_or_refuse(o.force));
        bar.finish();
        // An empty list means that the parts' names were taken, unless the input itself is empty:
        // then there is nothing to split and the command succeeds.
        if (parts.empty() && core::file_size(o.input) > 0) {
            message(o.input, "its parts already exist; -f replaces them");
            return 1;
        }
        if (verbosity() == Verbosity::Verbose) {
            for (const std::string& part : parts) message(o.input, "wrote " + part);
        }
        return 0;
    });
}

int run_join(const JoinOptions& o) {
    // At least one part must be given, since front() is called before guarded can catch anything.
    return guarded(o.parts.front(), [&] {
        const std::vector<std::string> parts = splitmerge::part_set(o.parts);
        std::optional<core::ScratchFolder> stage;
        std::string output;
        if (o.to_stdout) {
            require_stdout_for_data();
            stage = temporary_stage();
            output = stage->hold("joined");
        } else {
            // The default name comes from the first part that part_set returns, which need not be
            // the one the user typed first.
            output = o.output.value_or(splitmerge::joined_name(parts.front()));
        }
        ProgressBar bar(label_of(splitmerge::joined_name(parts.front())));
        const std::string result = splitmerge::join_parts(
            parts, output, o.force, std::ref(bar),
            o.to_stdout ? core::OnExisting::Replace : replace_or_refuse(o.force));
        bar.finish();
        if (result.empty()) {
            say_taken(output);
            return 1;
        }
        if (o.to_stdout) copy_to_stdout(result);
        return 0;
    });
}

}  // namespace velkor::cli
