// Process entry: parse the command line, build the effective configuration, and report a failed start
// as "Error: <debug form>" with status 1.
#include <cstdio>

#include "pelvaro/conf/args.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/result.hpp"

namespace {

pelvaro::Result<void, pelvaro::conf::ServiceError> run(const pelvaro::conf::Args& args) {
    auto config = pelvaro::conf::load_effective_config(args);
    if (!config) return pelvaro::err(std::move(config).error());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const pelvaro::conf::Args args = pelvaro::conf::parse_args_or_exit(argc, argv);
    auto result = run(args);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
        return 1;
    }
    return 0;
}
