// The start-up banner and the console boxes: section headers, the SHUTTING DOWN box, byte and count
// formats, and the table styles the banner and the status report share. Every text taken from the
// configuration is shown with its control characters escaped (a table escapes its cells; print_stdout lets
// nothing through but our colours and line ends); passwords are never shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/console/table.hpp"

namespace pelvaro::service {

inline constexpr std::string_view kVersion = "0.1.0";

// ANSI styles, written whether or not the output is a terminal.
std::string bold(std::string_view text);
std::string dim(std::string_view text);
std::string bold_cyan(std::string_view text);
std::string cyan(std::string_view text);
std::string green(std::string_view text);
std::string yellow(std::string_view text);

// "955.00 MB", "1.0 KB", "12 B".
std::string format_bytes(std::uint64_t n);
// "1.2M", "1.0K", "999".
std::string format_count(std::uint64_t n);

// The banner table styles: a ConfigRow table ("Parameter" | "Value") with minimum widths, and a
// FeatureRow table ("Feature" | "Description" | "Status", status centred).
console::Table config_table(std::size_t first_min, std::size_t last_min);
console::Table feature_table();

std::string section_header(std::string_view title);
std::string shutdown_box();

// Banner, first part: title, SYSTEM CONFIGURATION, IPC ENDPOINTS, MQTT INGRESS CONFIGURATION. The
// configuration lines name the file read (`config_file`), or say that none was.
std::string banner_first_part(const conf::Config& config, std::string_view config_file = {});
// Banner, second part: the pipeline tree, MQTT CLIENT LANES and BUFFER ALLOCATION for the expanded lanes.
std::string banner_second_part(const conf::Config& config, const std::vector<conf::LaneConfig>& lanes);

// Writes to standard output; a failed write is not reported (there is nowhere else to report it).
void print_stdout(std::string_view text);
void print_section_header(std::string_view title);
void print_shutdown_box();

}  // namespace pelvaro::service
