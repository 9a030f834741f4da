# The fuzz targets, each a source file <target>.cpp in this folder with its
# seeds in corpus/<target>/; read by the fuzzer build and the replay test.
set(CDDB_FUZZ_TARGETS framing handlers xmcd_parse xmcd_compose http_reply http_request url reply_reader)
