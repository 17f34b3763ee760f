/*
 * Forwards each one- or two-character function to the matching Value factory, keeping table rows
 * compact.
 */
#pragma once
// Short constructors for values in test tables.

#include <cstdint>
#include <string_view>

#include "template/value.h"

namespace tmpl::shorthand {

inline Value S(std::string_view s) {
    return Value::text(s);
}
inline Value I(int64_t i) {
    return Value::integer(i);
}
inline Value F(double f) {
    return Value::floating(f);
}
inline Value B(bool b) {
    return Value::boolean(b);
}
inline Value U8(uint8_t b) {
    return Value::byte(b);
}
inline Value C(double re, double im) {
    return Value::complex({re, im});
}
// Default construction yields the nil value; inline lets several translation units share one
// object.
inline const Value kNil;

}  // namespace tmpl::shorthand
