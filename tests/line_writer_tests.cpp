/*
 * Checks how report items are laid out into lines of at most 80 characters, and how those lines
 * reach descriptor 1. The layout tests run in process: a table of items and expected lines goes
 * through the step interface, and its three-item cases go through the list interface too. The sink
 * tests fork a child whose descriptor 1 is a socket, a full device, a broken pipe or a terminal,
 * because a failed write ends the whole process. The parent then judges the child by its wait
 * status, the packets it sent and, in the tests that use in_child, the text it left on standard
 * error.
 */
#include "line_writer.hpp"
#include "severe_error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string blanks(std::size_t count) { return std::string(count, ' '); }

// Reference for a number field, independent of the layout code.
std::string field(std::int64_t value, std::size_t width)
{
    // The value must fit the width, because the subtraction below is unsigned and would wrap to a
    // huge count. The widths used here leave room: -2147483648 takes 11 of 12 characters, and the
    // smallest 64-bit value takes 20 of 22.
    const std::string digits = std::to_string(value);
    return blanks(width - digits.size()) + digits;
}

// One row of the table. The expected lines carry no newline; that appears only in what the sink
// tests receive.
struct layout_case {
    const char* name;
    std::vector<report_item> items;
    std::vector<std::string> lines;
};

// Drives the step interface. The same report_line goes through every call, since it carries the
// unfinished line from one item to the next; lay_out_end then hands over what is still pending.
// Even an empty list is expected to give one line, a single blank.
std::vector<std::string> lay_out(const std::vector<report_item>& items)
{
    std::vector<std::string> lines;
    report_line line;
    for (const report_item& item : items) lay_out_item(line, item, lines);
    lay_out_end(line, lines);
    return lines;
}

// A blank-padded name of 10 + 70 = 80 characters. It is one too long for a line that starts with a
// blank, so the name report expects 79 characters on one line and the last blank alone on the
// next.
const std::string file_name = "cuboid.dat" + blanks(70);
const std::string text7 = "seven77", text2 = "xy";
// text19 holds 20 characters, 19 times 'a' and a final 'Z'. After five 12-wide fields 20 columns
// are left; the separating blank takes one, 19 letters fill the rest, and the Z shows up alone on
// the next line.
const std::string text19 = std::string(19, 'a') + "Z", text21 = std::string(21, 'b');
const std::string text30(30, 'c'), text49(49, 'd'), text50(50, 'e'), text70(70, 'f');
// The closing G marks the 80th character, so the expected lines show which character is carried
// over.
const std::string text80 = std::string(79, 'g') + "G", text200(200, 'h');

// Passes the length along with the pointer, so that NUL bytes and trailing blanks count as part of
// the text.
report_item text(const std::string& s) { return text_item(s.data(), s.size()); }

// The expected lines fix these rules: a 32-bit number takes 12 columns and a 64-bit number 22,
// right-aligned; a line that begins with a text starts with a blank; a text after a number is set
// off by a blank, while a text after a text follows directly.
std::vector<layout_case> layout_cases()
{
    constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
    // The boundary cases turn on column 80. 1 + 30 + 49 fills a line exactly, but 1 + 30 + 50 = 81
    // moves the second text down whole. 1 + 70 leaves 9 columns, too few for a 12-wide number, so
    // the number moves down. A text of 200 is cut into 79 + 79 + 42, each piece after its own
    // leading blank.
    return {
        {"no items", {}, {" "}},
        {"32-bit zero", {int32_item(0)}, {"           0"}},
        {"32-bit extremes", {int32_item(int32_min), int32_item(int32_max), int32_item(0)},
         {" -2147483648  2147483647           0"}},
        {"64-bit extremes", {int64_item(int64_min), int64_item(int64_max)},
         {"  -9223372036854775808   9223372036854775807"}},
        {"64-bit zero and minus one", {int64_item(0), int64_item(-1)},
         {field(0, 22) + field(-1, 22)}},
        {"greeting", {text_item("Hello from rank:"), int32_item(0), text_item(" of total"),
                      int32_item(4), text_item(" processes.")},
         {" Hello from rank:           0  of total           4  processes."}},
        {"greeting, wide values", {text_item("Hello from rank:"), int32_item(127),
                                   text_item(" of total"), int32_item(128), text_item(" processes.")},
         {" Hello from rank:         127  of total         128  processes."}},
        {"pool_size line", {int32_item(0), text_item(": pool_size         = "), int32_item(8)},
         {"           0 : pool_size         =            8"}},
        {"array line", {int32_item(0), text_item(": array_of_gsizes   = ("), int32_item(512),
                        text_item(","), int32_item(512), text_item(","), int32_item(512),
                        text_item(")")},
         {"           0 : array_of_gsizes   = (         512 ,         512 ,         512 )"}},
        {"name report", {text_item("file_name         = "), text(file_name)},
         {" file_name         = ", " cuboid.dat" + blanks(69), "  "}},
        {"name length", {text_item("file_name_length  = "), int32_item(10)},
         {" file_name_length  =           10"}},
        {"file-size line", {int32_item(0), text_item(": file size is "), int64_item(536870912),
                            text_item(" bytes")},
         {"           0 : file size is              536870912  bytes"}},
        {"file-size line, widest size", {int32_item(0), text_item(": file size is "),
                                         int64_item(int64_max), text_item(" bytes")},
         {"           0 : file size is    9223372036854775807  bytes"}},
        {"success line", {text_item("--> All data read back is correct.")},
         {" --> All data read back is correct."}},
        {"mismatch line", {int32_item(3), text_item(": data read different from data written, i = "),
                           int32_item(17)},
         {"           3 : data read different from data written, i =           17"}},
        {"field fills the line, then a text",
         {text(text7), int32_item(1), int32_item(2), int32_item(3), int32_item(4), int32_item(5),
          int32_item(6), text(text2)},
         {" seven77" + field(1, 12) + field(2, 12) + field(3, 12) + field(4, 12) + field(5, 12) +
              field(6, 12),
          " xy"}},
        {"field fills the line, then a number",
         {text(text7), int32_item(1), int32_item(2), int32_item(3), int32_item(4), int32_item(5),
          int32_item(6), int32_item(7)},
         {" seven77" + field(1, 12) + field(2, 12) + field(3, 12) + field(4, 12) + field(5, 12) +
              field(6, 12),
          field(7, 12)}},
        {"number wider than the rest", {text(text70), int32_item(9)},
         {" " + text70, field(9, 12)}},
        {"64-bit number wider than the rest", {text(text50), int32_item(1), int64_item(2)},
         {" " + text50 + field(1, 12), field(2, 22)}},
        {"text of exactly the rest after a number",
         {int32_item(1), int32_item(2), int32_item(3), int32_item(4), int32_item(5), text(text19)},
         {field(1, 12) + field(2, 12) + field(3, 12) + field(4, 12) + field(5, 12) + " " +
              text19.substr(0, 19),
          " Z"}},
        {"text one longer than the rest after a number",
         {int32_item(1), int32_item(2), int32_item(3), int32_item(4), int32_item(5), text(text21)},
         {field(1, 12) + field(2, 12) + field(3, 12) + field(4, 12) + field(5, 12) + " ",
          " " + text21}},
        {"two texts fill a line", {text(text30), text(text49)}, {" " + text30 + text49}},
        {"second text moves to a new line", {text(text30), text(text50)},
         {" " + text30, " " + text50}},
        {"80 characters on a fresh line", {text(text80)}, {" " + text80.substr(0, 79), " G"}},
        {"200 characters on a fresh line", {text(text200)},
         {" " + text200.substr(0, 79), " " + text200.substr(79, 79), " " + text200.substr(158)}},
        {"text after a number ending in column 80",
         {text(text7), int32_item(1), int32_item(2), int32_item(3), int32_item(4), int32_item(5),
          int32_item(6), text(text80)},
         {" seven77" + field(1, 12) + field(2, 12) + field(3, 12) + field(4, 12) + field(5, 12) +
              field(6, 12),
          " " + text80.substr(0, 79), " G"}},
        {"bytes kept as they are", {text(std::string("a\0\tb  ", 6))},
         {std::string(" a\0\tb  ", 7)}},
    };
}

TEST(LineWriterLayout, TableOfCases)
{
    for (const layout_case& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines = lay_out(c.items);
        EXPECT_EQ(lines, c.lines);
        // Tested apart from the expected lines, so a table row that itself broke the limit would
        // fail as well.
        for (const std::string& line : lines) EXPECT_LE(line.size(), 80u);
    }
}

TEST(LineWriterLayout, FieldsMatchReferenceForManyValues)
{
    // Every value here fits in 32 bits, so the narrowing cast below keeps it and the same number
    // can be tried at both widths.
    const std::int64_t values[] = {0, 1, -1, 9, 10, -10, 99999, 134217728, -2147483647,
                                   std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()};
    for (std::int64_t value : values) {
        const auto v32 = static_cast<std::int32_t>(value);
        EXPECT_EQ(lay_out({int32_item(v32)}), std::vector<std::string>{field(v32, 12)});
        EXPECT_EQ(lay_out({int64_item(value)}), std::vector<std::string>{field(value, 22)});
    }
}

TEST(LineWriterLayout, ListAndStepInterfacesAgree)
{
    for (const layout_case& c : layout_cases()) {
        // The length of a braced list is fixed in the source, so this test takes just the rows
        // with three items.
        if (c.items.size() != 3) continue;
        EXPECT_EQ(lay_out_report({c.items[0], c.items[1], c.items[2]}), c.lines) << c.name;
    }
}

// Runs body in a child whose descriptor 1 is target; returns the wait status
// and what the child wrote to standard error.
template <typename Body>
std::pair<int, std::string> in_child(int target, Body body)
{
    int error_pipe[2];
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(::pipe(error_pipe), 0);
    // fork copies unflushed stream buffers into the child, and the text would come out twice if
    // the child flushed them.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(target, 1);
        ::dup2(error_pipe[1], 2);
        ::close(error_pipe[0]);
        // The body may end the process itself with its own status. If it returns, the _exit after
        // it gives status 0 and keeps the child from running on into the parent's tests.
        body();
        ::_exit(0);
    }
    ::close(error_pipe[1]);
    std::string error_output;
    char chunk[256];
    // Reads to end of file before waiting. A child that filled the pipe would block in write, and
    // a parent already in waitpid would then never return. End of file can only come because the
    // parent has closed its own copy of the write end.
    for (ssize_t n; (n = ::read(error_pipe[0], chunk, sizeof chunk)) > 0;) error_output.append(chunk, n);
    ::close(error_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {status, error_output};
}

// On a SOCK_SEQPACKET socket each write arrives as a packet of its own, so the packets show how
// the output was divided into writes. The receive does not wait and stops at an empty queue, so
// call this only after the writing child has ended. The longest line with its newline is 81 bytes,
// well within the buffer.
std::vector<std::string> packets_from(int socket)
{
    std::vector<std::string> packets;
    char packet[512];
    for (ssize_t n; (n = ::recv(socket, packet, sizeof packet, MSG_DONTWAIT)) > 0;)
        packets.emplace_back(packet, static_cast<std::size_t>(n));
    return packets;
}

TEST(LineWriterSink, EveryLineLeavesInOneWrite)
{
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    const auto [status, error_output] = in_child(sockets[1], [] {
        line_writer({text_item("file_name         = "), text(file_name)});
        line_writer({});
        line_writer({int32_item(0), text_item(": file size is "), int64_item(536870912),
                     text_item(" bytes")});
        line_writer({text(text200)});
    });
    ::close(sockets[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(error_output, "");
    // Four calls give eight packets: three for the file name, one for the empty list, one for the
    // file size and three for the long text.
    EXPECT_EQ(packets_from(sockets[0]),
              (std::vector<std::string>{
                  " file_name         = \n", " cuboid.dat" + blanks(69) + "\n", "  \n", " \n",
                  "           0 : file size is              536870912  bytes\n",
                  " " + text200.substr(0, 79) + "\n", " " + text200.substr(79, 79) + "\n",
                  " " + text200.substr(158) + "\n"}));
    ::close(sockets[0]);
}

TEST(LineWriterSink, LineIsWrittenBeforeTheCallGoesOn)
{
    // The first line of a call is out before the call lays out its next item:
    // a reader sees it even while the child is stopped in the middle.
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    // This pipe holds the child between its two calls until the parent sends a byte. in_child
    // would not do here, as it returns only after the child has ended.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(sockets[1], 1);
        line_writer({text_item("first")});
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        line_writer({text_item("second")});
        ::_exit(0);
    }
    ::close(sockets[1]);
    char packet[128];
    // A blocking receive, since the child may not have written yet. It must come before the byte
    // is sent, or it would not show that the first line left on its own.
    const ssize_t n = ::recv(sockets[0], packet, sizeof packet, 0);
    // A failed receive returns -1, which would turn into an enormous length; it is compared as an
    // empty string instead.
    EXPECT_EQ(std::string(packet, n > 0 ? n : 0), " first\n");
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(packets_from(sockets[0]), std::vector<std::string>{" second\n"});
    ::close(sockets[0]);
    ::close(go[0]);
    ::close(go[1]);
}

TEST(LineWriterSink, FullDeviceEndsWithStatus38)
{
    // Every write to /dev/full fails with ENOSPC, which gives a write error without any signal.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const auto [status, error_output] = in_child(full, [] {
        line_writer({text_item("Hello")});
        ::_exit(0);  // not reached
    });
    ::close(full);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 38);
    // The prefix is spelled out here, so a change to severe_error_prefix makes this test fail.
    EXPECT_EQ(error_output, "iosuite: severe (38): error during write, unit -1, file stdout\n");
}

// A pipe whose read end is already closed.
int broken_pipe()
{
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    ::close(ends[0]);
    // The caller owns this end. Writing to it raises SIGPIPE, or fails with EPIPE when the signal
    // is blocked or ignored.
    return ends[1];
}

TEST(LineWriterSink, BrokenPipeEndsWithStatus38)
{
    // With standard error gone too, the line is lost but the status stays.
    for (const bool error_gone : {false, true}) {
        SCOPED_TRACE(error_gone ? "standard error a broken pipe too" : "standard error open");
        const int output = broken_pipe();
        ASSERT_GE(output, 0);
        const auto [status, error_output] = in_child(output, [error_gone] {
            ::signal(SIGPIPE, SIG_DFL);  // as a launched program starts
            // Replaces the pipe that in_child set up as standard error, so the parent reads end of
            // file and an empty text.
            if (error_gone) ::dup2(broken_pipe(), 2);
            line_writer({text_item("Hello")});
            ::_exit(0);  // not reached
        });
        ::close(output);
        // With the default action restored, a SIGPIPE that got through would kill the child, and
        // WIFEXITED would be false.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 38);
        EXPECT_EQ(error_output,
                  error_gone ? "" : "iosuite: severe (38): error during write, unit -1, file stdout\n");
    }
}

TEST(SevereError, StatusStandsWhenStandardErrorIsABrokenPipe)
{
    // Standard output works in this test; only standard error is broken.
    const int null_output = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(null_output, 0);
    const auto [status, error_output] = in_child(null_output, [] {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(broken_pipe(), 2);
        // The write of the message fails with EPIPE, the loop in end_with_severe_error breaks off,
        // and _exit still passes on 41.
        end_with_severe_error(allocation_failure_error, "insufficient virtual memory");
    });
    ::close(null_output);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 41);
}

// Writes a line successfully from three starting states and expects the SIGPIPE action and the
// signal mask to be the same afterwards.
TEST(LineWriterSink, SignalStateIsKeptAroundAWrite)
{
    struct start_state {
        const char* name;
        void (*pipe_action)(int);
        int blocked;  // 0: nothing blocked
    };
    const start_state states[] = {
        {"default action, nothing blocked", SIG_DFL, 0},
        {"ignored, SIGUSR1 blocked", SIG_IGN, SIGUSR1},
        {"default action, SIGPIPE blocked", SIG_DFL, SIGPIPE},
    };
    for (const start_state& state : states) {
        SCOPED_TRACE(state.name);
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
        const auto [status, error_output] = in_child(sockets[1], [&state] {
            ::signal(SIGPIPE, state.pipe_action);
            sigset_t mask;
            sigemptyset(&mask);
            // Zero is no signal number, so it stands for an empty mask and is not passed to
            // sigaddset.
            if (state.blocked != 0) sigaddset(&mask, state.blocked);
            ::sigprocmask(SIG_SETMASK, &mask, nullptr);

            line_writer({text_item("Hello")});

            // Passing null as the new action or mask makes the two calls below read the current
            // state without altering it.
            struct sigaction after_action;
            sigset_t after_mask;
            ::sigaction(SIGPIPE, nullptr, &after_action);
            ::sigprocmask(SIG_SETMASK, nullptr, &after_mask);
            // The result travels in the exit status, because a failed expectation inside the child
            // would not be counted by the parent's test run.
            int changed = after_action.sa_handler != state.pipe_action;
            // Compares the whole mask signal by signal, so a signal left blocked and one wrongly
            // unblocked are both noticed.
            for (int number = 1; number < NSIG; ++number)
                changed |= sigismember(&after_mask, number) != sigismember(&mask, number);
            ::_exit(changed ? 1 : 0);
        });
        ::close(sockets[1]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "disposition or mask changed";
        EXPECT_EQ(error_output, "");
        EXPECT_EQ(packets_from(sockets[0]), std::vector<std::string>{" Hello\n"});
        ::close(sockets[0]);
    }
}

TEST(LineWriterSink, FailingTerminalIsNamedByItsPath)
{
    int master = -1, slave = -1;
    // openpty fills in the path of the slave side, which the expected message needs.
    char slave_name[256];
    ASSERT_EQ(::openpty(&master, &slave, slave_name, nullptr, nullptr), 0);
    ::close(master);  // a write to the orphaned terminal now fails
    const auto [status, error_output] = in_child(slave, [] { line_writer({text_item("Hello")}); });
    ::close(slave);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 38);
    // A terminal is named by its device path, where the full device and the broken pipe are
    // reported as stdout.
    EXPECT_EQ(error_output, std::string("iosuite: severe (38): error during write, unit -1, file ") +
                                slave_name + "\n");
}

}  // namespace
