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
  set_target_properties(${target} PROPERTIES DRAVIK_SIGNING_IDENTIFIER ${S_IDENTIFIER}
                                             DRAVIK_SIGNING_TEAM ${S_TEAM}
                                             DRAVIK_SIGNED_FOR_TESTS ${S_TEST})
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

# The release identity: the packager's own, never made by the build nor kept in the
# repository. Install time reads it (dravik_install_signed); the environment variable of the
# same name, when set, wins over this cache variable (scripts/package.sh passes it so).
set(DRAVIK_RELEASE_IDENTITY "" CACHE PATH
    "Identity directory (dravik-codesign dev-identity --dir DIR --team ${DRAVIK_DEFAULT_TEAM}) that signs installed programs")

# dravik_install_signed(<target> DESTINATION <dir> COMPONENT <component>)
#   Installs a program that dravik_sign() signed (never one signed for tests) and signs the
#   installed copy again, at install time, under the same identifier and team with the
#   release identity, writing <program>.sig beside it. Installing fails, saying why, when
#   no release identity is given.
function(dravik_install_signed target)
  cmake_parse_arguments(I "" "DESTINATION;COMPONENT" "" ${ARGN})
  get_target_property(identifier ${target} DRAVIK_SIGNING_IDENTIFIER)
  get_target_property(team ${target} DRAVIK_SIGNING_TEAM)
  get_target_property(forTests ${target} DRAVIK_SIGNED_FOR_TESTS)
  if(NOT identifier)
    message(FATAL_ERROR "dravik_install_signed(${target}): the program is not signed (dravik_sign)")
  endif()
  if(forTests)
    message(FATAL_ERROR "dravik_install_signed(${target}): a program built for tests is never installed")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${I_DESTINATION} COMPONENT ${I_COMPONENT})
  install(CODE "
    set(DRAVIK_RELEASE_ACTION sign)
    set(DRAVIK_CONFIGURED_RELEASE_IDENTITY \"${DRAVIK_RELEASE_IDENTITY}\")
    set(DRAVIK_CODESIGN \"$<TARGET_FILE:dravik-codesign>\")
    set(DRAVIK_SIGN_PROGRAM \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${I_DESTINATION}/$<TARGET_FILE_NAME:${target}>\")
    set(DRAVIK_SIGN_IDENTIFIER ${identifier})
    set(DRAVIK_SIGN_TEAM ${team})
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ReleaseSigning.cmake\")
    " COMPONENT ${I_COMPONENT})
endfunction()

# dravik_install_release_anchor(DESTINATION <dir> COMPONENT <component>)
#   Installs the release identity's anchor public key as <dir>/anchor.pub (mode 0644): the
#   anchor the installed programs trust. Fails, saying why, without a release identity.
function(dravik_install_release_anchor)
  cmake_parse_arguments(I "" "DESTINATION;COMPONENT" "" ${ARGN})
  install(CODE "
    set(DRAVIK_RELEASE_ACTION anchor)
    set(DRAVIK_CONFIGURED_RELEASE_IDENTITY \"${DRAVIK_RELEASE_IDENTITY}\")
    set(DRAVIK_ANCHOR_DESTINATION ${I_DESTINATION})
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ReleaseSigning.cmake\")
    " COMPONENT ${I_COMPONENT})
endfunction()
