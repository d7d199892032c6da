# cmake -DPAYLOAD=<file> -DTEMPLATE=<PayloadDigest.h.in> -DOUT=<header> -P WriteDigest.cmake
# Runs only when the payload changed; the header is touched even when the
# digest came out the same, so the build does not ask for it again.
file(SHA256 "${PAYLOAD}" PAYLOAD_SHA256)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
file(TOUCH "${OUT}")
