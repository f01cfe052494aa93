// Serial numbers as the user writes them and as the tool prints them.
#ifndef PZORVIX_TOOL_SERIAL_HPP
#define PZORVIX_TOOL_SERIAL_HPP

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pzorvix::tool {

// The serial-number field the module reads: the serial, zero-filled.
using SerialField = std::array<std::uint8_t, 32>;

// Turns `text` into the field: its bytes as given or, with `hex`, 2 to 64
// hexadecimal digits. Throws UsageError for an empty or blank serial and,
// never cutting one, for a serial that does not fit.
SerialField ParseSerial(std::string_view text, bool hex);

// The field as "text" with the serial up to its zero fill when that is all
// printable ASCII, else (or with `forceHex`) as "hex" with all 32 bytes.
struct SerialText {
    const char* form;
    std::string value;
};
SerialText FormatSerial(const SerialField& field, bool forceHex);

}  // namespace pzorvix::tool

#endif
