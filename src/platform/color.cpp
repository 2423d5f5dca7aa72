#include "platform/color.h"

#include "platform/environment.h"
#include "platform/terminal.h"

namespace tessary::terminal {

std::optional<ColorMode> ParseColorMode(std::string_view text) {
  if (text == "auto") return ColorMode::Auto;
  if (text == "always") return ColorMode::Always;
  if (text == "never") return ColorMode::Never;
  return std::nullopt;
}

bool ColorWanted(ColorMode mode, int fd) {
  if (mode != ColorMode::Auto) return mode == ColorMode::Always;
  // NO_COLOR is the user saying no anywhere; it outweighs a forcing variable
  // that a CI system may set for every job.
  if (!environment::Get("NO_COLOR").empty()) return false;
  std::string force = environment::Get("CLICOLOR_FORCE");
  if (!force.empty() && force != "0") return true;
  if (!IsTerminal(fd)) return false;
  return environment::Get("TERM") != "dumb" && environment::Get("CLICOLOR") != "0";
}

}  // namespace tessary::terminal
