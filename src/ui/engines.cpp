// Binds the engine units that this build links. The build defines VELKOR_UI_WITH_<UNIT> for
// each engine library that is present, so the window still builds, with that unit absent,
// while an engine is missing.
#include "ui/components.hpp"

#ifdef VELKOR_UI_WITH_COMPRESSION
#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "compression/internal.hpp"
#endif
#ifdef VELKOR_UI_WITH_ENCRYPTION
#include "encryption/encryption.hpp"
#endif
#ifdef VELKOR_UI_WITH_SPLITMERGE
#include "splitmerge/splitmerge.hpp"
#endif

namespace velkor::ui {

Components engine_components() {
    Components c;
#ifdef VELKOR_UI_WITH_COMPRESSION
    CompressionUnit unit;
    unit.compress = [](const std::string& in, const std::string& out, const std::string& mode,
                       const core::ProgressCB& cb, core::OnExisting on_existing) {
        return compression::compress(in, out, mode, cb, on_existing);
    };
    unit.decompress = [](const std::string& in, const std::string& out_dir,
                         const core::ProgressCB& cb, core::OnExisting on_existing) {
        compression::RestoreOptions options;
        options.on_existing = on_existing;
        options.queries.open_result = compression::file_manager_opener();
        // The destination is a place to put the result in, not a folder to fill.
        options.place = compression::ResultPlace::Beside;
        return compression::decompress(in, out_dir, cb, options);
    };
    // The engine has no public question for this yet; its own helper answers it.
    unit.restored_name = [](const std::string& archive) -> std::optional<std::string> {
        try {
            return compression::_get_original_filename_from_compressed(archive);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    unit.extension = [](const std::string& mode) -> std::optional<std::string> {
        const settings::Mode* m = compression::MODES.find(mode);
        if (m == nullptr) return std::nullopt;
        return m->ext;
    };
    unit.list = [](const std::string& archive) {
        std::vector<ArchiveEntry> out;
        for (compression::ArchiveMember& m : compression::list_archive(archive)) {
            out.push_back({std::move(m.name), m.size, m.packed, m.mtime, m.is_folder, m.encrypted});
        }
        return out;
    };
    unit.test = [](const std::string& archive, const std::optional<std::string>& password,
                   const core::ProgressCB& cb) {
        compression::TestResult r = compression::test_archive(archive, password, cb);
        return ArchiveTest{r.ok, std::move(r.member), std::move(r.error), r.members};
    };
    unit.password_use = [](const std::string& archive) {
        switch (compression::password_need(archive)) {
            case compression::PasswordNeed::Content: return PasswordUse::Content;
            case compression::PasswordNeed::Listing: return PasswordUse::Listing;
            case compression::PasswordNeed::None: break;
        }
        return PasswordUse::None;
    };
    unit.extract = [](const std::string& in, const std::string& out_dir,
                      const std::vector<std::string>& names, const core::ProgressCB& cb,
                      core::OnExisting on_existing, const std::optional<std::string>& password) {
        compression::RestoreOptions options;
        options.on_existing = on_existing;
        options.password = password;
        options.queries.open_result = compression::file_manager_opener();
        if (names.empty()) {
            // The destination is a place to put the result in, not a folder to fill.
            options.place = compression::ResultPlace::Beside;
            return compression::decompress(in, out_dir, cb, options);
        }
        return compression::extract_members(in, out_dir, names, cb, options);
    };
    unit.compress_many = [](const std::vector<std::string>& in, const std::string& out,
                            const std::string& mode, const core::ProgressCB& cb,
                            core::OnExisting on_existing) {
        return compression::compress_many(in, out, mode, cb, on_existing);
    };
    c.compression = std::move(unit);
#endif
#ifdef VELKOR_UI_WITH_ENCRYPTION
    EncryptionUnit crypt;
    crypt.is_encrypted_file = [](const std::string& path) {
        return encryption::is_encrypted_file(path);
    };
    crypt.encrypt_file = [](const std::string& in, const std::string& out,
                            const std::string& password, const core::ProgressCB& cb) {
        encryption::encrypt_file(in, out, password, cb);
    };
    crypt.decrypt_file = [](const std::string& in, const std::string& out,
                            const std::string& password, const core::ProgressCB& cb) {
        encryption::decrypt_file(in, out, password, cb);
    };
    c.encryption = std::move(crypt);
#endif
#ifdef VELKOR_UI_WITH_SPLITMERGE
    SplitmergeUnit parts;
    parts.split_file = [](const std::string& in, std::int64_t size, const std::string& out_dir,
                          const std::string& prefix, bool overwrite, const core::ProgressCB& cb) {
        return splitmerge::split_file(in, size, out_dir,
                                      prefix.empty() ? std::nullopt : std::optional(prefix),
                                      overwrite, cb);
    };
    parts.join_parts = [](const std::vector<std::string>& list, const std::string& out,
                          bool overwrite, const core::ProgressCB& cb) {
        return splitmerge::join_parts(list, out, overwrite, cb);
    };
    c.splitmerge = std::move(parts);
#endif
    return c;
}

}  // namespace velkor::ui
