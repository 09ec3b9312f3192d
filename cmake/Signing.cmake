# Build-time code signing.
#
# dravik_sign(<target> IDENTIFIER <id> [TEAM <team>] [TEST])
#   After <target> is linked, signs its output (writes <output>.sig beside it) under <id>
#   with a certificate for <team> (default Q7TX2KM9RZ) issued by the development anchor,
#   or, with TEST, by the test anchor.
#
# Two identities, each an anchor and one certificate per team, made on first use inside the
# build tree and never committed nor copied out of it:
#   ${DRAVIK_DEV_IDENTITY_DIR}   the development identity: the programs a machine runs (the
#                                daemon, the companion, the developer tools). A demo or an
#                                installed machine trusts its anchor.
#   ${DRAVIK_TEST_IDENTITY_DIR}  the test identity: programs built only for tests (scriptable
#                                clients, stand-ins). Only the temporary machines that tests
#                                make trust its anchor (besides the development one), so a
#                                test program is never an accepted client anywhere else.
#
# Install anchors into a machine root with `dravik-codesign install-anchor --anchor
# ${DRAVIK_DEV_IDENTITY_DIR}/anchor [--anchor ${DRAVIK_TEST_IDENTITY_DIR}/anchor] --root <root>`.

set(DRAVIK_DEV_IDENTITY_DIR ${CMAKE_BINARY_DIR}/dev-identity)
set(DRAVIK_DEV_ANCHOR_PUBLIC_KEY ${DRAVIK_DEV_IDENTITY_DIR}/anchor/anchor.pub)
set(DRAVIK_TEST_IDENTITY_DIR ${CMAKE_BINARY_DIR}/test-identity)
set(DRAVIK_TEST_ANCHOR_PUBLIC_KEY ${DRAVIK_TEST_IDENTITY_DIR}/anchor/anchor.pub)
set(DRAVIK_DEFAULT_TEAM Q7TX2KM9RZ)

function(dravik_sign target)
  cmake_parse_arguments(S "TEST" "IDENTIFIER;TEAM" "" ${ARGN})
  if(NOT S_IDENTIFIER)
    message(FATAL_ERROR "dravik_sign(${target}): IDENTIFIER is required")
  endif()
  if(S_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dravik_sign(${target}): unexpected arguments ${S_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT S_TEAM)
    set(S_TEAM ${DRAVIK_DEFAULT_TEAM})
  endif()
  if(S_TEST)
    set(identity ${DRAVIK_TEST_IDENTITY_DIR})
    set(kind "test identity")
  else()
    set(identity ${DRAVIK_DEV_IDENTITY_DIR})
    set(kind "development identity")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:dravik-codesign> dev-identity
            --dir ${identity} --team ${S_TEAM}
    COMMAND $<TARGET_FILE:dravik-codesign> sign
            --cert ${identity}/team-${S_TEAM}
            --identifier ${S_IDENTIFIER} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${S_IDENTIFIER} (team ${S_TEAM}, ${kind})"
    VERBATIM)
  add_dependencies(${target} dravik-codesign)
endfunction()
