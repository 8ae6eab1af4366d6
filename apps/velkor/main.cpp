// velkor: the console program, in the manner of zstd, 7-Zip and bsdtar. Reads the command line
// into a subcommand's options and hands them to the subcommand; every product rule lives in
// the engines.
#include <CLI/CLI.hpp>

#include <archive.h>
#include <openssl/crypto.h>
#include <unicode/uversion.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "compression/compression.hpp"
#include "core/fs.hpp"
#include "core/platform.hpp"
#include "velkor/commands.hpp"
#include "velkor/terminal.hpp"

namespace {

using namespace velkor;

constexpr const char* kPasswordHelp =
    "the password itself; other local users can see it in the list of processes: prefer the "
    "prompt, --password-file or VELKOR_PASSWORD";

// Handed to set_version_flag as a function, so it runs only when the flag is met; main prints the
// result from CallForVersion::what() and adds the last newline, which is why the ICU line ends
// without one. The libarchive and OpenSSL strings already begin with the library's name and get no
// prefix. ICU's version is fixed by its header at build time, while the other libraries are asked
// at run time.
std::string version_text() {
    std::string text = std::string("velkor ") + VELKOR_VERSION + "\n";
    text += std::string("zstd ") + ZSTD_versionString() + "\n";
    text += std::string("libzip ") + zip_libzip_version() + "\n";
    text += std::string(archive_version_string()) + "\n";
    text += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    text += std::string("ICU ") + U_ICU_VERSION;
    return text;
}

// Binds both options to `p` by reference: the parser writes into it during app.parse(), so `p`
// must still be alive then. The two do not exclude each other; when both are given,
// given_password() takes -p.
void add_password_options(CLI::App* cmd, cli::PasswordOptions& p) {
    cmd->add_option("-p,--password", p.given, kPasswordHelp)->type_name("PASSWORD");
    cmd->add_option("--password-file", p.file,
                    "read the password from the first line of FILE")
        ->type_name("FILE");
}

// The whole program's end: interrupted, the partial output goes and the status is the one a
// shell gives a program that Ctrl+C ended.
void on_interrupt() {
    // First, so that the message below starts on an empty line instead of running on from the bar.
    cli::clear_progress();
    // Must come before the signal is raised again: a process ended by a signal's default action
    // runs no destructors, so no cleanup would follow.
    core::remove_registered_temporaries();
    std::fputs("velkor: interrupted\n", stderr);
    std::fflush(stderr);
#ifndef _WIN32
    // Ended by the signal itself, so that a shell loop around the program stops too.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
#endif
    // Reached on Windows, or if raise() returns. 130 is 128 + 2, the number of SIGINT, as shells
    // report it. _Exit runs no destructors or atexit handlers, which other threads could still
    // depend on; hence the explicit flush of stderr above.
    std::_Exit(130);
}

}  // namespace

// Works in four steps: declare the options of every subcommand, parse, refuse combinations the
// parser cannot express, then set the process-wide state and run the one subcommand chosen. The
// option structs are locals of main because the parser keeps references to them until it has
// parsed.
int main(int argc, char** argv) {
    // In UTF-8 on every platform (Windows hands argv over in its ANSI code page).
    std::vector<std::string> args = core::program_arguments(argc, argv);
    // These pointers lead into the strings of `args`, so `args` must not be resized or edited
    // until parsing is over. The closing null follows the argv convention and is not counted in
    // the size given to parse().
    std::vector<char*> utf8;
    for (std::string& arg : args) utf8.push_back(arg.data());
    utf8.push_back(nullptr);

    CLI::App app{"Velkor Compression: compress, extract, list, test, change, encrypt, split "
                 "and join files and folders.",
                 "velkor"};
    // Exactly one subcommand: none or two is a ParseError and ends with status 2. The chain of
    // returns at the end of main relies on this.
    app.require_subcommand(1);
    // Lets an option the subcommand does not know be tried on the main program, so that "velkor
    // compress -q a.txt" works as well as "velkor -q compress a.txt". Subcommands inherit the
    // setting when they are created, so it has to come before the first add_subcommand().
    app.fallthrough();
    app.set_version_flag("-V,--version", version_text, "print the version and the libraries' "
                         "versions, and exit");
    bool quiet = false;
    bool verbose = false;
    CLI::Option* quiet_flag =
        app.add_flag("-q,--quiet", quiet, "no progress bar and no notes; only errors");
    app.add_flag("-v,--verbose", verbose, "also show the engines' step-by-step log")
        ->excludes(quiet_flag);


    // Taken from the engine's own table, so a mode added there is accepted by -m at once; the help
    // text of -m is written by hand and has to be extended with it.
    std::vector<std::string> modes = compression::MODES.keys();

    cli::CompressOptions compress;
    CLI::App* c = app.add_subcommand("compress", "compress each input into an archive of its "
                                     "own, or all inputs into one with -o");
    c->add_option("input", compress.inputs, "files and folders; '-' reads standard input")
        ->required();
    c->add_option("-m,--mode", compress.mode,
                  "tqh, tqm, tq (Zstandard, strongest to fastest), zip, tqzip (Zstandard in ZIP); "
                  "by default the one -o's name ends in, else tq")
        ->check(CLI::IsMember(modes));
    CLI::Option* c_out =
        c->add_option("-o,--output", compress.output, "the archive; with several inputs, one "
                      "archive holding them all")->type_name("ARCHIVE");
    // A level outside the range is refused while parsing, with status 2, before any input is
    // opened.
    c->add_option("--level", compress.level, "Zstandard level of the tqh, tqm and tq modes")
        ->check(CLI::Range(-131072, 22));
    // The option is kept as well as its value, because the check after parsing asks count(), which
    // tells a --name that was not given from one given with some value.
    CLI::Option* c_name = c->add_option(
        "--name", compress.name, "the name standard input is recorded and restored under");
    CLI::Option* c_stdout = c->add_flag("-c,--stdout", compress.to_stdout,
                                        "write the archive to standard output (one input)");
    // An exclusion holds in both directions, so stating it on one of the two options is enough.
    c_stdout->excludes(c_out);
    c->add_flag("-f,--force", compress.force, "replace an archive that exists");
    c->add_flag("-e,--encrypt", compress.encrypt,
                "protect the archive with a password (asked twice)");
    add_password_options(c, compress.password);
    c->footer("Refused: '-' with another input or without --name (the archive records a name, "
              "and standard input has none); -c with several inputs (one stream holds one "
              "archive) or to a terminal.");

    cli::ExtractOptions extract;
    CLI::App* x = app.add_subcommand(
        "extract", "restore archives: the five modes, ZIP, tar.*, 7z, rar, iso, cpio, .gz, .bz2, "
                   ".xz, .zst and encrypted archives");
    x->add_option("archive", extract.archives, "archives; '-' reads one from standard input")
        ->required();
    CLI::Option* x_dir = x->add_option("-C,--directory", extract.folder,
                                       "restore into DIR (created when missing); by default "
                                       "beside the archive")->type_name("DIR");
    x->add_option("-i,--include", extract.members,
                  "restore only this member (a folder: all below it); may be repeated")
        ->type_name("MEMBER");
    CLI::Option* x_stdout = x->add_flag("-c,--stdout", extract.to_stdout,
                                        "write the restored file to standard output");
    x_stdout->excludes(x_dir);
    // --force and --skip are two flags for a choice of three: replace, leave, or, with neither,
    // keep both under a free name. Both together would contradict each other, so --skip below
    // excludes this one.
    CLI::Option* x_force =
        x->add_flag("-f,--force", extract.force, "replace files that exist");
    x->add_flag("--keep-going", extract.keep_going,
                "when an archive is damaged, extract its sound members anyway and list the "
                "damaged ones (status 1)");
    x->add_flag("--skip", extract.skip, "leave files that exist and skip what would replace them")
        ->excludes(x_force);
    add_password_options(x, extract.password);
    x->footer("By default what exists is kept and the result takes a free name such as "
              "'notes (2).txt' (said on standard error). Refused: -c for an archive of more than "
              "one file or to a terminal, and with -C; '-' more than once. An archive read from "
              "standard input is told by its content: a .tq.zip read this way gives its inner "
              "archive.");

    cli::InspectOptions list;
    CLI::App* l = app.add_subcommand("list", "list what an archive holds, with sizes and totals");
    l->add_option("archive", list.archives, "archives; '-' reads one from standard input")
        ->required();
    l->add_flag("--json", list.json, "as JSON, for scripts");
    add_password_options(l, list.password);

    // Shares its type with list, but no --json is offered here, so test.json keeps its default.
    cli::InspectOptions test;
    CLI::App* t = app.add_subcommand("test", "read every member of archives to its end and check "
                                     "it, writing nothing");
    t->add_option("archive", test.archives, "archives; '-' reads one from standard input")
        ->required();
    add_password_options(t, test.password);

    cli::AddOptions add;
    CLI::App* a = app.add_subcommand("add", "add files and folders to a ZIP archive or a folder "
                                     "archive of the tqh, tqm, tq and tqzip modes");
    // Positionals are filled in the order they are declared: "add a.zip x y" gives archive "a.zip"
    // and inputs "x" and "y". Declaring the input first would break this.
    a->add_option("archive", add.archive, "the archive, changed in place")->required();
    a->add_option("input", add.inputs, "files and folders to add")->required();
    a->add_option("--into", add.into, "add below this folder of the archive (as list names it); "
                  "by default the top")->type_name("FOLDER");
    CLI::Option* a_force = a->add_flag("-f,--force", add.force, "an added name already in the "
                                       "archive replaces the member");
    a->add_flag("--skip", add.skip, "leave out an input whose name is already in the archive")
        ->excludes(a_force);
    add_password_options(a, add.password);
    a->footer("By default an added name already in the archive takes a free name such as "
              "'notes (2).txt' (said on standard error). The new archive is written beside the "
              "old one and tested before it takes the old one's place. Refused: an archive of "
              "one file, an encrypted archive, other kinds of archive, and '-'.");

    // Named `remove` since `delete` is a keyword of the language; the subcommand itself is still
    // called "delete".
    cli::DeleteOptions remove;
    CLI::App* r = app.add_subcommand("delete", "remove members from a ZIP archive or a folder "
                                     "archive of the tqh, tqm, tq and tqzip modes");
    r->add_option("archive", remove.archive, "the archive, changed in place")->required();
    r->add_option("member", remove.members, "members as list names them; a folder: all below it")
        ->required();
    add_password_options(r, remove.password);
    r->footer("A name that is no member is refused before anything is written; the new archive "
              "is tested before it takes the old one's place.");

    cli::CryptOptions encrypt;
    cli::CryptOptions decrypt;
    CLI::App* e = app.add_subcommand("encrypt", "encrypt a file with a password (scrypt, "
                                     "AES-256-GCM)");
    CLI::App* d = app.add_subcommand("decrypt", "decrypt a file that encrypt or compress -e made");
    // Both subcommands take the same options and differ only in the help of -o. The tuples carry
    // pointers because the parser keeps references to the fields: they must be those of `encrypt`
    // and `decrypt`, which outlive the loop, not of a copy that ends with it.
    for (auto [cmd, opts, out_help] :
         {std::tuple{e, &encrypt, "the encrypted file; by default INPUT.enc"},
          std::tuple{d, &decrypt, "the plain file; by default INPUT without .enc"}}) {
        cmd->add_option("input", opts->input, "the file; '-' reads standard input")->required();
        CLI::Option* out = cmd->add_option("-o,--output", opts->output, out_help)
                               ->type_name("FILE");
        cmd->add_flag("-c,--stdout", opts->to_stdout, "write to standard output")->excludes(out);
        cmd->add_flag("-f,--force", opts->force, "replace an output that exists");
        add_password_options(cmd, opts->password);
        cmd->footer("Refused: -c to a terminal; '-' without -o or -c (standard input has no name "
                    "to derive the output's from).");
    }

    cli::SplitOptions split;
    // Kept as text while parsing and converted once afterwards. The check below runs only on a
    // value the user gives, so this default must itself be something parse_size() accepts.
    std::string part_size = "100M";
    CLI::App* s = app.add_subcommand("split", "cut a file into parts NAME.part001, NAME.part002 ...");
    s->add_option("input", split.input, "the file (not standard input: the parts are named "
                  "after it)")->required();
    // capture_default_str() copies the variable's present value into the help, so `part_size` has
    // to be set before this call.
    s->add_option("-s,--size", part_size, "size of each part: 100M, 1.5G, 4096 ... (binary units)")
        ->capture_default_str()
        ->check([](const std::string& v) {
            // A validator answers with an empty string for a good value; any other text becomes
            // the error message.
            return cli::parse_size(v) ? std::string() : "not a size above 0: " + v;
        });
    s->add_option("-d,--out-dir", split.out_dir, "write the parts into DIR")->type_name("DIR");
    s->add_option("--prefix", split.prefix, "name the parts PREFIX.part001 ...");
    s->add_flag("-f,--force", split.force, "replace parts that exist");

    cli::JoinOptions join;
    CLI::App* j = app.add_subcommand("join", "join parts into the file they were cut from");
    j->add_option("part", join.parts, "the first part (the others are found beside it), or all "
                  "of them in any order")->required();
    CLI::Option* j_out = j->add_option("-o,--output", join.output, "the joined file; by default "
                                       "the parts' name without .partNNN")->type_name("FILE");
    j->add_flag("-c,--stdout", join.to_stdout, "write to standard output")->excludes(j_out);
    j->add_flag("-f,--force", join.force, "replace an output that exists");
    j->footer("Refused: a missing first part, a gap, a part after those named, and part sizes "
              "that do not add up.");

    // After the subcommands, which would take it over as their own.
    app.footer("Messages go to standard error as 'velkor: FILE: cause'; the progress bar is "
               "drawn only on a terminal. Exit status: 0 success, 1 a file failed, 2 bad "
               "arguments, 130 interrupted (Ctrl+C; the partial output is removed). A password "
               "is asked for on the terminal without echo, or taken from --password-file or the "
               "environment variable VELKOR_PASSWORD. Nothing is opened in a file manager.");

    try {
        // Fills the option structs, or throws: for bad arguments, but also for --help and
        // --version, which are exceptions here too.
        app.parse(static_cast<int>(args.size()), utf8.data());
        // What the parser cannot see: the combinations refused with standard streams.
        std::string usage;
        if (c->parsed()) {
            const auto dash = std::count(compress.inputs.begin(), compress.inputs.end(), "-");
            // The only accepted form is a single "-" with --name: "compress - a.txt --name n"
            // fails on the number of inputs, "compress -" on the missing name.
            if (dash > 0 && (compress.inputs.size() > 1 || c_name->count() == 0)) {
                usage = "compress: '-' must be the only input and needs --name";
            } else if (compress.to_stdout && compress.inputs.size() > 1) {
                usage = "compress: -c takes one input";
            }
        } else if (x->parsed()) {
            // Standard input can be read through only once, so a second "-" would find nothing
            // left.
            if (std::count(extract.archives.begin(), extract.archives.end(), "-") > 1) {
                usage = "extract: '-' may be given once";
            } else if (extract.to_stdout && extract.archives.size() > 1) {
                usage = "extract: -c takes one archive";
            }
        } else if (a->parsed() || r->parsed()) {
            // add and delete share one rule, so references pick the fields of whichever was
            // parsed, without copying.
            const std::string& archive = a->parsed() ? add.archive : remove.archive;
            const std::vector<std::string>& rest = a->parsed() ? add.inputs : remove.members;
            if (archive == "-" || std::find(rest.begin(), rest.end(), "-") != rest.end()) {
                usage = std::string(a->parsed() ? "add" : "delete") +
                        ": the archive is changed in place and its inputs are files: '-' is refused";
            }
        } else if (s->parsed()) {
            if (split.input == "-") usage = "split: the parts are named after the input: give a file";
            // A size given with -s has passed the same parse_size() in its check, so the result
            // holds a value here.
            split.part_size = *cli::parse_size(part_size);
        } else if (j->parsed()) {
            if (std::find(join.parts.begin(), join.parts.end(), "-") != join.parts.end()) {
                usage = "join: the parts are files: '-' is refused";
            }
        }
        // Thrown as a parser error so that these refusals end like any other bad argument:
        // message, the subcommand's help, status 2.
        if (!usage.empty()) throw CLI::ValidationError(usage);
    } catch (const CLI::CallForHelp&) {
        // Help and version requests derive from ParseError, so their handlers must stand before
        // its own, or asking for help would count as a failure. Passing "velkor" puts the
        // program's name before the subcommand's in the usage line.
        std::fputs(app.get_subcommands().empty()
                       ? app.help().c_str()
                       : app.get_subcommands().front()->help("velkor").c_str(),
                   stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        // When the error came before any subcommand was recognised there is no specific help to
        // show, so the main one is used.
        const std::string help = app.get_subcommands().empty()
                                     ? app.help()
                                     : app.get_subcommands().front()->help("velkor");
        // To standard error, since standard output may be redirected to a file that expects an
        // archive.
        std::fprintf(stderr, "velkor: %s\n%s", e.what(), help.c_str());
        // A fixed 2 rather than app.exit(), which would return the parser library's own codes.
        return 2;
    }

    // Only now are the flags known, and it must precede the subcommand, because it also installs
    // the sink that filters the engines' log lines.
    cli::set_verbosity(quiet ? cli::Verbosity::Quiet
                       : verbose ? cli::Verbosity::Verbose
                                 : cli::Verbosity::Normal);
    // A console program shows no window: a restored result is not opened anywhere.
    core::set_open_folder([](const std::string&) { return false; });
    // Set up before any subcommand runs, so that an interrupt during its work reaches on_interrupt
    // and its registered temporaries are removed.
    core::catch_console_interrupt();
    core::on_console_interrupt(on_interrupt);

    // Each run function's result is the program's exit status. One subcommand is sure to have been
    // parsed, so join, the last left, needs no test; a new subcommand needs its own line above it.
    if (c->parsed()) return cli::run_compress(compress);
    if (x->parsed()) return cli::run_extract(extract);
    if (l->parsed()) return cli::run_list(list);
    if (t->parsed()) return cli::run_test(test);
    if (a->parsed()) return cli::run_add(add);
    if (r->parsed()) return cli::run_delete(remove);
    if (e->parsed()) return cli::run_encrypt(encrypt);
    if (d->parsed()) return cli::run_decrypt(decrypt);
    if (s->parsed()) return cli::run_split(split);
    return cli::run_join(join);
}
