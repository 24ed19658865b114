# Installs the build in BUILD_DIR into WORK_DIR/prefix, then builds and runs
# the consumer program against it twice: through find_package and through
# pkg-config. Run by ctest (see CMakeLists.txt); fails on the first step that
# fails.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The store modules beside the library (platform/stores/store_module.h), when built.
if(EXISTS ${BUILD_DIR}/kelto-modules)
  file(GLOB built_modules RELATIVE ${BUILD_DIR}/kelto-modules ${BUILD_DIR}/kelto-modules/libkelto-*.so.*)
  foreach(module ${built_modules})
    file(GLOB_RECURSE installed ${prefix}/*/kelto-modules/${module})
    if(NOT installed)
      message(FATAL_ERROR "the store module ${module} is not installed in kelto-modules/ beside the library")
    endif()
    if(module MATCHES "^libkelto-secret-service[.]")
      set(ENV{KELTO_INSTALL_CHECK_SECRET_SERVICE_MODULE} 1)
    endif()
    if(module MATCHES "^libkelto-postgresql[.]")
      set(ENV{KELTO_INSTALL_CHECK_POSTGRESQL_MODULE} 1)
    endif()
  endforeach()
endif()
# No session bus: the Secret Service module answers without one.
set(ENV{DBUS_SESSION_BUS_ADDRESS} "unix:path=${WORK_DIR}/no-bus")

# find_package(KeltoUtilities), as a CMake project does.
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${toolchain})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run("running the consumer (find_package)" ${WORK_DIR}/cmake-build/consumer)
message(STATUS "find_package: ${last_output}")

# pkg-config, as a Makefile does: only the .pc files of the prefix are seen.
file(GLOB_RECURSE pc_files ${prefix}/KeltoUtilities.pc)
if(NOT pc_files)
  message(FATAL_ERROR "no KeltoUtilities.pc under ${prefix}")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
set(ENV{PKG_CONFIG_PATH} "")
run("pkg-config" ${PKG_CONFIG} --cflags --libs KeltoUtilities)
string(STRIP "${last_output}" pc_flags)
# The language level is the program's choice: the .pc must not lower a C++23
# program to C++20.
if(pc_flags MATCHES "-std=")
  message(FATAL_ERROR "the .pc flags choose a language level: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
# The library directory the .pc names, for the program to find the library at run time.
run("pkg-config libdir" ${PKG_CONFIG} --variable=libdir KeltoUtilities)
string(STRIP "${last_output}" pc_libdir)
if(NOT EXISTS ${pc_libdir}/libKeltoUtilities.so)
  message(FATAL_ERROR "the .pc names ${pc_libdir}, which holds no libKeltoUtilities.so (prefix ${prefix})")
endif()
run("compiling with pkg-config" ${CXX} -std=c++20 ${cxx_flags} ${CONSUMER_DIR}/main.cpp ${pc_flags} -Wl,-rpath,${pc_libdir}
  -o ${WORK_DIR}/consumer-pkg-config)
run("running the consumer (pkg-config)" ${WORK_DIR}/consumer-pkg-config)
message(STATUS "pkg-config: ${last_output}")

# The C header from a C11 program, with the .pc's flags and the C compiler.
string(REPLACE "-std=c++20" "" c_flags "${CXX_FLAGS}")
separate_arguments(c_flags UNIX_COMMAND "${c_flags}")
# A sanitized library needs the C++ parts of the sanitizer runtime, which only
# the C++ driver links in; otherwise the C driver links, as a C program's would.
set(c_linker ${CC})
if(CXX_FLAGS MATCHES "-fsanitize")
  set(c_linker ${CXX})
endif()
set(pc_compile_flags ${pc_flags})
list(FILTER pc_compile_flags EXCLUDE REGEX "^-(l|L|Wl,)")
run("compiling the C program" ${CC} -std=c11 -Wall -Wextra -Werror -pedantic ${c_flags} ${pc_compile_flags} -c ${C_PROGRAM}
  -o ${WORK_DIR}/c-program.o)
run("linking the C program" ${c_linker} ${c_flags} ${WORK_DIR}/c-program.o ${pc_flags} -Wl,-rpath,${pc_libdir}
  -o ${WORK_DIR}/c-program)
run("running the C program" ${WORK_DIR}/c-program)
message(STATUS "C: ${last_output}")

# Python through ctypes, on the installed library.
if(PYTHON)
  run("the ctypes example" ${PYTHON} ${CTYPES_EXAMPLE} ${pc_libdir}/libKeltoUtilities.so)
  message(STATUS "ctypes: ${last_output}")
endif()

# git's credential helper and its manual page are installed beside kelto.
if(EXISTS ${BUILD_DIR}/tools/git-credential-kelto)
  foreach(installed bin/git-credential-kelto share/man/man1/git-credential-kelto.1)
    if(NOT EXISTS ${prefix}/${installed})
      message(FATAL_ERROR "${installed} is not installed")
    endif()
  endforeach()
  run("the installed helper" ${prefix}/bin/git-credential-kelto --version)
  message(STATUS "helper: ${last_output}")
endif()
