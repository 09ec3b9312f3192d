#pragma once
// Return codes the Linux host backend gives through seams that speak in platform codes.
// The values are the ones the macOS services use for the same conditions, so that texts
// built from them (hex codes) read alike on both platforms.

#include <cstdint>

namespace dravik::platform::linuxhost {

inline constexpr std::int32_t kReturnError = static_cast<std::int32_t>(0xe00002bc);
inline constexpr std::int32_t kReturnBadArgument = static_cast<std::int32_t>(0xe00002c2);
inline constexpr std::int32_t kReturnNotFound = static_cast<std::int32_t>(0xe00002f0);
inline constexpr std::int32_t kDisplayErrorFailure = 1000;

}  // namespace dravik::platform::linuxhost
