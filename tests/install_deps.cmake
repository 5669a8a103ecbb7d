# scripts/install-deps on a machine without apt: names the packages and fails.
add_test(NAME InstallDeps.WithoutAptNamesPackagesAndFails
  COMMAND /bin/bash -c "out=$(env -i PATH=/nonexistent /bin/bash '${CMAKE_SOURCE_DIR}/scripts/install-deps' 2>&1) && exit 1; [[ $out == *'install these Debian packages'*libhiredis-dev* ]]")
