// Lays out report lines: text items, 32-bit and 64-bit integers in fixed
// fields, at most 80 columns a line, and writes each line to descriptor 1 the
// moment it ends. The layout (items in, lines out) stands apart from the sink
// (one write(2) a line) so that each can be tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

enum class item_kind { text, int32, int64 };

struct report_item {
    item_kind kind;
    const char* text;         // text items: the bytes, not zero-terminated
    std::size_t text_length;  // text items: every byte counts, blanks too
    std::int64_t number;      // integer items
};

inline report_item text_item(const char* text, std::size_t text_length)
{
    return {item_kind::text, text, text_length, 0};
}
report_item text_item(const char* zero_terminated_text);
inline report_item int32_item(std::int32_t value) { return {item_kind::int32, nullptr, 0, value}; }
inline report_item int64_item(std::int64_t value) { return {item_kind::int64, nullptr, 0, value}; }

constexpr int report_line_width = 80;
constexpr int int32_field_width = 12;
constexpr int int64_field_width = 22;

// The line in progress during one call.
struct report_line {
    char columns[report_line_width];
    int count = 0;                       // characters placed, 0..80
    bool fresh = true;                   // nothing placed yet
    bool last_is_number = false;         // else the last item was a text, or none
};

// Places one item on the line; every line the item ends is appended to
// ended_lines (its characters, without the line feed).
void lay_out_item(report_line& line, const report_item& item, std::vector<std::string>& ended_lines);

// Ends the call: its last line (one blank when the call had no items).
void lay_out_end(report_line& line, std::vector<std::string>& ended_lines);

// The lines one call with these items writes, in order.
std::vector<std::string> lay_out_report(std::initializer_list<report_item> items);

// Sink: the line's characters and one line feed in one write(2) on
// descriptor 1. When the write fails the process ends with the write-failure
// line on standard error and status 38.
void write_report_line(const char* characters, std::size_t count);

// One call: lays out the items and writes each line as soon as it ends.
void line_writer(std::initializer_list<report_item> items);
