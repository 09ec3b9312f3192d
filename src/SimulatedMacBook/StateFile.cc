/*
 * Encodes and decodes the two-slot state file. encodeStateSlot writes a fixed 66-byte header
 * (magic, sequence, text length, checksum) before the JSON, and newStateFile pads it into the
 * first of two slots. newestStateSlot checks each slot's header and checksum and keeps the valid
 * one with the higher sequence. The header is always the same width, so every field sits at a
 * fixed offset.
 */
#include "SimulatedMacBook/StateFile.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <system_error>

namespace dravik::platform::sim {
namespace {

// 23 bytes; the sequence fills offsets 23 to 38, so the separating spaces sit at 39 and 48.
constexpr std::string_view kMagic = "dravik-machine-state 1 ";
// The checksum covers the header up to here (magic, sequence, length) and then the text.
constexpr std::size_t kChecksummedHeaderBytes = 48;

// 64-bit FNV-1a: each byte is XORed in, then multiplied by the FNV prime, wrapping modulo 2^64.
// Passing an earlier result as `hash` continues the same hash over more bytes.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t checksum(std::string_view headerStart, std::string_view text) {
  // Starting from the FNV offset basis and chaining the two calls hashes the header start and the
  // text as one run of bytes.
  return fnv1a(fnv1a(0xcbf29ce484222325ULL, headerStart), text);
}

// Exactly `digits` lowercase hexadecimal digits at `at`.
template <typename Number>
std::optional<Number> hexField(std::string_view header, std::size_t at, std::size_t digits) {
  // substr yields fewer than `digits` bytes when the header is too short, which is refused.
  std::string_view field = header.substr(at, digits);
  if (field.size() != digits) return std::nullopt;
  for (char c : field) {
    // Only 0-9 and a-f pass, so each value has exactly one accepted spelling, the one
    // encodeStateSlot writes.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  Number value{};
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string encodeStateSlot(std::uint64_t sequence, std::string_view text) {
  // kStateTextLimit is 65469 (65536 - 66 - 1), which keeps every slot's last byte a newline.
  if (text.size() > kStateTextLimit) {
    throw std::system_error(EFBIG, std::generic_category(),
                            "the machine's state does not fit its file (" +
                                std::to_string(text.size()) + " bytes, at most " +
                                std::to_string(kStateTextLimit) + ")");
  }
  // One byte more than the header, for the NUL that snprintf writes after it.
  char header[kStateHeaderBytes + 1];
  // The length is at most 0xffbd, so both fields are always full width: 49 characters through the
  // space at offset 48, then a NUL at 49.
  std::snprintf(header, sizeof header, "dravik-machine-state 1 %016" PRIx64 " %08zx ", sequence,
                text.size());
  // Hashed before the checksum exists: offsets 0 to 47, without the space at 48, as
  // stateSlotMatches hashes them.
  const std::uint64_t sum = checksum(std::string_view(header, kChecksummedHeaderBytes), text);
  // Overwrites the NUL at 49 with 16 digits and a newline ending at offset 65; the 18 bytes of
  // room hold them and the final NUL.
  std::snprintf(header + kChecksummedHeaderBytes + 1, sizeof header - kChecksummedHeaderBytes - 1,
                "%016" PRIx64 "\n", sum);
  // Takes exactly 66 bytes, leaving the NUL behind.
  std::string slot(header, kStateHeaderBytes);
  slot.append(text);
  return slot;
}

std::optional<StateSlotHeader> decodeStateSlotHeader(std::string_view header) {
  // Size checked first so the fixed offsets below are in range; the space before the sequence is
  // part of the magic.
  if (header.size() != kStateHeaderBytes || !header.starts_with(kMagic)) return std::nullopt;
  if (header[39] != ' ' || header[kChecksummedHeaderBytes] != ' ' ||
      header[kStateHeaderBytes - 1] != '\n') {
    return std::nullopt;
  }
  auto sequence = hexField<std::uint64_t>(header, kMagic.size(), 16);
  auto length = hexField<std::size_t>(header, 40, 8);
  auto sum = hexField<std::uint64_t>(header, kChecksummedHeaderBytes + 1, 16);
  // A length over kStateTextLimit is refused here, so the text newestStateSlot takes always ends
  // inside its slot.
  if (!sequence || !length || !sum || *length > kStateTextLimit) return std::nullopt;
  return StateSlotHeader{*sequence, *length, *sum};
}

bool stateSlotMatches(std::string_view header, const StateSlotHeader& fields,
                      std::string_view text) {
  return text.size() == fields.length &&
         checksum(header.substr(0, kChecksummedHeaderBytes), text) == fields.checksum;
}

std::string newStateFile(std::string_view text) {
  // Sequence 1 in slot 0; under the header's scheme, the first write then goes to slot 1.
  std::string file = encodeStateSlot(1, text);
  // Real bytes throughout: the file's blocks are all allocated now, never later.
  file.resize(kStateSlotBytes - 1, ' ');
  file.push_back('\n');
  // Slot 1 is spaces with a final newline, so its header fails the magic check. 65535 + 1 + 65535
  // + 1 = 131072 bytes, kStateFileBytes.
  file.append(kStateSlotBytes - 1, ' ');
  file.push_back('\n');
  return file;
}

std::optional<StateSlot> newestStateSlot(std::string_view file) {
  std::optional<StateSlot> newest;
  for (std::size_t index = 0; index < 2; ++index) {
    // Only whole slots are read; a file under 65536 bytes yields nothing.
    if (file.size() < (index + 1) * kStateSlotBytes) break;
    std::string_view slot = file.substr(index * kStateSlotBytes, kStateSlotBytes);
    std::string_view header = slot.substr(0, kStateHeaderBytes);
    auto fields = decodeStateSlotHeader(header);
    // A torn or foreign slot is skipped, not fatal, so the other slot can still answer.
    if (!fields) continue;
    std::string_view text = slot.substr(kStateHeaderBytes, fields->length);
    if (!stateSlotMatches(header, *fields, text)) continue;
    // Strictly greater, so on equal sequences slot 0 is kept. Example: slot 0 holds 7 and slot 1 a
    // checksum-failing 8, so 7 is returned.
    if (!newest || fields->sequence > newest->sequence) {
      newest = StateSlot{fields->sequence, std::string(text)};
    }
  }
  return newest;
}

}  // namespace dravik::platform::sim
