// The module's key block: the master key's schedule, kept in a section of
// the module file of its own so that a module can be built without a key
// and keyed afterwards, at deployment, by `pzorvix stamp`, which rewrites
// this block in the file and nothing else.
//
// The block is bytes only, laid out the same on every target (no word of
// it depends on the target's byte order or word size), so that one tool
// reads and writes the block of a module built for any CPU:
//
//   offset  size  content
//   0       16    kKeyBlockMarker
//   16      4     layout version, kKeyBlockLayout, little-endian
//   20      4     state: kKeyBlockUnkeyed or kKeyBlockKeyed, little-endian
//   24      4     size of the schedule that follows, little-endian
//   28      4     zero
//   32      S     the master key's KeySchedule128, as aes::ExpandKey128
//                 makes it; all zero in an unkeyed block
//
// The key itself is round key 0 of the schedule; the block holds no other
// copy of it. An unkeyed block is its header with the unkeyed state and a
// schedule of zero bytes; a keyed one has the keyed state and the schedule
// of its round key 0. Anything else is not a block this layout knows.
#ifndef PZORVIX_TOKEN_KEY_BLOCK_HPP
#define PZORVIX_TOKEN_KEY_BLOCK_HPP

#include <cstddef>
#include <cstdint>

#include "cipher/aes.hpp"
#include "cipher/aes_words.hpp"

// The section that holds the block: at most 8 bytes, as a PE image's
// section table holds names.
#define PZORVIX_KEY_BLOCK_SECTION ".pzkey"

namespace pzorvix {

constexpr char kKeyBlockSection[] = PZORVIX_KEY_BLOCK_SECTION;
static_assert(sizeof kKeyBlockSection - 1 <= 8, "a PE section name has at most 8 bytes");

constexpr std::uint8_t kKeyBlockMarker[16] = {'P', 'z', 'O', 'r', 'v', 'i', 'x', ' ',
                                              'k', 'e', 'y', ' ', 'b', 'l', 'k', '\0'};
constexpr std::uint32_t kKeyBlockLayout = 1;
constexpr std::uint32_t kKeyBlockUnkeyed = 0;
constexpr std::uint32_t kKeyBlockKeyed = 1;

constexpr std::size_t kKeyBlockHeaderSize = 32;
constexpr std::size_t kKeyBlockSize = kKeyBlockHeaderSize + sizeof(KeySchedule128);
constexpr std::size_t kKeyBlockLayoutOffset = 16;
constexpr std::size_t kKeyBlockStateOffset = 20;
constexpr std::size_t kKeyBlockScheduleSizeOffset = 24;

struct KeyBlock {
    std::uint8_t Header[kKeyBlockHeaderSize];
    KeySchedule128 Schedule;
};
static_assert(sizeof(KeyBlock) == kKeyBlockSize, "the key block has no padding");

namespace key_block {

constexpr void PutLittle32(std::uint8_t* p, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

constexpr std::uint32_t GetLittle32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr void PutHeader(KeyBlock& block, std::uint32_t state) {
    for (std::size_t i = 0; i < sizeof kKeyBlockMarker; ++i) {
        block.Header[i] = kKeyBlockMarker[i];
    }
    PutLittle32(block.Header + kKeyBlockLayoutOffset, kKeyBlockLayout);
    PutLittle32(block.Header + kKeyBlockStateOffset, state);
    PutLittle32(block.Header + kKeyBlockScheduleSizeOffset,
                static_cast<std::uint32_t>(sizeof(KeySchedule128)));
}

// The block of a module without a key.
constexpr KeyBlock Unkeyed() {
    KeyBlock block{};
    PutHeader(block, kKeyBlockUnkeyed);
    return block;
}

// The block of a module keyed with `key`.
constexpr KeyBlock Keyed(const Block& key) {
    KeyBlock block{};
    PutHeader(block, kKeyBlockKeyed);
    block.Schedule = aes::ExpandKey128(key);
    return block;
}

}  // namespace key_block
}  // namespace pzorvix

#endif
