// numbers.h - the plain number forms the front ends read from outside text
// (option values, query parameters): decimals and counts, strictly, so that
// a word either is the number whole or is refused.
#ifndef APP_NUMBERS_H
#define APP_NUMBERS_H

#include <string_view>

namespace support {

// Reads text as a plain decimal: [+-] digits [. digits] [e [+-] digits], at
// least one digit before the exponent, nothing else (no blank, no
// hexadecimal, inf or nan). Returns true with *value when it is finite;
// false, storing nothing, otherwise.
bool readPlainDecimal(std::string_view text, double* value);

// The same with blanks around the number allowed: white space before it,
// spaces and tabs after it, as the option values' decimals are read.
bool readBlankedDecimal(std::string_view text, double* value);

// Reads text as a count: decimal digits only, at least one, at most most
// (0 or more). Returns true with *value; false, storing nothing, otherwise.
bool readCount(std::string_view text, long most, long* value);

}  // namespace support

#endif
