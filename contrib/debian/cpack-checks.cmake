# Read by cpack before it builds the package. The package's Depends: line
# comes from dpkg-shlibdeps, which finds the libraries the binary links
# through file(1); where either is missing, CPack only warns and writes a
# package without it.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(_ferngate_${tool} ${tool})
    if(NOT _ferngate_${tool})
      message(FATAL_ERROR "cpack: no ${tool} here, so the package would have no Depends: line; "
                          "install dpkg-dev and file (apt-get install dpkg-dev file)")
    endif()
  endforeach()
endif()
