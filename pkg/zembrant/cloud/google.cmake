# The Compute Engine listing: HTTP through libcurl, Application Default
# Credentials (RS256 through OpenSSL), the page reader and GetInstances.
target_sources(zembrant_cloud PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_url.cc
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cc
  ${CMAKE_CURRENT_LIST_DIR}/credentials_jwt.cc
  ${CMAKE_CURRENT_LIST_DIR}/credentials_token.cc
  ${CMAKE_CURRENT_LIST_DIR}/google_page.cc
  ${CMAKE_CURRENT_LIST_DIR}/google_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/listed_instances.cc)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/google_client.cc PROPERTIES
  COMPILE_DEFINITIONS ZEMBRANT_VERSION="${PROJECT_VERSION}")
target_link_libraries(zembrant_cloud PUBLIC
  zembrant_base zembrant_log CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt)

zembrant_test(cloud_google_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/google_client_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/credentials_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/google_page_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_tls_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/listed_instances_test.cc
  LIBS zembrant_cloud zembrant_gce_sim zembrant_certgen OpenSSL::SSL)

# The inventory entry, over the listing and the target filter.
target_sources(zembrant_cloud PRIVATE ${CMAKE_CURRENT_LIST_DIR}/get_instances.cc)
zembrant_test(cloud_get_instances_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/get_instances_test.cc
  LIBS zembrant_cloud zembrant_gce_sim)
