include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
upk_host_headers(nlohmann_json::nlohmann_json nlohmann)
set(nlohmann_json_FOUND TRUE)
