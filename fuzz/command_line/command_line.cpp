// The command line: the input is the arguments separated by NUL bytes (the program name is added in
// front). Each argument also goes through the compact broker, ingress and hierarchy forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/conf/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> argv{"pelvaro"};
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        argv.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    (void)pelvaro::conf::parse_command_line(argv);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        (void)pelvaro::conf::parse_broker_spec(argv[i]);
        (void)pelvaro::conf::parse_ingress_spec(argv[i]);
        (void)pelvaro::conf::parse_hierarchy_mapping(argv[i]);
    }
    return 0;
}
