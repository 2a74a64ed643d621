// Tests of the progress bar: template parsing, frames, the terminal and colour rules, redraw rate and width.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "failure_capture.hpp"
#include "kernel/kernel.hpp"
#include "kernel/progress_bar.hpp"
#include "pseudo_terminal.hpp"
#include "scoped_env.hpp"

namespace {

using namespace std::chrono_literals;

// In a key, the number after the colon is the width in cells, the first style colours the filled
// part and the one after the slash the rest: the bar has 40 cells, cyan and then blue.
constexpr std::string_view production_template = "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta})";

// The bar's glyphs take three bytes each in UTF-8, so a string constructor that repeats one char
// cannot build them: two full blocks are 6 bytes.
std::string repeat(std::string_view glyph, std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
        text += glyph;
    }
    return text;
}

// The frame's text as the terminal shows it: escape sequences removed.
std::string visible(std::string_view frame) {
    // Removes sequences that open with ESC and a bracket, up to and including their final byte.
    // Carriage returns and line ends stay in the text, and a sequence cut off before its final
    // byte swallows the rest.
    std::string text;
    for (std::size_t k = 0; k < frame.size(); ++k) {
        if (frame[k] == '\x1b' && k + 1 < frame.size() && frame[k + 1] == '[') {
            // For "\x1b[32m" this moves to the 3, the inner loop stops on the m, and the outer
            // loop's increment steps past it.
            k += 2;
            while (k < frame.size() && !(frame[k] >= 0x40 && frame[k] <= 0x7e)) {
                ++k;
            }
            continue;
        }
        text += frame[k];
    }
    return text;
}

// Counts the bytes that start a UTF-8 character, skipping continuation bytes of the form 10xxxxxx.
// This equals the cells only because each glyph used here is one cell wide, and only once escape
// sequences have been removed.
std::size_t cells(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// Only sequences ending in m set colours. Each frame also starts with an erase sequence ending in
// K, which must not count, or an uncoloured bar would look coloured.
bool has_colour_codes(std::string_view output) {
    for (std::size_t k = 0; k + 1 < output.size(); ++k) {
        if (output[k] == '\x1b' && output[k + 1] == '[') {
            std::size_t end = k + 2;
            while (end < output.size() && !(output[end] >= 0x40 && output[end] <= 0x7e)) {
                ++end;
            }
            if (end < output.size() && output[end] == 'm') {
                return true;
            }
        }
    }
    return false;
}

// Everything the bar wrote, cut into frames at each return to the line's start.
std::vector<std::string> frames_of(std::string_view output) {
    // Text before the first such start is left out of the result, so a test that expects no output
    // at all compares the raw output with an empty string instead.
    constexpr std::string_view start = "\r\x1b[K";
    std::vector<std::string> frames;
    std::size_t at = output.find(start);
    while (at != std::string_view::npos) {
        const std::size_t next = output.find(start, at + start.size());
        // The last frame runs to the end of the output and so includes the line end that finish
        // writes: an output of two frames A and B comes back as "A" and "B\n".
        frames.emplace_back(output.substr(at + start.size(), next == std::string_view::npos ? next : next - at - start.size()));
        at = next;
    }
    return frames;
}

using kernel_test::pseudo_terminal;
using kernel_test::scoped_env;

// A colour terminal as the environment describes it, whatever the tests were started from.
struct colour_terminal_env {
    // A null value means the variable is unset, which the colour rules treat differently from an
    // empty one. Tests create this before the bar, and any override after it, or these values
    // would replace the override.
    scoped_env term{"TERM", "xterm-256color"};
    scoped_env no_color{"NO_COLOR", nullptr};
    scoped_env clicolor{"CLICOLOR", nullptr};
    scoped_env clicolor_force{"CLICOLOR_FORCE", nullptr};
};

// Runs a whole bar of `length` steps on `fd`: created, styled, advanced, finished if asked.
void run_bar(int fd, std::uint64_t length, std::uint64_t steps, bool finished) {
    // The bar is local, so it is destroyed before the caller collects the output, and anything its
    // destruction wrote would be seen.
    kernel::progress_bar bar(length, fd);
    kernel::set_style(bar, production_template);
    for (std::uint64_t k = 0; k < steps; ++k) {
        kernel::advance(bar);
    }
    // Finishing shows the full length whatever the number of steps: 3 steps of 5 end at 5/5.
    // Without it the bar is simply destroyed, as after a failed run.
    if (finished) {
        kernel::finish(bar);
    }
}

// The string holds a key's name or a literal's text, depending on is_key. Colours are the
// terminal's foreground codes, such as 32 for green and 36 for cyan, with 0 for none.
struct segment_expectation {
    bool is_key;
    std::string_view literal_or_key;
    std::uint16_t width;
    std::uint8_t foreground;
    std::uint8_t alt_foreground;
};

TEST(ProgressTemplate, ParsesKeysWidthsStylesAndLiterals) {
    const kernel::progress_style style = kernel::parse_progress_template(production_template);
    const segment_expectation expected[] = {
        {true, "spinner", 0, 32, 0}, {false, " [", 0, 0, 0},      {true, "elapsed_precise", 0, 0, 0},
        {false, "] [", 0, 0, 0},     {true, "bar", 40, 36, 34},   {false, "] ", 0, 0, 0},
        {true, "pos", 0, 0, 0},      {false, "/", 0, 0, 0},       {true, "len", 0, 0, 0},
        {false, " (", 0, 0, 0},      {true, "eta", 0, 0, 0},      {false, ")", 0, 0, 0},
    };
    // Indexed by the numeric value of the segment's key, so the names must stand in the order of
    // that enumeration; a key inserted in its middle shifts the names after it.
    const std::string_view key_names[] = {"spinner", "elapsed_precise", "bar", "pos", "len", "eta"};
    // Stops the test on a wrong count, as the loop would otherwise compare segments that the
    // parser did not fill.
    ASSERT_EQ(style.segment_count, std::size(expected));
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        const kernel::template_segment& segment = style.segments[k];
        const segment_expectation& want = expected[k];
        // Fatal because the branch below reads either the key or the offset and length, and only
        // one of these has a meaning for a given segment.
        ASSERT_EQ(segment.is_key, want.is_key) << "segment " << k;
        if (want.is_key) {
            EXPECT_EQ(key_names[static_cast<int>(segment.key)], want.literal_or_key) << "segment " << k;
        } else {
            // A literal is not a string of its own but a range in the style's shared text buffer.
            EXPECT_EQ(std::string_view(style.text.data() + segment.offset, segment.length), want.literal_or_key)
                << "segment " << k;
        }
        EXPECT_EQ(segment.width, want.width) << "segment " << k;
        EXPECT_EQ(segment.style.foreground, want.foreground) << "segment " << k;
        EXPECT_EQ(segment.alt_style.foreground, want.alt_foreground) << "segment " << k;
    }
}

TEST(ProgressTemplate, BracesAndAttributes) {
    // The outer pairs are escapes: "{{" gives a literal "{", then "{pos:5.red.bold}" is the key,
    // and "}}" gives a literal "}". That makes three segments.
    const kernel::progress_style style = kernel::parse_progress_template("{{{pos:5.red.bold}}}");
    ASSERT_EQ(style.segment_count, 3u);
    EXPECT_EQ(std::string_view(style.text.data() + style.segments[0].offset, style.segments[0].length), "{");
    EXPECT_TRUE(style.segments[1].is_key);
    EXPECT_EQ(style.segments[1].width, 5);
    EXPECT_EQ(style.segments[1].style.foreground, 31);
    EXPECT_TRUE(style.segments[1].style.bold);
    EXPECT_EQ(std::string_view(style.text.data() + style.segments[2].offset, style.segments[2].length), "}");
}

TEST(ProgressTemplate, MalformedTemplatesFail) {
    // The two long templates exceed what a style can hold, one in literal text and one in the
    // number of segments. They are named variables because the array below keeps only views of
    // them.
    const std::string too_long(300, 'x');
    const std::string too_many = repeat("{pos}", 40);
    // Each text breaks one rule: an unknown key, a missing or stray brace, an unknown main or
    // second colour, a width that is not a number or is too large, and the two size limits.
    const std::string_view bad[] = {"{nope}", "{bar", "pos}", "{bar:40.purple}", "{bar:x}", "{bar:40.cyan/mauve}",
                                    "{bar:5000}", too_long, too_many};
    for (const std::string_view text : bad) {
        const std::string message = kernel_test::failure_message([&] { kernel::parse_progress_template(text); });
        // A search from the back that may only match at position 0 is a test for a prefix, so the
        // detail after it is free to vary.
        EXPECT_EQ(message.rfind("invalid progress bar template", 0), 0u) << text << ": " << message;
    }
}

// A cell limit of 0 means no limit, so by default the frame is complete.
std::string render(const kernel::frame_values& values, bool colour, std::size_t most_cells = 0) {
    const kernel::progress_style style = kernel::parse_progress_template(production_template);
    char out[1024];
    const std::size_t used = kernel::render_frame(style, values, colour, most_cells, out);
    // The length comes from the renderer's count, so the buffer needs no terminating zero.
    return {out, used};
}

TEST(ProgressFrame, ShowsEveryKey) {
    // 01:02:03 for a quarter: three times as long again is left.
    const kernel::frame_values values{10, 40, 3723000, 0};
    const std::string bar = repeat("█", 10) + repeat("░", 30);
    // 3723 s for 10 steps leaves 30 steps, or 11169 s: 3 h 6 min 9 s. From one hour on the seconds
    // are not shown.
    EXPECT_EQ(render(values, false), "⠋ [01:02:03] [" + bar + "] 10/40 (3h 06m)");
    // Each coloured part opens with its own code and ends with a reset, so the brackets and
    // numbers between them stay in the default colour.
    EXPECT_EQ(render(values, true), "\x1b[32m⠋\x1b[0m [01:02:03] [\x1b[36m" + repeat("█", 10) + "\x1b[0m\x1b[34m" +
                                        repeat("░", 30) + "\x1b[0m] 10/40 (3h 06m)");
    // A part of the bar with no cells writes no colour code either: at 0/40 only the blue part
    // appears, at 40/40 only the cyan one.
    EXPECT_EQ(render({0, 40, 0, 1}, true), "\x1b[32m⠙\x1b[0m [00:00:00] [\x1b[34m" + repeat("░", 40) + "\x1b[0m] 0/40 (0s)");
    EXPECT_EQ(render({40, 40, 0, 2}, true), "\x1b[32m⠹\x1b[0m [00:00:00] [\x1b[36m" + repeat("█", 40) + "\x1b[0m] 40/40 (0s)");
}

TEST(ProgressFrame, EtaElapsedSpinnerAndBarEnds) {
    struct frame_case {
        kernel::frame_values values;
        std::string expected;
    };
    // At 1/3, 40 / 3 gives 13 full cells, rounded down, and the time left is 2 x 21.5 s = 43 s,
    // taken from milliseconds and not from the 21 s shown. Spinner step 10 shows the glyph of step
    // 0 again. A length of 0 draws a full bar without dividing by it. In the last case 40 x 2^63
    // does not fit in 64 bits, so a plain product would wrap and give a wrong bar.
    const frame_case cases[] = {
        {{0, 7, 0, 0}, "⠋ [00:00:00] [" + repeat("░", 40) + "] 0/7 (0s)"},
        {{1, 3, 21500, 1}, "⠙ [00:00:21] [" + repeat("█", 13) + repeat("░", 27) + "] 1/3 (43s)"},
        {{5, 6, 925000, 2}, "⠹ [00:15:25] [" + repeat("█", 33) + repeat("░", 7) + "] 5/6 (3m 05s)"},
        {{6, 6, 360000000, 10}, "⠋ [100:00:00] [" + repeat("█", 40) + "] 6/6 (0s)"},
        {{0, 0, 0, 3}, "⠸ [00:00:00] [" + repeat("█", 40) + "] 0/0 (0s)"},
        {{9, 4, 0, 4}, "⠼ [00:00:00] [" + repeat("█", 40) + "] 9/4 (0s)"},  // past the end: a full bar
        {{std::uint64_t{1} << 63, ~std::uint64_t{0}, 1000, 5},
         "⠴ [00:00:01] [" + repeat("█", 20) + repeat("░", 20) + "] 9223372036854775808/18446744073709551615 (1s)"},
    };
    for (const frame_case& c : cases) {
        EXPECT_EQ(render(c.values, false), c.expected) << c.values.position << "/" << c.values.length;
    }
}

TEST(ProgressFrame, TruncatesToVisibleCellsAndStillResetsColour) {
    const kernel::frame_values values{20, 40, 5000, 0};
    const std::string full = render(values, false);
    // The full frame has 66 cells, with the bar in cells 15 to 54. The limits cut it after the
    // spinner, inside the elapsed time, twice inside the filled part and once in the counters
    // behind the bar.
    for (const std::size_t most : {1u, 5u, 16u, 30u, 60u}) {
        const std::string plain = render(values, false, most);
        EXPECT_EQ(cells(plain), most);
        EXPECT_EQ(full.rfind(plain, 0), 0u) << "not a prefix at " << most;
        const std::string coloured = render(values, true, most);
        // Colour codes take up no cells, so the coloured frame must be cut at the same visible
        // place as the plain one.
        EXPECT_EQ(visible(coloured), plain) << most;
        // The last escape sequence in the frame must be the four bytes of the reset, even when the
        // cut falls inside a coloured part.
        EXPECT_EQ(coloured.compare(coloured.rfind("\x1b["), 4, "\x1b[0m"), 0) << "a colour left open at " << most;
    }
    EXPECT_EQ(render(values, false, 1000), full);
}

TEST(ProgressFrame, NeverOverrunsItsBuffer) {
    // The filled half alone needs 450 x 3 = 1350 bytes, far more than the 64 the renderer is
    // given.
    const kernel::progress_style style = kernel::parse_progress_template("{bar:900.red/blue}");
    // The 16 bytes behind the span are guards: they must still hold '#' afterwards, which shows
    // that nothing was written past its end.
    std::vector<char> out(64 + 16, '#');
    const std::size_t used = kernel::render_frame(style, {450, 900, 0, 0}, true, 0, std::span<char>(out.data(), 64));
    EXPECT_LE(used, 64u);
    EXPECT_EQ(std::string(out.begin() + 64, out.end()), std::string(16, '#'));
    // The reset has to fit inside the 64 bytes too, so the renderer must stop adding glyphs early
    // enough to leave room for it.
    EXPECT_EQ(std::string(out.data() + used - 4, 4), "\x1b[0m");
}

// For the four variables a null pointer means unset and an empty string means set but empty; the
// rules tell the two apart.
struct output_case {
    bool terminal;
    const char* no_color;
    const char* term;
    const char* clicolor;
    const char* clicolor_force;
    bool draw;
    bool colour;
};

TEST(ProgressOutput, TerminalAndColourRules) {
    // Drawing needs a terminal, NO_COLOR unset, and TERM set to something other than "dumb".
    // Colour also needs CLICOLOR not to be "0", unless CLICOLOR_FORCE is set to a value other than
    // "0". So "0" with "1" or with an empty force gives colour, while "0" with "0" does not.
    const output_case cases[] = {
        {true, nullptr, "xterm", nullptr, nullptr, true, true},
        {false, nullptr, "xterm", nullptr, nullptr, false, false},
        {false, nullptr, "xterm", nullptr, "1", false, false},  // forcing colour draws nothing by itself
        {true, "", "xterm", nullptr, nullptr, false, false},    // NO_COLOR set, even empty
        {true, "1", "xterm", nullptr, "1", false, false},
        {true, nullptr, nullptr, nullptr, nullptr, false, false},
        {true, nullptr, "dumb", nullptr, nullptr, false, false},
        {true, nullptr, "", nullptr, nullptr, true, true},
        {true, nullptr, "xterm", "0", nullptr, true, false},
        {true, nullptr, "xterm", "1", nullptr, true, true},
        {true, nullptr, "xterm", "", nullptr, true, true},
        {true, nullptr, "xterm", "0", "1", true, true},
        {true, nullptr, "xterm", "0", "", true, true},
        {true, nullptr, "xterm", "0", "0", true, false},
        {true, nullptr, "xterm", "1", "0", true, true},
    };
    for (const output_case& c : cases) {
        const kernel::bar_output output =
            kernel::decide_bar_output(c.terminal, c.no_color, c.term, c.clicolor, c.clicolor_force);
        // Quotes a set value, so that an empty variable and an unset one look different in a
        // failure message.
        const auto show = [](const char* value) {
            return value ? std::string(1, '"').append(value).append(1, '"') : std::string("unset");
        };
        const std::string which = std::string("terminal ") + std::to_string(c.terminal) + ", NO_COLOR " + show(c.no_color) +
                                  ", TERM " + show(c.term) + ", CLICOLOR " + show(c.clicolor) + ", CLICOLOR_FORCE " +
                                  show(c.clicolor_force);
        EXPECT_EQ(output.draw, c.draw) << which;
        EXPECT_EQ(output.colour, c.colour) << which;
    }
}

TEST(ProgressBar, DrawsFramesAndAFinalLineOnATerminal) {
    const colour_terminal_env env;
    pseudo_terminal terminal;
    run_bar(terminal.fd(), 5, 3, true);
    const std::string output = terminal.close_and_collect();
    const std::vector<std::string> frames = frames_of(output);
    // Only the first and the final frame are certain. Steps 2 and 3 may fall within the redraw
    // interval, so the exact count depends on timing.
    ASSERT_GE(frames.size(), 2u) << output;
    EXPECT_NE(visible(frames.front()).find("] 1/5 ("), std::string::npos) << "the first step draws at once";
    EXPECT_NE(visible(frames.back()).find("] 5/5 (0s)"), std::string::npos) << frames.back();
    EXPECT_NE(visible(frames.back()).find(repeat("█", 40)), std::string::npos);
    EXPECT_EQ(output.back(), '\n');
    // The first line end is also the last byte, so the frames before it all redraw the same line.
    EXPECT_EQ(output.find('\n'), output.size() - 1);
}

TEST(ProgressBar, CreationStyleAndAnUnfinishedEndDrawNothingMore) {
    const colour_terminal_env env;
    {
        pseudo_terminal terminal;
        run_bar(terminal.fd(), 5, 0, false);
        EXPECT_EQ(terminal.close_and_collect(), "");
    }
    {
        // A failed run leaves the last frame as it was: no final frame, no line end.
        pseudo_terminal terminal;
        // The second step follows the first within the redraw interval, so it draws nothing and
        // the frame still says 1/5.
        run_bar(terminal.fd(), 5, 2, false);
        const std::string output = terminal.close_and_collect();
        const std::vector<std::string> frames = frames_of(output);
        ASSERT_EQ(frames.size(), 1u) << output;
        EXPECT_NE(visible(frames.front()).find("] 1/5 ("), std::string::npos);
        EXPECT_EQ(output.find('\n'), std::string::npos);
    }
    {
        pseudo_terminal terminal;
        // Created here and not through run_bar, because the calls after the first finish are what
        // is tested: a second finish and a late advance must both do nothing.
        kernel::progress_bar bar(3, terminal.fd());
        kernel::set_style(bar, production_template);
        kernel::finish(bar);
        kernel::finish(bar);
        kernel::advance(bar);
        const std::string output = terminal.close_and_collect();
        ASSERT_EQ(frames_of(output).size(), 1u) << "one final frame, nothing after it";
        EXPECT_NE(visible(output).find("] 3/3 (0s)\n"), std::string::npos);
    }
}

TEST(ProgressBar, EmptyRangeFinishesAtZeroOfZero) {
    const colour_terminal_env env;
    pseudo_terminal terminal;
    run_bar(terminal.fd(), 0, 0, true);
    const std::string output = terminal.close_and_collect();
    // No step is taken, so the one frame comes from finish.
    ASSERT_EQ(frames_of(output).size(), 1u);
    EXPECT_NE(visible(output).find("] 0/0 (0s)\n"), std::string::npos) << output;
}

TEST(ProgressBar, DrawsNothingUnlessATerminalWantsIt) {
    struct quiet_case {
        const char* name;
        const char* value;
    };
    const quiet_case cases[] = {{"NO_COLOR", "1"}, {"NO_COLOR", ""}, {"TERM", "dumb"}, {"TERM", nullptr}};
    for (const quiet_case& c : cases) {
        const colour_terminal_env env;
        // Must come after the colour terminal's settings, which set the same variables and would
        // otherwise undo this case.
        const scoped_env setting(c.name, c.value);
        pseudo_terminal terminal;
        run_bar(terminal.fd(), 4, 4, true);
        EXPECT_EQ(terminal.close_and_collect(), "") << c.name << " " << (c.value ? c.value : "unset");
    }
    // The environment allows drawing here, so only the pipe, which is not a terminal, can keep the
    // bar silent.
    const colour_terminal_env env;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    run_bar(pipe_ends[1], 4, 4, true);
    ::close(pipe_ends[1]);
    char buffer[16];
    // The write end is already closed, so reading an empty pipe returns 0 at once; with it open
    // the read would block.
    EXPECT_EQ(::read(pipe_ends[0], buffer, sizeof buffer), 0) << "a pipe got output";
    ::close(pipe_ends[0]);
}

TEST(ProgressBar, ColourCodesFollowClicolorAndClicolorForce) {
    struct colour_case {
        const char* clicolor;
        const char* clicolor_force;
        bool colour;
    };
    const colour_case cases[] = {{nullptr, nullptr, true}, {"0", nullptr, false}, {"1", nullptr, true},
                                 {"0", "1", true},         {"0", "0", false},     {"1", "0", true}};
    for (const colour_case& c : cases) {
        const colour_terminal_env env;
        const scoped_env clicolor("CLICOLOR", c.clicolor);
        const scoped_env clicolor_force("CLICOLOR_FORCE", c.clicolor_force);
        pseudo_terminal terminal;
        run_bar(terminal.fd(), 4, 2, true);
        const std::string output = terminal.close_and_collect();
        // Makes sure that something was drawn, as an empty output would also have no colour codes.
        ASSERT_FALSE(frames_of(output).empty());
        EXPECT_EQ(has_colour_codes(output), c.colour)
            << "CLICOLOR " << (c.clicolor ? c.clicolor : "unset") << ", CLICOLOR_FORCE "
            << (c.clicolor_force ? c.clicolor_force : "unset");
        EXPECT_NE(visible(output).find("] 4/4 (0s)"), std::string::npos);
    }
}

TEST(ProgressBar, RedrawsAtMostTwentyTimesASecond) {
    const colour_terminal_env env;
    pseudo_terminal terminal;
    std::uint64_t steps = 0;
    std::chrono::steady_clock::duration spent{};
    {
        // The length of 2^40 is far beyond what the loop can reach in its time, so the bar does
        // not come to its end while frames are being counted.
        kernel::progress_bar bar(std::uint64_t{1} << 40, terminal.fd());
        kernel::set_style(bar, production_template);
        const auto start = std::chrono::steady_clock::now();
        kernel::advance(bar);
        ++steps;
        // The first frame is drawn by now, so advancing on for longer than the interval must
        // draw at least once more, however the threads are scheduled.
        const auto first_drawn = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - first_drawn < 300ms) {
            kernel::advance(bar);
            ++steps;
        }
        // Measured from before the first step to after the last one, so the span covers every
        // frame drawn.
        spent = std::chrono::steady_clock::now() - start;
    }
    const std::vector<std::string> frames = frames_of(terminal.close_and_collect());
    // Dividing two durations gives a whole number, rounded down, and the first frame comes on top.
    // With an interval of 50 ms, 320 ms would allow 6 + 1 = 7 frames.
    const auto allowed = static_cast<std::size_t>(spent / kernel::redraw_interval) + 1;
    EXPECT_GE(frames.size(), 2u);
    EXPECT_LE(frames.size(), allowed) << steps << " steps in " << std::chrono::duration<double>(spent).count() << " s";
    // Shows that steps were really skipped; a bar that drew on every step would have as many
    // frames as steps.
    EXPECT_GT(steps, frames.size());
}

TEST(ProgressBar, FramesFitANarrowTerminal) {
    const colour_terminal_env env;
    pseudo_terminal terminal(30);
    run_bar(terminal.fd(), 9, 9, true);
    const std::vector<std::string> frames = frames_of(terminal.close_and_collect());
    ASSERT_GE(frames.size(), 2u);
    for (const std::string& frame : frames) {
        std::string shown = visible(frame);
        // Only the final frame carries a line end, which takes no cell and is removed before
        // counting.
        if (!shown.empty() && shown.back() == '\n') {
            shown.pop_back();
        }
        // The full frame is wider than 30 cells, so each one must be cut to exactly the terminal's
        // width. A wider frame would wrap, and the return to the line's start would then leave its
        // upper part on screen.
        EXPECT_EQ(cells(shown), 30u) << shown;
        EXPECT_TRUE(has_colour_codes(frame));
    }
}

}  // namespace
