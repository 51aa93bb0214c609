// Speed bands: how a stick value becomes a pulse value, as data.
//
// A curve is a list of bands; the first band containing the value decides.
// A value outside every band leaves the output as it is.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <optional>

enum class band_kind : std::uint8_t {
  constant,     // value
  rising,       // value + 1 per further 10 above lo, at most 95
  falling,      // value - 1 per further 10 above lo, at least 55
  servo_plus,   // servo value of the angle x + value
  servo_minus,  // servo value of the angle value - x
};

struct band {
  long long lo;
  long long hi;
  int value;
  band_kind kind = band_kind::constant;
};

// a..b: p
constexpr band span(long long lo, long long hi, int value) {
  return {lo, hi, value};
}
// from a: p (every value from a on)
constexpr band from(long long lo, int value) {
  return {lo, LLONG_MAX, value};
}
// from a: p, +1 per further 10, at most 95
constexpr band rising(long long lo, int value) {
  return {lo, LLONG_MAX, value, band_kind::rising};
}
// from a: p, -1 per further 10, at least 55
constexpr band falling(long long lo, int value) {
  return {lo, LLONG_MAX, value, band_kind::falling};
}
// below a: p
constexpr band below(long long limit, int value) {
  return {LLONG_MIN, limit - 1, value};
}
// above a: p
constexpr band above(long long limit, int value) {
  return {limit + 1, LLONG_MAX, value};
}
// always p
constexpr band always(int value) {
  return {LLONG_MIN, LLONG_MAX, value};
}

inline constexpr int kBandMax = 6;

struct band_curve {
  std::array<band, kBandMax> bands{};
  int count = 0;
  constexpr band_curve() = default;
  // A curve with too many bands does not compile in a constant table.
  constexpr band_curve(std::initializer_list<band> list) {
    if (list.size() > kBandMax) throw "too many bands";
    for (const band& b : list) bands[static_cast<std::size_t>(count++)] = b;
  }
};

// The pulse value of `x` on `curve`, or nothing when no band holds it.
std::optional<int> band_value(const band_curve& curve, long long x);
