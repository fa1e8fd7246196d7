#include "line_writer.hpp"

#include "severe_error.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

report_item text_item(const char* zero_terminated_text)
{
    return text_item(zero_terminated_text, std::strlen(zero_terminated_text));
}

namespace {

void end_line(report_line& line, std::vector<std::string>& ended_lines)
{
    ended_lines.emplace_back(line.columns, static_cast<std::size_t>(line.count));
    line = report_line{};
}

void place(report_line& line, const char* characters, int count)
{
    std::memcpy(line.columns + line.count, characters, static_cast<std::size_t>(count));
    line.count += count;
    line.fresh = false;
}

// Right-justified decimal in a field of the given width; the magnitude goes
// through the unsigned type so the most negative value comes out whole.
void place_number(report_line& line, std::int64_t value, int width)
{
    char field[int64_field_width];
    std::memset(field, ' ', sizeof field);
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                        : static_cast<std::uint64_t>(value);
    int position = width;
    do {
        field[--position] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) field[--position] = '-';
    place(line, field, width);
}

}  // namespace

void lay_out_item(report_line& line, const report_item& item, std::vector<std::string>& ended_lines)
{
    if (item.kind != item_kind::text) {
        const int width = item.kind == item_kind::int32 ? int32_field_width : int64_field_width;
        if (width > report_line_width - line.count) end_line(line, ended_lines);
        place_number(line, item.number, width);
        line.last_is_number = true;
        return;
    }

    const std::size_t free_before = static_cast<std::size_t>(report_line_width - line.count);
    if (line.last_is_number && free_before > 0) place(line, " ", 1);
    if (item.text_length > free_before && !line.fresh) end_line(line, ended_lines);

    const char* rest = item.text;
    std::size_t rest_length = item.text_length;
    for (;;) {
        if (line.fresh) place(line, " ", 1);
        const std::size_t free_columns = static_cast<std::size_t>(report_line_width - line.count);
        if (rest_length <= free_columns) {
            place(line, rest, static_cast<int>(rest_length));
            break;
        }
        place(line, rest, static_cast<int>(free_columns));
        rest += free_columns;
        rest_length -= free_columns;
        end_line(line, ended_lines);
    }
    line.last_is_number = false;
}

void lay_out_end(report_line& line, std::vector<std::string>& ended_lines)
{
    if (line.count == 0) place(line, " ", 1);
    end_line(line, ended_lines);
}

std::vector<std::string> lay_out_report(std::initializer_list<report_item> items)
{
    std::vector<std::string> lines;
    report_line line;
    for (const report_item& item : items) lay_out_item(line, item, lines);
    lay_out_end(line, lines);
    return lines;
}

namespace {

// The terminal's path when descriptor 1 is one, else "stdout". A terminal
// whose other end has gone answers EIO instead of ENOTTY, and ttyname then
// fails, so the path is read from /proc.
std::string standard_output_name()
{
    if (::isatty(1) || errno == EIO) {
        char path[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/fd/1", path, sizeof path);
        if (length > 0) {
            // A pty whose master has closed is gone from /dev/pts already.
            std::string name(path, static_cast<std::size_t>(length));
            const std::string deleted = " (deleted)";
            if (name.size() > deleted.size() &&
                name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
                name.resize(name.size() - deleted.size());
            return name;
        }
    }
    return "stdout";
}

[[noreturn]] void end_on_write_failure()
{
    end_with_severe_error(write_failure_error,
                          "error during write, unit -1, file " + standard_output_name());
}

}  // namespace

void write_report_line(const char* characters, std::size_t count)
{
    char bytes[report_line_width + 1];
    if (count > static_cast<std::size_t>(report_line_width)) count = report_line_width;
    std::memcpy(bytes, characters, count);
    bytes[count] = '\n';
    const std::size_t total = count + 1;

    // A pipe whose reader has gone raises SIGPIPE, whose default action would
    // end the process before the failure could be reported. It is blocked
    // around the write alone, so the disposition that MPI and the launcher
    // set holds everywhere else; on EPIPE the pending signal stays blocked
    // until the process ends.
    sigset_t previous_mask;
    block_pipe_signal(&previous_mask);

    // One write carries the line; only an interrupted or short write (a
    // signal, a full pipe) takes another, so no byte is dropped.
    std::size_t written = 0;
    while (written < total) {
        const ssize_t sent = ::write(1, bytes + written, total - written);
        if (sent < 0) {
            if (errno == EINTR) continue;
            end_on_write_failure();
        }
        written += static_cast<std::size_t>(sent);
    }
    // Every write succeeded, so none raised SIGPIPE; one sent from outside
    // meanwhile is delivered now, as it would have been without the block.
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

void line_writer(std::initializer_list<report_item> items)
{
    std::vector<std::string> ended_lines;
    report_line line;
    auto write_ended = [&ended_lines] {
        for (const std::string& ended : ended_lines) write_report_line(ended.data(), ended.size());
        ended_lines.clear();
    };
    for (const report_item& item : items) {
        lay_out_item(line, item, ended_lines);
        write_ended();
    }
    lay_out_end(line, ended_lines);
    write_ended();
}
