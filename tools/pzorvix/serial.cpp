#include "serial.hpp"

#include "errors.hpp"

namespace pzorvix::tool {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void TooLong(std::size_t bytes) {
    throw UsageError("serial number is " + std::to_string(bytes) + " bytes; at most " +
                     std::to_string(std::tuple_size<SerialField>::value) + " fit");
}

}  // namespace

SerialField ParseSerial(std::string_view text, bool hex) {
    SerialField field{};
    if (!hex) {
        if (text.empty()) throw UsageError("serial is empty");
        if (text.find_first_not_of(" \t") == std::string_view::npos) {
            throw UsageError("serial is blank (only spaces and tabs)");
        }
        // Exactly 32 bytes still fit, and then no zero byte ends the field.
        if (text.size() > field.size()) TooLong(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            field[i] = static_cast<std::uint8_t>(text[i]);
        }
        return field;
    }
    // Digits come before length, so a stray character is reported by its position, counted from 1,
    // even in an odd-length string.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (HexValue(text[i]) < 0) {
            throw UsageError("--hex serial holds a character that is not a hexadecimal digit at " +
                             std::to_string(i + 1));
        }
    }
    if (text.empty()) throw UsageError("--hex serial is empty; give 2 to 64 hexadecimal digits");
    if (text.size() % 2 != 0) {
        throw UsageError("--hex serial has an odd number of hexadecimal digits (" +
                         std::to_string(text.size()) + "); each byte takes two");
    }
    if (text.size() / 2 > field.size()) TooLong(text.size() / 2);
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        // High digit first: "4f" gives 4 * 16 + 15 = 79.
        field[i] =
            static_cast<std::uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
    }
    return field;
}

SerialText FormatSerial(const SerialField& field, bool forceHex) {
    std::size_t used = field.size();
    while (used > 0 && field[used - 1] == 0) {
        --used;
    }
    bool printable = !forceHex;
    for (std::size_t i = 0; printable && i < used; ++i) {
        printable = field[i] >= 0x20 && field[i] <= 0x7e;
    }
    if (printable) {
        return {"text",
                std::string(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(used))};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t b : field) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xf];
    }
    return {"hex", hex};
}

}  // namespace pzorvix::tool
