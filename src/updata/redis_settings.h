// Connection settings of the Redis link: filled by the options first, then
// replaced by the [redis] keys of the configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace torvane {

// The site's Redis server; a deployment setting.
inline constexpr const char* kDefaultRedisAddr = "127.0.0.1:6379";

extern std::string redis_addr;
extern int32_t redis_db;
extern std::string redis_pass;

}  // namespace torvane
