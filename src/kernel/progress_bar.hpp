// The terminal progress bar: a template parsed into keys and styles, the terminal tests, rate-limited drawing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace kernel {

enum class bar_key : std::uint8_t { spinner, elapsed_precise, bar, pos, len, eta };

// An SGR text style: one of the eight basic foreground colours (0 for none), bold, dim.
struct text_style {
    std::uint8_t foreground = 0;
    bool bold = false;
    bool dim = false;
};

// A literal run of the template, or a key with its width (0: none) and styles. For the bar the
// style paints the filled part and alt_style the rest; other keys use only style.
struct template_segment {
    bool is_key = false;
    bar_key key = bar_key::spinner;
    std::uint16_t offset = 0;  // literal text: its place in progress_style::text
    std::uint16_t length = 0;
    std::uint16_t width = 0;
    text_style style;
    text_style alt_style;
};

// A parsed template. Fixed capacity, so that parsing and drawing never allocate.
struct progress_style {
    std::array<char, 256> text{};
    std::array<template_segment, 32> segments{};
    std::size_t segment_count = 0;
};

// Parses "{key:width.style/alt_style}" keys (width, style and alt_style each optional; a style is
// colour and attribute names joined by '.') between literal text, "{{" and "}}" standing for
// braces. Keys: spinner, elapsed_precise, bar, pos, len, eta. A malformed template, an unknown key
// or style, or one beyond the fixed capacity raises an internal_failure.
progress_style parse_progress_template(std::string_view template_text);

struct bar_output {
    bool draw = false;
    bool colour = false;
};

// Whether a bar on a terminal (or not) is drawn, and in colour, for the environment settings
// NO_COLOR, TERM, CLICOLOR and CLICOLOR_FORCE (each nullptr when unset).
bar_output decide_bar_output(bool is_terminal, const char* no_color, const char* term, const char* clicolor,
                             const char* clicolor_force) noexcept;

struct frame_values {
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    std::uint64_t elapsed_milliseconds = 0;
    std::uint32_t spinner_frame = 0;
};

// Writes one frame into `out` and returns the bytes written: at most `most_cells` visible cells
// (0: no limit) however long the escape codes that `colour` adds; truncated to fit `out`.
std::size_t render_frame(const progress_style& style, const frame_values& values, bool colour,
                         std::size_t most_cells, std::span<char> out) noexcept;

inline constexpr std::chrono::milliseconds redraw_interval{50};

// A bar of `length` steps drawing to `fd`. Whether it draws at all is settled at creation from the
// descriptor and the environment; creating it and setting its style draw nothing.
struct progress_bar {
    progress_bar(std::uint64_t length, int fd) noexcept;
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    const std::uint64_t length;
    std::atomic<std::uint64_t> position{0};
    const int fd;
    const bar_output output;
    const std::chrono::steady_clock::time_point started;

    std::mutex draw_lock;  // guards everything below
    progress_style style;
    std::chrono::steady_clock::time_point last_drawn{};
    bool drawn = false;
    bool finished = false;
    std::uint32_t frames = 0;
};

// Parses the template (see parse_progress_template) into the bar's style; draws nothing.
void set_style(progress_bar& bar, std::string_view template_text);

// One step on: an atomic increment, then a redraw unless another thread is drawing or the last
// frame is less than redraw_interval old.
void advance(progress_bar& bar) noexcept;

// Sets the position to the length and draws the final frame at once, ending its line.
void finish(progress_bar& bar) noexcept;

}  // namespace kernel
