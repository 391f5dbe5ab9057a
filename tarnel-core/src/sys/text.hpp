#pragma once

#include <string>
#include <string_view>

namespace tarnel {

// Well-formed UTF-8 is copied; each maximal ill-formed subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string& out, std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

// "<strerror text> (os error N)".
std::string os_error_text(int error_number);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when one was written.
std::string exit_status_text(int raw_wait_status);

// Linux signal name from SIGHUP to SIGPWR, or empty for an unknown number.
std::string_view signal_name(int signal_number) noexcept;

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace tarnel
