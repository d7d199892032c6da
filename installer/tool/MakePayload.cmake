# cmake -DBUNDLES=<folder> -DITEMS=<a;b;...> -DOUT=<file> -P MakePayload.cmake
# The payload: the named bundles of the build, as one tar whose bytes depend
# only on their contents (sorted, dated 0, owned by root), so that its digest
# is stable from one build to the next.
set(present)
foreach(item ${ITEMS})
  if(EXISTS "${BUNDLES}/${item}")
    list(APPEND present "${item}")
  endif()
endforeach()
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
execute_process(
  COMMAND /usr/bin/tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner
          --format=gnu -cf "${OUT}.new" -C "${BUNDLES}" -- ${present}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.new")
  message(FATAL_ERROR "cannot make the payload ${OUT}: tar returns ${status}")
endif()
file(RENAME "${OUT}.new" "${OUT}")
