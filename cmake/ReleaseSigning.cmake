# Install time: signs an installed program with the release identity, or installs that
# identity's anchor (dravik_install_signed, dravik_install_release_anchor in Signing.cmake).
# Runs inside cmake_install.cmake, so DESTDIR and CMAKE_INSTALL_PREFIX are the installation's.
#
#   DRAVIK_RELEASE_ACTION                sign | anchor
#   DRAVIK_CONFIGURED_RELEASE_IDENTITY   the cache variable's value (the environment wins)
#   DRAVIK_CODESIGN                      the signing tool (sign)
#   DRAVIK_SIGN_PROGRAM, DRAVIK_SIGN_IDENTIFIER, DRAVIK_SIGN_TEAM   (sign)
#   DRAVIK_ANCHOR_DESTINATION            the anchor's folder below the prefix (anchor)
# Its own variables start with "_dravik_": it runs in the installation script's scope.

cmake_policy(VERSION 3.22)

set(_dravik_identity "$ENV{DRAVIK_RELEASE_IDENTITY}")
if(_dravik_identity STREQUAL "")
  set(_dravik_identity "${DRAVIK_CONFIGURED_RELEASE_IDENTITY}")
endif()
set(_dravik_howTo "Make one with `dravik-codesign dev-identity --dir DIR --team Q7TX2KM9RZ`, keep DIR \
private (never commit it) and pass it: `scripts/package.sh --identity DIR`, the environment \
variable DRAVIK_RELEASE_IDENTITY=DIR, or `cmake -DDRAVIK_RELEASE_IDENTITY=DIR`.")
if(_dravik_identity STREQUAL "")
  message(FATAL_ERROR "No release identity. The installed programs are signed by the "
                      "packager's own identity, whose anchor the installation trusts. "
                      "${_dravik_howTo}")
endif()

set(_dravik_anchor "${_dravik_identity}/anchor/anchor.pub")
if(NOT EXISTS "${_dravik_anchor}")
  message(FATAL_ERROR "The release identity ${_dravik_identity} has no anchor "
                      "(${_dravik_anchor}). ${_dravik_howTo}")
endif()

if(DRAVIK_RELEASE_ACTION STREQUAL "anchor")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${DRAVIK_ANCHOR_DESTINATION}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_dravik_anchor}")
elseif(DRAVIK_RELEASE_ACTION STREQUAL "sign")
  set(_dravik_certificate "${_dravik_identity}/team-${DRAVIK_SIGN_TEAM}")
  if(NOT EXISTS "${_dravik_certificate}/certificate.json"
     OR NOT EXISTS "${_dravik_certificate}/leaf.key")
    message(FATAL_ERROR "The release identity ${_dravik_identity} has no certificate for team "
                        "${DRAVIK_SIGN_TEAM} (${_dravik_certificate}). ${_dravik_howTo}")
  endif()
  execute_process(
    COMMAND "${DRAVIK_CODESIGN}" sign --cert "${_dravik_certificate}"
            --identifier "${DRAVIK_SIGN_IDENTIFIER}" "${DRAVIK_SIGN_PROGRAM}"
    RESULT_VARIABLE _dravik_status OUTPUT_QUIET ERROR_VARIABLE _dravik_error)
  if(NOT _dravik_status EQUAL 0)
    message(FATAL_ERROR "Signing ${DRAVIK_SIGN_PROGRAM} with the release identity failed: "
                        "${_dravik_error}")
  endif()
  message(STATUS "Signed with the release identity: ${DRAVIK_SIGN_PROGRAM}.sig "
                 "(${DRAVIK_SIGN_IDENTIFIER}, team ${DRAVIK_SIGN_TEAM})")
else()
  message(FATAL_ERROR "ReleaseSigning.cmake: unknown action '${DRAVIK_RELEASE_ACTION}'")
endif()
