#pragma once
// The layout of the simulated MacBook's state file: a file of a fixed size made when the
// machine is created, changed only in place, so that no change needs a free block.
//
// Users may fill the file system the state lives on (their sticky folders sit beside it),
// and a change that needed new space (a new file renamed over the old one) could then be
// refused — restoring the sleep setting among them. So the file is written once, whole, at
// its final size (real bytes, not a sparse hole), and afterwards only rewritten in place.
//
// Crash safety comes from two slots of kStateSlotBytes each. A slot is a header line
//   "dravik-machine-state 1 <sequence:16 hex> <length:8 hex> <checksum:16 hex>\n"
// followed by `length` bytes of JSON (the rest of the slot is filler). The checksum (64-bit
// FNV-1a) covers the header up to the length and the JSON. A writer, holding the state's
// lock, writes the slot that does not hold the newest state with the next sequence number
// and flushes it; the newest slot is untouched until the one after. A reader takes the
// valid slot with the highest sequence number: a write cut short by a crash, or one caught
// half-way by a reader that takes no lock, fails its checksum and the other slot (the
// previous whole state) is taken instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::platform::sim {

inline constexpr std::size_t kStateSlotBytes = 64 * 1024;
inline constexpr std::size_t kStateFileBytes = 2 * kStateSlotBytes;
inline constexpr std::size_t kStateHeaderBytes = 66;
// The largest JSON text a slot holds (its last byte stays a newline).
inline constexpr std::size_t kStateTextLimit = kStateSlotBytes - kStateHeaderBytes - 1;

struct StateSlot {
  std::uint64_t sequence = 0;
  std::string text;
};

// A slot's header and text, without filler. Throws std::system_error EFBIG when the text
// does not fit a slot.
std::string encodeStateSlot(std::uint64_t sequence, std::string_view text);

// The fields of a slot's header; absent when `header` (kStateHeaderBytes) is not one.
struct StateSlotHeader {
  std::uint64_t sequence = 0;
  std::size_t length = 0;
  std::uint64_t checksum = 0;
};
std::optional<StateSlotHeader> decodeStateSlotHeader(std::string_view header);
// True when `text` is what `header` describes.
bool stateSlotMatches(std::string_view header, const StateSlotHeader& fields,
                      std::string_view text);

// A whole new file (kStateFileBytes): `text` in slot 0 as sequence 1, slot 1 empty.
std::string newStateFile(std::string_view text);

// The newest whole slot of a file's bytes; absent when neither slot is whole.
std::optional<StateSlot> newestStateSlot(std::string_view file);

}  // namespace dravik::platform::sim
