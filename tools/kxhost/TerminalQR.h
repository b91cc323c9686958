// TerminalQR: a QR code drawn with text, two rows of modules to a line of
// Unicode half blocks, so that a phone's camera reads a URL off the
// terminal. Used by kxhost serve --qr.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hostkit {

// The lines that draw text as a QR code (libqrencode, error correction
// level L, the smallest version that holds it) with a quiet zone of two
// modules. A dark module is ink: "█" for two dark modules one above the
// other, "▀" and "▄" for one, a space for none. With inColour, every line
// is also set black on bright white (ANSI colours) and reset at its end, so
// that the code reads alike on a dark and a light terminal. Nothing when
// the text does not fit in a QR code.
std::optional<std::vector<std::string>> terminalQR(const std::string& text,
                                                   bool inColour);

}  // namespace hostkit
