// The version group: asks the platform for its version. It takes any arguments and ignores them.
#include "cli/cli.h"

namespace qv::cli {

namespace {
Result<Outcome> version(Context& ctx, const Args&) {
    auto v = ctx.sdk.Version();
    if (!v) return fail(v.error());
    return Outcome::documents({json::RawJson::string(*v)});
}
} // namespace

std::unique_ptr<cmdline::Command> NewVersionCmd(App& app) {
    return std::make_unique<cmdline::Command>(
        "version", "Quorvane services version",
        "Quorvane services version: get version of Quorvane Things Service",
        [&app](const cmdline::Command&, const Args& args) { app.handle(version, args); });
}

} // namespace qv::cli
