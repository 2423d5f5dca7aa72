#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace tessary {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(size_t pos) { return Error::New("illegal base64 data at input byte " + std::to_string(pos)); }

}  // namespace

Expected<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quantum[4];
  size_t have = 0;     // characters of the current quantum
  size_t padding = 0;  // '=' seen in the current (last) quantum
  bool finished = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (finished) return Fail(illegalAt(i));  // data after the padded final quantum
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (have < 2) return Fail(illegalAt(i));
      ++padding;
      ++have;
      if (have == 4) finished = true;
      continue;
    }
    int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return Fail(illegalAt(i));
    quantum[have++] = v;
    if (have == 4) {
      out.push_back(static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4)));
      out.push_back(static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2)));
      out.push_back(static_cast<char>(((quantum[2] & 0x3) << 6) | quantum[3]));
      have = 0;
    }
  }
  if (finished) {
    out.push_back(static_cast<char>((quantum[0] << 2) | (quantum[1] >> 4)));
    if (padding == 1) out.push_back(static_cast<char>(((quantum[1] & 0xF) << 4) | (quantum[2] >> 2)));
    return out;
  }
  if (have != 0) return Fail(illegalAt(text.size()));
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tessary
