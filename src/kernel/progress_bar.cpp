// The terminal progress bar: template parsing, the terminal and colour tests, frames and their rate limit.
#include "progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "failure.hpp"
#include "output.hpp"

namespace kernel {

namespace {

// Quotes the whole template, so the reader sees which one failed, not just which part of it.
// Callers rely on this never returning: they go straight on as if the rejected case could not
// occur.
[[noreturn]] void raise_template_failure(std::string_view template_text, const char* problem) {
    std::string message = "invalid progress bar template \"";
    message += template_text;
    message += "\": ";
    message += problem;
    raise_internal_failure(std::move(message));
}

struct key_name {
    std::string_view name;
    bar_key key;
};

constexpr key_name key_names[] = {
    {"spinner", bar_key::spinner}, {"elapsed_precise", bar_key::elapsed_precise},
    {"bar", bar_key::bar},         {"pos", bar_key::pos},
    {"len", bar_key::len},         {"eta", bar_key::eta},
};

// The order carries meaning: parse_style adds a name's index to 30 to get its SGR foreground code,
// so "green" at index 2 becomes 32 and "white" becomes 37.
constexpr std::string_view colour_names[] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};

// Takes the names between dots one at a time and adds them to `style`: "green.bold" sets
// foreground 32, then bold. A second colour replaces the first, and empty text leaves the style as
// it was. On false, `style` may already hold the names before the unknown one.
bool parse_style(std::string_view text, text_style& style) noexcept {
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        const std::string_view name = text.substr(0, dot);
        // The npos test is what ends the loop: npos + 1 wraps to 0, so without it the last name
        // would be taken again and again.
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
        if (name == "bold") {
            style.bold = true;
            continue;
        }
        if (name == "dim") {
            style.dim = true;
            continue;
        }
        bool known = false;
        for (std::size_t k = 0; k < std::size(colour_names); ++k) {
            if (name == colour_names[k]) {
                style.foreground = static_cast<std::uint8_t>(30 + k);
                known = true;
            }
        }
        if (!known) {
            return false;
        }
    }
    return true;
}

// "key", "key:40", "key:.green", "key:40.cyan/blue", ...
void parse_key(std::string_view template_text, std::string_view inside, template_segment& segment) {
    const std::size_t colon = inside.find(':');
    const std::string_view name = inside.substr(0, colon);
    bool known = false;
    for (const key_name& entry : key_names) {
        if (entry.name == name) {
            segment.key = entry.key;
            known = true;
        }
    }
    if (!known) {
        raise_template_failure(template_text, "unknown key");
    }
    // A bare key keeps the segment's defaults: width 0 and two plain styles.
    if (colon == std::string_view::npos) {
        return;
    }
    std::string_view format = inside.substr(colon + 1);
    std::size_t digits = 0;
    unsigned width = 0;
    while (digits < format.size() && format[digits] >= '0' && format[digits] <= '9') {
        width = width * 10 + static_cast<unsigned>(format[digits] - '0');
        // Checked after each digit, so `width` never passes 10009 and cannot overflow however many
        // digits follow. 1000 is accepted, and whatever passes fits the 16-bit field.
        if (width > 1000) {
            raise_template_failure(template_text, "width too large");
        }
        ++digits;
    }
    segment.width = static_cast<std::uint16_t>(width);
    format.remove_prefix(digits);
    if (format.empty()) {
        return;
    }
    if (format.front() != '.') {
        raise_template_failure(template_text, "expected '.' before a style");
    }
    format.remove_prefix(1);
    // Only the first slash divides the styles. For "40.cyan/blue" the text here is "cyan/blue",
    // giving foreground 36 for the style and 34 for the alt_style. A further slash would stay in
    // the second part and fail there as an unknown name.
    const std::size_t slash = format.find('/');
    if (!parse_style(format.substr(0, slash), segment.style) ||
        (slash != std::string_view::npos && !parse_style(format.substr(slash + 1), segment.alt_style))) {
        raise_template_failure(template_text, "unknown style");
    }
}

// Builds a frame into a fixed buffer, counting visible cells apart from escape codes. Room for
// the closing reset is always kept, so a styled frame never leaves the terminal coloured.
struct frame_writer {
    // The length in bytes of `reset`; the two must change together.
    static constexpr std::size_t reset_room = 4;
    static constexpr std::string_view reset = "\x1b[0m";

    std::span<char> out;
    std::size_t most_cells;  // 0: no limit
    std::size_t used = 0;
    std::size_t cells = 0;
    bool styled = false;

    // Written as a sum, not as a subtraction from out.size(), which would wrap once a closing
    // reset has used up the kept room.
    bool room_for(std::size_t bytes) const noexcept { return used + bytes + reset_room <= out.size(); }

    // Copies without any check. A caller must have asked room_for first, or be unstyle spending
    // the kept room.
    void raw(std::string_view bytes) noexcept {
        std::memcpy(out.data() + used, bytes.data(), bytes.size());
        used += bytes.size();
    }

    // One code point that takes one cell; dropped once the line or the buffer is full.
    bool glyph(std::string_view utf8) noexcept {
        if ((most_cells != 0 && cells >= most_cells) || !room_for(utf8.size())) {
            return false;
        }
        raw(utf8);
        ++cells;
        return true;
    }

    // Splits at UTF-8 boundaries: bytes of the form 10xxxxxx belong to the code point before them,
    // so a three-byte spinner sign goes to glyph whole and counts as one cell.
    void text(std::string_view utf8) noexcept {
        std::size_t start = 0;
        while (start < utf8.size()) {
            std::size_t end = start + 1;
            while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
                ++end;
            }
            // Stops at the first refusal. Going on could let a shorter code point slip in after a
            // longer one was dropped, leaving a gap in the text.
            if (!glyph(utf8.substr(start, end - start))) {
                return;
            }
            start = end;
        }
    }

    // Writes nothing for a plain style or a full line, where no glyph could follow. Otherwise the
    // code is built aside first, so that it goes out whole or not at all: bold green gives
    // "\x1b[1;32m".
    void style(const text_style& wanted, bool colour) noexcept {
        if (!colour || (wanted.foreground == 0 && !wanted.bold && !wanted.dim) ||
            (most_cells != 0 && cells >= most_cells)) {
            return;
        }
        char code[24];
        int length = std::snprintf(code, sizeof code, "\x1b[");
        bool first = true;
        auto add = [&](int value) {
            length += std::snprintf(code + length, sizeof code - static_cast<std::size_t>(length), first ? "%d" : ";%d",
                                    value);
            first = false;
        };
        if (wanted.bold) {
            add(1);
        }
        if (wanted.dim) {
            add(2);
        }
        if (wanted.foreground != 0) {
            add(wanted.foreground);
        }
        length += std::snprintf(code + length, sizeof code - static_cast<std::size_t>(length), "m");
        // If the code does not fit, `styled` stays false: the glyphs that still fit appear plain,
        // and unstyle adds no reset.
        if (room_for(static_cast<std::size_t>(length))) {
            raw({code, static_cast<std::size_t>(length)});
            styled = true;
        }
    }

    // Does nothing unless a style was really written, so callers may call it after every part
    // without checking.
    void unstyle() noexcept {
        if (styled) {
            raw(reset);  // room kept by every other write
            styled = false;
        }
    }
};

// Each sign takes one cell, so the text after the spinner does not shift from frame to frame.
constexpr std::string_view spinner_frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view filled_cell = "█";
constexpr std::string_view empty_cell = "░";
constexpr std::uint16_t default_bar_width = 20;

// The view points into the caller's buffer and is good only as long as that is. The longest value
// has 20 digits, so 32 bytes are enough.
std::string_view format_number(char (&buffer)[32], std::uint64_t value) noexcept {
    const int length = std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    return {buffer, static_cast<std::size_t>(length)};
}

// Hours are not folded into days and grow past two digits when needed. 3723004 ms are 3723 whole
// seconds, shown as "01:02:03".
std::string_view format_elapsed(char (&buffer)[32], std::uint64_t milliseconds) noexcept {
    const std::uint64_t seconds = milliseconds / 1000;
    const int length = std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu",
                                     static_cast<unsigned long long>(seconds / 3600),
                                     static_cast<unsigned long long>(seconds / 60 % 60),
                                     static_cast<unsigned long long>(seconds % 60));
    return {buffer, static_cast<std::size_t>(length)};
}

// Time left at the average pace so far: "0s", "42s", "3m 05s", "2h 07m".
std::string_view format_eta(char (&buffer)[32], const frame_values& values) noexcept {
    std::uint64_t seconds = 0;
    // Position 0 would divide by zero, and a position past the length would wrap the unsigned
    // difference; both keep "0s". With 10 of 40 steps done in 14 s, the rest is 14 * 30 / 10 = 42
    // s.
    if (values.position > 0 && values.position < values.length) {
        const double left = static_cast<double>(values.elapsed_milliseconds) / 1000.0 *
                            static_cast<double>(values.length - values.position) / static_cast<double>(values.position);
        // Converting a double beyond the integer's range is undefined, so huge estimates are
        // capped before the cast.
        seconds = left < 1e12 ? static_cast<std::uint64_t>(left) : 999999999999u;
    }
    int length = 0;
    if (seconds < 60) {
        length = std::snprintf(buffer, sizeof buffer, "%llus", static_cast<unsigned long long>(seconds));
    } else if (seconds < 3600) {
        length = std::snprintf(buffer, sizeof buffer, "%llum %02llus", static_cast<unsigned long long>(seconds / 60),
                               static_cast<unsigned long long>(seconds % 60));
    } else {
        length = std::snprintf(buffer, sizeof buffer, "%lluh %02llum", static_cast<unsigned long long>(seconds / 3600),
                               static_cast<unsigned long long>(seconds / 60 % 60));
    }
    return {buffer, static_cast<std::size_t>(length)};
}

void render_bar(frame_writer& writer, const template_segment& segment, const frame_values& values, bool colour) noexcept {
    const std::uint64_t width = segment.width != 0 ? segment.width : default_bar_width;
    // advance does not cap the position, so it is clamped here; otherwise `filled` could exceed
    // the width.
    const std::uint64_t position = values.position < values.length ? values.position : values.length;
    // An empty range is complete; a length too large for the exact product is shown to within a cell.
    std::uint64_t filled = width;
    // The division tests whether length * width fits in 64 bits, and position is no larger than
    // length. The result rounds down: position 13 of 40 over 20 cells gives 260 / 40 = 6 filled
    // cells, and in this branch the last cell fills only at the full length.
    if (values.length != 0 && values.length <= std::numeric_limits<std::uint64_t>::max() / width) {
        filled = position * width / values.length;
    } else if (values.length != 0) {
        const double share = static_cast<double>(position) / static_cast<double>(values.length);
        filled = std::min(width, static_cast<std::uint64_t>(share * static_cast<double>(width)));
    }
    if (filled > 0) {
        writer.style(segment.style, colour);
        for (std::uint64_t k = 0; k < filled; ++k) {
            writer.glyph(filled_cell);
        }
        writer.unstyle();
    }
    if (filled < width) {
        writer.style(segment.alt_style, colour);
        for (std::uint64_t k = filled; k < width; ++k) {
            writer.glyph(empty_cell);
        }
        writer.unstyle();
    }
}

void render_key(frame_writer& writer, const template_segment& segment, const frame_values& values, bool colour) noexcept {
    // The bar goes its own way because its width is the number of cells to draw and it has two
    // styles. For the other keys the width is a minimum that is padded with spaces.
    if (segment.key == bar_key::bar) {
        render_bar(writer, segment, values, colour);
        return;
    }
    char buffer[32];
    std::string_view text;
    switch (segment.key) {
        case bar_key::spinner:
            // The count is of frames drawn, not of time or steps, and wraps over the ten signs:
            // frame 12 shows index 2.
            text = spinner_frames[values.spinner_frame % std::size(spinner_frames)];
            break;
        case bar_key::elapsed_precise:
            text = format_elapsed(buffer, values.elapsed_milliseconds);
            break;
        case bar_key::pos:
            text = format_number(buffer, values.position);
            break;
        case bar_key::len:
            text = format_number(buffer, values.length);
            break;
        case bar_key::eta:
            text = format_eta(buffer, values);
            break;
        case bar_key::bar:
            break;
    }
    writer.style(segment.style, colour);
    const std::size_t before = writer.cells;
    writer.text(text);
    // Pads on the right, counting cells rather than bytes: "42" with width 7 gets five spaces,
    // while longer text is not cut. The glyph call in the condition ends the loop when the line or
    // buffer is full; without it the cell count would stand still and the loop would never end.
    while (writer.cells - before < segment.width && writer.glyph(" ")) {
    }
    writer.unstyle();
}

// 0 on failure, which render_frame takes as no limit on the cells.
std::size_t terminal_columns(int fd) noexcept {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

// Draws the frame for the current position; the draw lock is held.
void draw_frame(progress_bar& bar, std::chrono::steady_clock::time_point now, bool final) noexcept {
    const frame_values values{
        bar.position.load(std::memory_order_relaxed), bar.length,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - bar.started).count()),
        bar.frames};
    // Back to the line's start and clear it first: erasing after a frame that fills the line
    // would take its last cell with it.
    constexpr std::string_view line_start = "\r\x1b[K";
    char frame[1024];
    std::memcpy(frame, line_start.data(), line_start.size());
    std::size_t used = line_start.size();
    // The frame may use what the line start left, less one byte held back so that the final
    // newline always fits.
    used += render_frame(bar.style, values, bar.output.colour, terminal_columns(bar.fd),
                         std::span<char>(frame + used, sizeof frame - used - 1));
    if (final) {
        frame[used++] = '\n';
    }
    write_all(bar.fd, std::string_view(frame, used));  // the bar is only a view: a refused write fails nothing
    bar.last_drawn = now;
    bar.drawn = true;
    ++bar.frames;
}

}  // namespace

// Works in one pass, with literal_start marking the start of the literal text not yet stored.
// Segments refer to literals by offset into the style's own copy of the text, so a progress_style
// can be copied and outlives the template. "{pos}/{len}" becomes a key, a literal at offset 5 of
// length 1, and a key.
progress_style parse_progress_template(std::string_view template_text) {
    progress_style style;
    // Also what makes the 16-bit casts of offset and length below lossless.
    if (template_text.size() > style.text.size()) {
        raise_template_failure(template_text, "too long");
    }
    std::memcpy(style.text.data(), template_text.data(), template_text.size());
    auto add_segment = [&](const template_segment& segment) {
        if (style.segment_count == style.segments.size()) {
            raise_template_failure(template_text, "too many parts");
        }
        style.segments[style.segment_count++] = segment;
    };
    auto add_literal = [&](std::size_t offset, std::size_t length) {
        // Empty runs, as between two adjacent keys, are skipped so that they use up no segment.
        if (length > 0) {
            template_segment literal;
            literal.offset = static_cast<std::uint16_t>(offset);
            literal.length = static_cast<std::uint16_t>(length);
            add_segment(literal);
        }
    };
    std::size_t literal_start = 0;
    std::size_t next = 0;
    while (next < template_text.size()) {
        const char c = template_text[next];
        // Has to come before the single-brace cases, or "{{" would be taken for the start of a
        // key. In "a{{b" the literal "a{" is stored with offset 0 and length 2, and a new run
        // starts at "b".
        if ((c == '{' || c == '}') && next + 1 < template_text.size() && template_text[next + 1] == c) {
            add_literal(literal_start, next + 1 - literal_start);  // keeps one brace of the two
            next += 2;
            literal_start = next;
        } else if (c == '{') {
            // The first '}' ends the key, so a key's text cannot contain one.
            const std::size_t close = template_text.find('}', next);
            if (close == std::string_view::npos) {
                raise_template_failure(template_text, "unclosed '{'");
            }
            add_literal(literal_start, next - literal_start);
            template_segment key;
            key.is_key = true;
            parse_key(template_text, template_text.substr(next + 1, close - next - 1), key);
            add_segment(key);
            next = close + 1;
            literal_start = next;
        } else if (c == '}') {
            raise_template_failure(template_text, "unmatched '}'");
        } else {
            ++next;
        }
    }
    // Stores the text after the last key or doubled brace.
    add_literal(literal_start, template_text.size() - literal_start);
    return style;
}

bar_output decide_bar_output(bool is_terminal, const char* no_color, const char* term, const char* clicolor,
                             const char* clicolor_force) noexcept {
    bar_output output;
    // A no_color that is set, whatever its value, turns off the whole bar and not just its colour.
    // The null test on `term` has to stand before strcmp.
    output.draw = is_terminal && no_color == nullptr && term != nullptr && std::strcmp(term, "dumb") != 0;
    const bool colour_wanted = clicolor == nullptr || std::strcmp(clicolor, "0") != 0;
    const bool colour_forced = clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0;
    // Forcing overrides only a clicolor of "0"; it cannot bring colour to a bar that is not drawn.
    output.colour = output.draw && (colour_wanted || colour_forced);
    return output;
}

// Renders the segments in order through one writer, so the cell and byte limits hold for the frame
// as a whole. Each key closes its own style, so literals are always plain. Once the line is full,
// the remaining segments add nothing.
std::size_t render_frame(const progress_style& style, const frame_values& values, bool colour,
                         std::size_t most_cells, std::span<char> out) noexcept {
    if (out.size() < frame_writer::reset_room) {
        return 0;
    }
    frame_writer writer{out, most_cells};
    for (std::size_t k = 0; k < style.segment_count; ++k) {
        const template_segment& segment = style.segments[k];
        if (segment.is_key) {
            render_key(writer, segment, values, colour);
        } else {
            writer.text({style.text.data() + segment.offset, segment.length});
        }
    }
    return writer.used;
}

// The environment is read here once, so later changes to it do not affect this bar. Inside the
// initialisers `fd` and `length` name the parameters, not the members.
progress_bar::progress_bar(std::uint64_t length, int fd) noexcept
    : length(length),
      fd(fd),
      output(decide_bar_output(::isatty(fd) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"), std::getenv("CLICOLOR"),
                               std::getenv("CLICOLOR_FORCE"))),
      started(std::chrono::steady_clock::now()) {}

void set_style(progress_bar& bar, std::string_view template_text) {
    // Parsed before the lock is taken: a malformed template throws with the old style intact, and
    // drawing threads are not held up by the parsing.
    progress_style style = parse_progress_template(template_text);
    const std::lock_guard hold(bar.draw_lock);
    bar.style = style;
}

void advance(progress_bar& bar) noexcept {
    // Counted even when nothing is drawn. Relaxed order is enough, as no other data is published
    // through the counter.
    bar.position.fetch_add(1, std::memory_order_relaxed);
    if (!bar.output.draw) {
        return;
    }
    // Only tries the lock, so a working thread never waits for another's terminal write. A skipped
    // redraw loses no step, since the next frame reads the counter afresh.
    const std::unique_lock hold(bar.draw_lock, std::try_to_lock);
    // Ownership is tested first because `finished` may be read only under the lock. A late advance
    // after finish must not draw another frame below the ended line.
    if (!hold.owns_lock() || bar.finished) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // `drawn` lets the first frame through at once, while last_drawn still holds no real time.
    // After that, a step 30 ms after a frame draws nothing and one at 50 ms does.
    if (bar.drawn && now - bar.last_drawn < redraw_interval) {
        return;
    }
    draw_frame(bar, now, false);
}

void finish(progress_bar& bar) noexcept {
    bar.position.store(bar.length, std::memory_order_relaxed);
    if (!bar.output.draw) {
        return;
    }
    // Waits for the lock, unlike advance, because the final frame must not be skipped when another
    // thread is drawing.
    const std::lock_guard hold(bar.draw_lock);
    if (bar.finished) {
        return;
    }
    // Set under the same hold as the final draw, so a second finish returns above and the newline
    // is written once.
    bar.finished = true;
    draw_frame(bar, std::chrono::steady_clock::now(), true);
}

}  // namespace kernel
