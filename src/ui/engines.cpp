// Binds the engine units to the window's calls.
#include "ui/components.hpp"

#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "encryption/encryption.hpp"
#include "splitmerge/splitmerge.hpp"

namespace velkor::ui {

Components engine_components() {
    Components c;
    CompressionUnit unit;
    unit.compress = [](const std::string& in, const std::string& out, const std::string& mode,
                       const core::ProgressCB& cb, core::OnExisting on_existing,
                       const std::optional<std::string>& password) {
        return compression::compress(in, out, mode, cb, on_existing, password);
    };
    unit.restore = [](const std::string& in, const std::string& out_dir,
                      const std::vector<std::string>& members, const core::ProgressCB& cb,
                      const compression::RestoreOptions& options) {
        if (members.empty()) return compression::decompress(in, out_dir, cb, options);
        return compression::extract_members(in, out_dir, members, cb, options);
    };
    unit.extension = [](const std::string& mode) -> std::optional<std::string> {
        const settings::Mode* m = compression::MODES.find(mode);
        if (m == nullptr) return std::nullopt;
        return m->ext;
    };
    unit.list = [](const std::string& archive, const std::string& zip_names) {
        std::vector<ArchiveEntry> out;
        for (compression::ArchiveMember& m :
             compression::list_archive(archive, std::nullopt, zip_names)) {
            out.push_back({std::move(m.name), m.size, m.packed, m.mtime, m.is_folder, m.encrypted,
                           std::move(m.link_target), m.link == compression::LinkKind::Hard});
        }
        return out;
    };
    unit.test = [](const std::string& archive, const std::optional<std::string>& password,
                   const core::ProgressCB& cb, const std::string& zip_names) {
        compression::TestResult r = compression::test_archive(archive, password, cb, zip_names);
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
    unit.compress_many = [](const std::vector<std::string>& in, const std::string& out,
                            const std::string& mode, const core::ProgressCB& cb,
                            core::OnExisting on_existing, const std::optional<std::string>& password) {
        return compression::compress_many(in, out, mode, cb, on_existing, password);
    };
    unit.add = [](const std::string& archive, const std::vector<std::string>& inputs,
                  const std::string& inside, const core::ProgressCB& cb,
                  const core::OnTaken& on_taken, const std::optional<std::string>& password) {
        return compression::add_to_archive(archive, inputs, inside, cb, on_taken, password);
    };
    unit.remove = [](const std::string& archive, const std::vector<std::string>& members,
                     const core::ProgressCB& cb, const std::optional<std::string>& password) {
        return compression::delete_from_archive(archive, members, cb, password);
    };
    c.compression = std::move(unit);

    EncryptionUnit crypt;
    crypt.is_encrypted_file = [](const std::string& path) {
        return encryption::is_encrypted_file(path);
    };
    c.encryption = std::move(crypt);

    SplitmergeUnit parts;
    parts.plan_split = [](const std::string& in, std::int64_t size, const std::string& out_dir,
                          std::optional<core::OnExisting> on_existing) {
        return splitmerge::plan_split(in, size, out_dir, std::nullopt, on_existing);
    };
    parts.split_file = [](const std::string& in, std::int64_t size, const std::string& out_dir,
                          std::optional<core::OnExisting> on_existing, const core::ProgressCB& cb) {
        return splitmerge::split_file(in, size, out_dir, std::nullopt, false, cb, on_existing);
    };
    parts.ordered_parts = [](const std::vector<std::string>& list) {
        return splitmerge::ordered_parts(list);
    };
    parts.join_parts = [](const std::vector<std::string>& list, const std::string& out,
                          std::optional<core::OnExisting> on_existing, const core::ProgressCB& cb) {
        return splitmerge::join_parts(list, out, false, cb, on_existing);
    };
    c.splitmerge = std::move(parts);
    return c;
}

}  // namespace velkor::ui
