// Binds the engine units that this build links. The build defines VELKOR_UI_WITH_<UNIT> for
// each engine library that is present, so the window still builds, with that unit absent,
// while an engine is missing.
#include "ui/components.hpp"

#ifdef VELKOR_UI_WITH_COMPRESSION
#include "compression/compression.hpp"
#endif

namespace velkor::ui {

Components engine_components() {
    Components c;
#ifdef VELKOR_UI_WITH_COMPRESSION
    CompressionUnit unit;
    unit.compress = [](const std::string& in, const std::string& out, const std::string& mode,
                       const core::ProgressCB& cb) {
        return compression::compress(in, out, mode, cb);
    };
    unit.decompress = [](const std::string& in, const std::string& out_dir,
                         const core::ProgressCB& cb) {
        return compression::decompress(in, out_dir, cb);
    };
    unit.extension = [](const std::string& mode) -> std::optional<std::string> {
        const settings::Mode* m = compression::MODES.find(mode);
        if (m == nullptr) return std::nullopt;
        return m->ext;
    };
    c.compression = std::move(unit);
#endif
    return c;
}

}  // namespace velkor::ui
