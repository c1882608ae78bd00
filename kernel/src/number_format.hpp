#pragma once

#include <string>

namespace tolsa {

// Fixed point with exactly `decimals` digits after the point, correctly rounded from the exact
// value of the double (ties to even): 0.45 -> "0.4500", 0.03125 -> "0.0312". Negative values,
// negative zero included, start with "-"; NaN is "NaN", the infinities "inf" and "-inf".
[[nodiscard]] std::string format_fixed(double value, int decimals);

// Appends format_fixed(value, decimals) to out.
void append_fixed(std::string& out, double value, int decimals);

// 17 significant digits in exponent form: 0.1 -> "1.0000000000000001e-1", 0.0 ->
// "0.0000000000000000e0", 1.0 -> "1.0000000000000000e0"; "NaN", "inf", "-inf".
[[nodiscard]] std::string format_exponent17(double value);

// Appends format_exponent17(value) to out.
void append_exponent17(std::string& out, double value);

// The shortest digits that read back as the same double, placed positionally and never in
// exponent form, with no decimal point for whole values: 50.0 -> "50", 1e-7 -> "0.0000001",
// -0.0 -> "-0"; "NaN", "inf", "-inf".
[[nodiscard]] std::string format_shortest_plain(double value);

}  // namespace tolsa
