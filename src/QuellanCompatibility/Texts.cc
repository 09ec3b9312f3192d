/*
 * Translates a Chinese message for an AppLanguage through dravik::AppText, sharing one
 * environment-derived preferred-language list.
 */
#include "QuellanCompatibility/Texts.h"

#include "PosixServices/EnvironmentPreferredLanguages.h"

namespace quellan {

std::string translate(const std::string& chinese, AppLanguage language) {
  static const dravik::platform::EnvironmentPreferredLanguages preferred;
  return dravik::AppText(language, preferred)(chinese);
}

}  // namespace quellan
