/*
 * Converts between duration texts such as 1h30m and signed nanosecond counts, and rounds such
 * counts to whole seconds. Parsing adds up number and unit pairs in unsigned arithmetic, checks
 * each step against the largest int64_t and applies the sign last. Formatting takes the magnitude
 * and peels off the fraction, seconds, minutes and hours from the small end, putting each in front
 * of the text so far.
 */
#include "platform/duration.h"
#include "platform/gcc_string_warnings.h"

#include <array>
#include <limits>

namespace tessary {
namespace {

Error invalid(std::string_view orig) {
  return Error::New("time: invalid duration \"" + std::string(orig) + "\"");
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                      {"us", 1000},
                                      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                                      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
                                      {"ms", 1000000},
                                      {"s", 1000000000},
                                      {"m", 60ULL * 1000000000},
                                      {"h", 3600ULL * 1000000000}}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Expected<Duration> ParseDuration(std::string_view orig) {
  // Mirrors Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  std::string_view s = orig;
  bool neg = false;
  // One sign covers the whole text: -1h30m is minus ninety minutes.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also after a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalid(orig));

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalid(orig));
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      auto digit = static_cast<uint64_t>(s[i] - '0');
      // Tests before multiplying, so `whole` never exceeds kMax. After an overflow the remaining
      // digits are still scanned, then the text is refused.
      if (whole > (kMax - digit) / 10) overflow = true;
      else whole = whole * 10 + digit;
    }
    if (overflow) return Fail(invalid(orig));
    bool pre = i > 0;
    // Fractional part.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        auto digit = static_cast<uint64_t>(s[i] - '0');
        // Skips both `frac` and `scale`, so their ratio stays right.
        if (frac > (kMax - digit) / 10) continue;  // drop digits beyond precision
        frac = frac * 10 + digit;
        scale *= 10;
      }
      post = i > start;
    }
    // Digits on one side of the dot suffice: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(invalid(orig));
    s.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Fail(Error::New("time: missing unit in duration \"" + std::string(orig) + "\""));
    // The unit is everything up to the next digit or dot, so a space in "1h 30m" becomes part of
    // the unit and is refused as unknown.
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits)
      if (cand.name == unitName) unit = &cand;
    if (!unit)
      return Fail(Error::New("time: unknown unit \"" + std::string(unitName) + "\" in duration \"" +
                             std::string(orig) + "\""));
    if (whole > kMax / unit->nanos) return Fail(invalid(orig));
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For 1.5h, frac is 5 and scale 10, which adds 5 * 360000000000 ns to the whole hour. The
      // cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return Fail(invalid(orig));
    }
    total += v;
    // Both terms are at most kMax, so the unsigned sum cannot wrap before this test.
    if (total > kMax) return Fail(invalid(orig));
  }
  auto n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed, like Go's fmtFrac.
std::string fracPart(uint64_t& v, int prec) {
  // Divides `v` in place, leaving the integer part to the caller. With v = 1050 and prec = 3, the
  // last zero is skipped, the result is ".05" and v becomes 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the most negative int64_t from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
      return (neg ? "-" : "") + std::to_string(u) + "ns";
      TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must come before `u` is printed, since it reduces `u` to the whole units.
    std::string f = fracPart(u, prec);
    out = std::to_string(u) + f + unit;
  } else {
    // 3661500000000 ns leaves ".5" and u = 3661, which splits into 1 s, 1 min and 1 h: 1h1m1.5s.
    // Smaller units are kept even when zero, as in 1h0m0s.
    std::string f = fracPart(u, 9);
    uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + f + "s";
    if (u > 0) {
      uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

Duration RoundToSeconds(Duration d) {
  using std::chrono::seconds;
  const int64_t sec = 1000000000;
  int64_t n = d.count();
  int64_t q = n / sec, r = n % sec;
  if (r < 0) r = -r;
  // Division truncates towards zero, so halves are moved away from it: 1.5 s becomes 2 s and -1.5
  // s becomes -2 s.
  if (2 * r >= sec) q += n < 0 ? -1 : 1;
  return Duration(q * sec);
}

}  // namespace tessary
