// The engines as the window calls them.
#include "ui/engines.hpp"

#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "splitmerge/splitmerge.hpp"

namespace velkor::ui {

namespace {

// Forwards each call the window makes to the matching free function in the compression or
// splitmerge namespace and hands back what that function returns. An exception thrown there passes
// through unchanged, so the window's jobs and dialogs meet the engines' own errors. The class has
// no data members, which is what lets the GUI thread and the job threads share one object without
// a lock here. Its own decisions are few: the restore call picks one of two engine functions by
// its member list, and some calls fill in engine arguments that the interface leaves out.
class EngineCalls final : public Engines {
public:
    std::string compress(const std::string& in_path, const std::string& out_path,
                         const std::string& mode_key, const core::ProgressCB& progress,
                         core::OnExisting on_existing,
                         const std::optional<std::string>& password) override {
        return compression::compress(in_path, out_path, mode_key, progress, on_existing, password);
    }

    std::string compress_many(const std::vector<std::string>& in_paths, const std::string& out_path,
                              const std::string& mode_key, const core::ProgressCB& progress,
                              core::OnExisting on_existing,
                              const std::optional<std::string>& password) override {
        return compression::compress_many(in_paths, out_path, mode_key, progress, on_existing,
                                          password);
    }

    std::vector<std::string> archive_paths(const std::vector<std::string>& inputs,
                                           const std::string& out_folder,
                                           const std::string& mode_key) override {
        // The compress job reads this result by input index, so it relies on getting one path for
        // each input, in the order of `inputs`.
        return compression::archive_paths(inputs, out_folder, mode_key);
    }

    std::string one_archive_path(const std::vector<std::string>& inputs,
                                 const std::string& out_folder, const std::string& mode_key) override {
        return compression::one_archive_path(inputs, out_folder, mode_key);
    }

    std::string restore(const std::string& archive, const std::string& out_dir,
                        const std::vector<std::string>& members, const core::ProgressCB& progress,
                        const compression::RestoreOptions& options) override {
        // An empty list stands for the whole archive, not for nothing. A list holding just "a.txt"
        // takes the second call and restores that member alone, so a caller that narrows a
        // selection down to nothing has to stop before calling this.
        if (members.empty()) return compression::decompress(archive, out_dir, progress, options);
        return compression::extract_members(archive, out_dir, members, progress, options);
    }

    std::vector<compression::ArchiveMember> list(const std::string& archive,
                                                 const std::string& zip_names) override {
        // The interface hands over no password for a listing, so the engine's second argument
        // stays empty.
        return compression::list_archive(archive, std::nullopt, zip_names);
    }

    compression::TestResult test(const std::string& archive,
                                 const std::optional<std::string>& password,
                                 const core::ProgressCB& progress,
                                 const std::string& zip_names) override {
        return compression::test_archive(archive, password, progress, zip_names);
    }

    compression::PasswordNeed password_need(const std::string& archive) override {
        return compression::password_need(archive);
    }

    std::string add(const std::string& archive, const std::vector<std::string>& inputs,
                    const std::string& inside, const core::ProgressCB& progress,
                    const core::OnTaken& on_taken,
                    const std::optional<std::string>& password) override {
        return compression::add_to_archive(archive, inputs, inside, progress, on_taken, password);
    }

    std::string remove(const std::string& archive, const std::vector<std::string>& members,
                       const core::ProgressCB& progress,
                       const std::optional<std::string>& password) override {
        return compression::delete_from_archive(archive, members, progress, password);
    }

    splitmerge::SplitPlan plan_split(const std::string& in_path, std::int64_t part_size,
                                     const std::string& out_dir,
                                     std::optional<core::OnExisting> on_existing) override {
        // The fourth argument is left empty here and in split_file() below. The two have to stay
        // alike, since the split job takes the planned parts for the ones the split will write.
        return splitmerge::plan_split(in_path, part_size, out_dir, std::nullopt, on_existing);
    }

    std::vector<std::string> split_file(const std::string& in_path, std::int64_t part_size,
                                        const std::string& out_dir,
                                        std::optional<core::OnExisting> on_existing,
                                        const core::ProgressCB& progress) override {
        // `progress` goes before `on_existing` here, the reverse of this method's own parameters.
        // An empty `on_existing` is passed on as it is, which makes a taken part name an error.
        return splitmerge::split_file(in_path, part_size, out_dir, std::nullopt, false, progress,
                                      on_existing);
    }

    std::vector<std::string> ordered_parts(const std::vector<std::string>& parts) override {
        return splitmerge::ordered_parts(parts);
    }

    std::string joined_name(const std::string& first_part) override {
        return splitmerge::joined_name(first_part);
    }

    splitmerge::JoinPlan plan_join(const std::vector<std::string>& parts,
                                   const std::string& out_path) override {
        return splitmerge::plan_join(parts, out_path);
    }

    std::string join_parts(const std::vector<std::string>& parts, const std::string& out_path,
                           std::optional<core::OnExisting> on_existing,
                           const core::ProgressCB& progress) override {
        // As in split_file(), the engine takes `progress` first and the policy last, with a fixed
        // false before them.
        return splitmerge::join_parts(parts, out_path, false, progress, on_existing);
    }
};

}  // namespace

std::shared_ptr<Engines> engine_calls() {
    // Each call makes a new object. Since it holds no state, two of them act alike, and the shared
    // pointer lets a running job keep its engines for as long as it needs them.
    return std::make_shared<EngineCalls>();
}

}  // namespace velkor::ui
