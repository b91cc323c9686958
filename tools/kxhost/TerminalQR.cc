#include "tools/kxhost/TerminalQR.h"

#include <qrencode.h>

#include <memory>

namespace hostkit {
namespace {

constexpr int kQuietZone = 2;
constexpr char kBlackOnWhite[] = "\x1b[30;107m";
constexpr char kReset[] = "\x1b[0m";

// The four ways two modules stand one above the other, as text.
constexpr const char* kHalfBlocks[2][2] = {
    // bottom light, bottom dark
    {" ", "\u2584"},       // top light
    {"\u2580", "\u2588"},  // top dark
};

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<std::vector<std::string>> terminalQR(const std::string& text,
                                                   bool inColour) {
  const std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L));
  if (!code) return std::nullopt;
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // Inside the quiet zone, a module is dark when its lowest bit is set.
  const auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  std::vector<std::string> lines;
  for (int y = 0; y < size; y += 2) {
    std::string line = inColour ? kBlackOnWhite : "";
    for (int x = 0; x < size; ++x) {
      line += kHalfBlocks[dark(x, y)][dark(x, y + 1)];
    }
    if (inColour) line += kReset;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace hostkit
