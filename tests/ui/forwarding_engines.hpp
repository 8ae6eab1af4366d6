// The base of the window tests' fake engines: every call goes on to the real engines (or to
// another fake), and a fake overrides only the calls it stands in for.
#pragma once

#include <memory>
#include <utility>

#include "ui/engines.hpp"

namespace velkor::ui::testing {

// Wraps another Engines object and answers each call by making the same call on it. A fake derives
// from this class, overrides the calls it wants to watch or change, and can still reach the
// wrapped engines by calling the ForwardingEngines version of the method. Since the wrapped object
// may itself be a fake, several can be stacked, and a call runs from the outermost inwards.
// Control does not come back out: when the wrapped engines call one of their own methods, they get
// their own version and not the override of the fake around them.
class ForwardingEngines : public Engines {
public:
    // The default argument is evaluated anew at each construction that leaves it out, so a fake
    // without a constructor of its own can be made with no arguments and forwards to what
    // engine_calls() gives then. The pointer must not be null: the methods below use it without a
    // check.
    explicit ForwardingEngines(std::shared_ptr<Engines> next = engine_calls())
        : next_(std::move(next)) {}

    // The two paths and the mode key have the same type, so a swapped pair would still compile;
    // the forwarding call has to keep the order of the parameters.
    std::string compress(const std::string& in_path, const std::string& out_path,
                         const std::string& mode_key, const core::ProgressCB& progress,
                         core::OnExisting on_existing,
                         const std::optional<std::string>& password) override {
        return next_->compress(in_path, out_path, mode_key, progress, on_existing, password);
    }
    std::string compress_many(const std::vector<std::string>& in_paths, const std::string& out_path,
                              const std::string& mode_key, const core::ProgressCB& progress,
                              core::OnExisting on_existing,
                              const std::optional<std::string>& password) override {
        return next_->compress_many(in_paths, out_path, mode_key, progress, on_existing, password);
    }
    std::vector<std::string> archive_paths(const std::vector<std::string>& inputs,
                                           const std::string& out_folder,
                                           const std::string& mode_key) override {
        return next_->archive_paths(inputs, out_folder, mode_key);
    }
    std::string one_archive_path(const std::vector<std::string>& inputs,
                                 const std::string& out_folder, const std::string& mode_key) override {
        return next_->one_archive_path(inputs, out_folder, mode_key);
    }
    std::string restore(const std::string& archive, const std::string& out_dir,
                        const std::vector<std::string>& members, const core::ProgressCB& progress,
                        const compression::RestoreOptions& options) override {
        return next_->restore(archive, out_dir, members, progress, options);
    }
    std::vector<compression::ArchiveMember> list(const std::string& archive,
                                                 const std::string& zip_names) override {
        return next_->list(archive, zip_names);
    }
    compression::TestResult test(const std::string& archive,
                                 const std::optional<std::string>& password,
                                 const core::ProgressCB& progress,
                                 const std::string& zip_names) override {
        return next_->test(archive, password, progress, zip_names);
    }
    compression::PasswordNeed password_need(const std::string& archive) override {
        return next_->password_need(archive);
    }
    // Here the archive comes first and the inputs second, the other way round from the compress
    // calls; a fake that overrides several of them has to mind this.
    std::string add(const std::string& archive, const std::vector<std::string>& inputs,
                    const std::string& inside, const core::ProgressCB& progress,
                    const core::OnTaken& on_taken,
                    const std::optional<std::string>& password) override {
        return next_->add(archive, inputs, inside, progress, on_taken, password);
    }
    std::string remove(const std::string& archive, const std::vector<std::string>& members,
                       const core::ProgressCB& progress,
                       const std::optional<std::string>& password) override {
        return next_->remove(archive, members, progress, password);
    }
    splitmerge::SplitPlan plan_split(const std::string& in_path, std::int64_t part_size,
                                     const std::string& out_dir,
                                     std::optional<core::OnExisting> on_existing) override {
        return next_->plan_split(in_path, part_size, out_dir, on_existing);
    }
    // The progress callback comes last here and in join_parts, after the answer about existing
    // files, while compress takes it before that answer.
    std::vector<std::string> split_file(const std::string& in_path, std::int64_t part_size,
                                        const std::string& out_dir,
                                        std::optional<core::OnExisting> on_existing,
                                        const core::ProgressCB& progress) override {
        return next_->split_file(in_path, part_size, out_dir, on_existing, progress);
    }
    std::vector<std::string> ordered_parts(const std::vector<std::string>& parts) override {
        return next_->ordered_parts(parts);
    }
    std::string joined_name(const std::string& first_part) override {
        return next_->joined_name(first_part);
    }
    splitmerge::JoinPlan plan_join(const std::vector<std::string>& parts,
                                   const std::string& out_path) override {
        return next_->plan_join(parts, out_path);
    }
    std::string join_parts(const std::vector<std::string>& parts, const std::string& out_path,
                           std::optional<core::OnExisting> on_existing,
                           const core::ProgressCB& progress) override {
        return next_->join_parts(parts, out_path, on_existing, progress);
    }

private:
    // Shared, so the wrapped engines live at least as long as this wrapper, even when the wrapper
    // has taken their place in the window's components. It is private: a derived fake goes on to
    // it through the base class's methods.
    std::shared_ptr<Engines> next_;
};

}  // namespace velkor::ui::testing
