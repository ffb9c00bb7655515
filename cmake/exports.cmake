# windows_exports(target def_file): the DLL exports exactly what def_file
# lists, under the plain names. The .def names carry the 32-bit __stdcall
# suffixes; 64-bit Windows has one calling convention and no suffixes, so
# there they are dropped.
function(windows_exports target def_file)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    file(READ ${def_file} text)
    string(REGEX REPLACE "@[0-9]+" "" text "${text}")
    get_filename_component(name ${def_file} NAME)
    set(def_file ${CMAKE_CURRENT_BINARY_DIR}/${name})
    file(CONFIGURE OUTPUT ${def_file} CONTENT "${text}")
  endif()
  target_sources(${target} PRIVATE ${def_file})
  # A DLL is quorvan.dll, not libquorvan.dll; every program and DLL of the
  # build lands in one folder, where the loader finds the DLLs.
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX ""
                                             ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    # ld's import library would name the killed symbols (StartCom), but a
    # user compiled against the header calls StartCom@0: dlltool writes one
    # whose decorated symbols import the plain names.
    find_program(MINGW_DLLTOOL NAMES ${MINGW_TRIPLE}-dlltool ${CMAKE_DLLTOOL} dlltool REQUIRED)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${MINGW_DLLTOOL} --def ${def_file} --dllname $<TARGET_FILE_NAME:${target}>
              --output-lib $<TARGET_LINKER_FILE:${target}> --kill-at
      VERBATIM)
  endif()
endfunction()
