#pragma once
// Whether a report gets colour: the user's choice on the command line first,
// then the conventions other command-line tools follow (NO_COLOR, CLICOLOR,
// CLICOLOR_FORCE, TERM=dumb), then whether the output is a terminal.

#include <optional>
#include <string_view>

namespace tessary::terminal {

enum class ColorMode { Auto, Always, Never };

// "auto", "always", "never"; nothing for any other text.
std::optional<ColorMode> ParseColorMode(std::string_view text);

// Always and Never decide alone. Auto: off when NO_COLOR is non-empty; on when
// CLICOLOR_FORCE is set to anything but "0" (also off a terminal); otherwise
// on only when `fd` is a terminal, TERM is not "dumb" and CLICOLOR is not "0".
bool ColorWanted(ColorMode mode, int fd);

}  // namespace tessary::terminal
