# The fuzz targets, each a source file <target>.cpp in this folder with its
# seeds in corpus/<target>/; read by the fuzzer build and the replay test.
# The library's:
set(CDDB_FUZZ_TARGETS framing handlers xmcd_parse xmcd_compose http_reply http_request url reply_reader)
# The tools' (built with CDDB_BUILD_TOOLS), by the prefix of their tool:
set(CDDB_FUZZ_CLI_TARGETS cli_toc cli_xmcd_file)
set(CDDB_FUZZ_SERVER_TARGETS server_commands server_submission server_record server_http server_cddbp
  server_search server_access)
set(CDDB_FUZZ_ALL_TARGETS ${CDDB_FUZZ_TARGETS} ${CDDB_FUZZ_CLI_TARGETS} ${CDDB_FUZZ_SERVER_TARGETS})
# Sources of the tools' parts under test, taken without their programs.
set(CDDB_FUZZ_CLI_SOURCES tools/cli/toc.cpp tools/cli/text.cpp tools/cli/xmcd_file.cpp)
set(CDDB_FUZZ_SERVER_SOURCES tools/server/charset.cpp tools/server/folder.cpp tools/server/index.cpp
  tools/server/cache.cpp tools/server/record.cpp tools/server/fuzzy.cpp tools/server/index_view.cpp
  tools/server/record_store.cpp tools/server/folder_sync.cpp tools/server/database.cpp tools/server/commands.cpp
  tools/server/submission.cpp tools/server/cddbp.cpp tools/server/http_exchange.cpp
  tools/server/operations.cpp tools/server/metrics.cpp tools/server/access_log.cpp tools/server/event_log.cpp
  tools/server/index_followers.cpp tools/server/disc_view.cpp tools/server/search_query.cpp
  tools/server/search_index.cpp tools/server/web_pages.cpp tools/server/web.cpp
  tools/server/access_rules.cpp tools/server/spool.cpp)
